#pragma once
// The inputs of the LTP writer benchmark: a contents-like table (a subject
// string and a binary value in the heap for every row) and a property context
// with many properties. Shared with the written-bytes guard, which pins the
// nodes written from them.
#include <cstdint>
#include <vector>

#include "kelvane/pst-writer/ltp/property_context_writer.hpp"
#include "kelvane/pst-writer/ltp/table_context_writer.hpp"

namespace kelvane::bench {

inline const std::vector<uint32_t> kContentsColumns = {0x0E070003, 0x0E080003, 0x0E170003, 0x0E1B000B,
                                                       0x0037001F, 0x00390040, 0x0E060040, 0x0FFF0102,
                                                       0x10900003, kTagLtpRowId, kTagLtpRowVer};

inline std::vector<LogicalRow> contents_rows(std::size_t count) {
    using Bytes = std::vector<uint8_t>;
    std::vector<LogicalRow> rows;
    rows.reserve(count);
    const Bytes four(4, 1), eight(8, 2), one(1, 1), subject(48, 0x41), entry_id(24, 7);
    for (std::size_t i = 0; i < count; ++i) {
        const uint32_t id = static_cast<uint32_t>(0x200024 + 32 * i);
        const Bytes row_id = {uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24)};
        LogicalRow row(id);
        row.reserve(kContentsColumns.size(), 128);
        for (uint32_t tag : kContentsColumns) {
            switch (tag & 0xFFFF) {
                case 0x0003: row.add_cell(tag == kTagLtpRowId ? row_id : four); break;
                case 0x000B: row.add_cell(one); break;
                case 0x0040: row.add_cell(eight); break;
                case 0x001F: row.add_cell(subject); break;
                default: row.add_cell(entry_id); break;
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// `count` properties: 8-byte times, 4-byte integers and 40-byte strings.
inline std::vector<LogicalProperty> many_properties(int64_t count) {
    using Bytes = std::vector<uint8_t>;
    std::vector<LogicalProperty> props;
    for (uint16_t i = 0; i < static_cast<uint16_t>(count); ++i)
        props.push_back({Bytes(i % 4 == 0 ? 8 : i % 4 == 1 ? 4 : 40, 3), static_cast<uint16_t>(0x8000 + i),
                         static_cast<uint16_t>(i % 4 == 0 ? 0x0040 : i % 4 == 1 ? 0x0003 : 0x001F)});
    return props;
}

}  // namespace kelvane::bench
