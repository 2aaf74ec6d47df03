#pragma once
// BTH, the B-tree on heap ([MS-PST] 2.3.2): fixed-size records whose header
// and nodes are items of one heap. Opening reads every leaf record at once,
// in ascending key order, into one buffer with a fixed stride.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/ltp/heap.hpp"

namespace kelvane {

class Bth {
public:
    Bth(uint64_t key_size, uint64_t entry_size) : key_size_(key_size), entry_size_(entry_size) {}

    uint64_t key_size() const { return key_size_; }
    uint64_t entry_size() const { return entry_size_; }
    uint64_t record_size() const { return key_size_ + entry_size_; }
    // Number of leaf records.
    size_t size() const { return record_size() == 0 ? 0 : records_.size() / record_size(); }
    bool empty() const { return records_.empty(); }
    std::span<const uint8_t> key(size_t i) const { return record(i).first(key_size_); }
    std::span<const uint8_t> entry(size_t i) const { return record(i).subspan(key_size_); }
    std::span<const uint8_t> record(size_t i) const {
        return std::span<const uint8_t>(records_).subspan(i * record_size(), record_size());
    }
    // All records back to back, key then entry each.
    std::span<const uint8_t> record_bytes() const { return records_; }

    // Appends whole records (a multiple of record_size() bytes).
    void append_records(std::span<const uint8_t> records) { records_.insert(records_.end(), records.begin(), records.end()); }

private:
    uint64_t key_size_;
    uint64_t entry_size_;
    std::vector<uint8_t> records_;
};

// The heap items visited by one BTH read.
using BthVisitedSet = std::unordered_set<uint32_t>;

// Key order of a BTH: unsigned little-endian numbers of equal length.
int compare_bth_keys(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Opens the BTH whose header is the item `header_hid`; at most `record_limit`
// leaf records are accepted (PST-N011 "heap B-tree records" beyond).
[[nodiscard]] FormatResult<Bth> open_bth(const HeapOnNode& heap, uint32_t header_hid, uint64_t record_limit);

// A heap's items by HID, with the answers and errors of resolve_heap_id; the
// bytes stay valid while the resolver lives. Lets a reader that holds only
// some of a heap's blocks read its BTHs.
using HeapItemResolver = std::function<FormatResult<std::span<const uint8_t>>(uint32_t hid)>;

// open_bth over the items `resolve` hands out.
[[nodiscard]] FormatResult<Bth> open_bth(const HeapItemResolver& resolve, uint32_t header_hid, uint64_t record_limit);

}  // namespace kelvane
