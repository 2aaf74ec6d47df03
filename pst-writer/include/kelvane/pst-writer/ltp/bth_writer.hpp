#pragma once
// write_bth: a B-tree on heap ([MS-PST] 2.3.2) built bottom-up from records
// already in strictly ascending key order. Each level is cut into items of
// k = 3580 / record size records (every item but the last holds exactly k);
// leaf items are added first, then each index level, the root last; the
// caller's reserved 8-byte header item is overwritten at the end.
#include "kelvane/pst-writer/ltp/heap_builder.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace kelvane {

struct BthRecord {
    std::vector<uint8_t> key;   // cbKey bytes
    std::vector<uint8_t> data;  // cbEnt bytes
};

// Records packed back to back, each cbKey key bytes followed by cbEnt entry
// bytes. A record size above 3580 or a buffer that is not a whole number of
// records is a caller's fault (InternalFault). Failures of add_heap_item are
// returned with the header left as reserved.
[[nodiscard]] WriterStatus write_bth(HeapBuilder& heap, uint32_t header_hid, uint8_t cb_key, uint8_t cb_ent,
                       std::span<const uint8_t> packed_records);

// The same from a list of records.
[[nodiscard]] WriterStatus write_bth(HeapBuilder& heap, uint32_t header_hid, uint8_t cb_key, uint8_t cb_ent,
                       std::span<const BthRecord> records);

}  // namespace kelvane
