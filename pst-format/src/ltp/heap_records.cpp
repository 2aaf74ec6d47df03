#include "kelvane/pst-format/ltp/heap_records.hpp"

#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/le.hpp"

namespace kelvane {

void read_tc_column_descs(std::span<const uint8_t> tcinfo, uint64_t first, uint64_t end,
                          std::vector<TableColumn>& columns) {
    if (end <= first) return;
    internal_check(end <= (tcinfo.size() - std::min<size_t>(tcinfo.size(), 22)) / 8,
                   "column descriptors outside the TCINFO");
    for (uint64_t i = first; i < end; ++i) {
        const uint8_t* p = tcinfo.data() + 22 + 8 * i;
        columns.push_back(TableColumn{load_u32_le(p), load_u16_le(p + 4), p[6],
                                      p[7]});
    }
}

void decode_pc_records(const Bth& records, std::vector<PropertyEntry>& entries) {
    internal_check(records.key_size() == 2 && records.entry_size() == 6, "property records are not 2 + 6 bytes");
    const std::span<const uint8_t> bytes = records.record_bytes();
    entries.reserve(entries.size() + records.size());
    for (size_t off = 0; off + 8 <= bytes.size(); off += 8) {
        const uint8_t* p = bytes.data() + off;
        entries.push_back(PropertyEntry{load_u32_le(p + 4), load_u16_le(p),
                                        load_u16_le(p + 2)});
    }
}

}  // namespace kelvane
