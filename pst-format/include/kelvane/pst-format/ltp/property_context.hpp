#pragma once
// Property context ([MS-PST] 2.3.3): a heap with client signature 0xBC whose
// user root is a BTH of (property ID -> type, value or HNID) records.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "kelvane/pst-format/catalog/property_types.hpp"
#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/ltp/heap.hpp"

namespace kelvane {



// One record of a property context.
struct PropertyEntry {
    uint32_t value = 0;  // the value itself for the inline types, else an HNID
    uint16_t prop_id = 0;
    uint16_t prop_type = 0;
    friend bool operator==(const PropertyEntry&, const PropertyEntry&) = default;
};

// The properties of one property context, in ascending property ID, one per
// ID; an immutable sorted list with lookup by ID.
class PropertyContext {
public:
    PropertyContext() = default;
    explicit PropertyContext(std::vector<PropertyEntry> entries_in_id_order) : entries_(std::move(entries_in_id_order)) {}

    const PropertyEntry* find(uint16_t prop_id) const {
        auto it = std::lower_bound(entries_.begin(), entries_.end(), prop_id,
                                   [](const PropertyEntry& e, uint16_t id) { return e.prop_id < id; });
        return it != entries_.end() && it->prop_id == prop_id ? &*it : nullptr;
    }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::span<const PropertyEntry> entries() const { return entries_; }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    std::vector<PropertyEntry> entries_;
};

// A value as a property entry or a table cell stores it: inline bytes (at
// most 8, the exact width of the type) or an HNID still to be resolved.
class StoredValue {
public:
    static StoredValue inline_bytes(std::span<const uint8_t> bytes);
    static StoredValue reference(uint32_t hnid) {
        StoredValue v;
        v.is_hnid_ = true;
        v.hnid_ = hnid;
        return v;
    }
    bool is_inline() const { return !is_hnid_; }
    bool is_hnid() const { return is_hnid_; }
    // The inline bytes (empty for an HNID).
    std::span<const uint8_t> bytes() const { return std::span<const uint8_t>(bytes_, size_); }
    uint32_t hnid() const { return hnid_; }

private:
    uint8_t bytes_[8] = {};
    uint8_t size_ = 0;
    bool is_hnid_ = false;
    uint32_t hnid_ = 0;
};

// A property's value with owned bytes: the inline bytes, or what the HNID
// resolved to (empty for HNID 0).
struct PropertyValue {
    uint16_t prop_id = 0;
    uint16_t prop_type = 0;
    std::vector<uint8_t> bytes;
    friend bool operator==(const PropertyValue&, const PropertyValue&) = default;
};

// Fetches the whole data of one of the node's subnodes by NID; a NID the
// node lacks gives PST-L006 "no such subnode".
using SubnodeReader = std::function<FormatResult<std::vector<uint8_t>>(uint32_t nid)>;

// Opens the heap's property context (PST-L004 for a wrong signature or record
// sizes; heap and BTH errors unchanged).
[[nodiscard]] FormatResult<PropertyContext> open_property_context(const HeapOnNode& heap);

// The stored form of one entry's value; never fails.
StoredValue take_inline_property_value(const PropertyEntry& entry);

// Resolves an HNID: nothing for 0, a copy of the heap item for a HID, the
// subnode's data for any other value.
[[nodiscard]] FormatResult<std::optional<std::vector<uint8_t>>> read_hnid_value(const HeapOnNode& heap, uint32_t hnid,
                                                                  const SubnodeReader& subnodes);

// An HNID names a heap item when its low five bits are 0 (and it is not 0).
inline bool hnid_is_subnode(uint32_t hnid) { return (hnid & 0x1F) != 0; }

}  // namespace kelvane
