#pragma once
// The table and property context of the table-reading benchmark, laid out
// like a folder's contents table (row matrix in a subnode, a subject string
// and a binary value in the heap for every row), made with the test LTP
// builder. Shared with the written-bytes guard, which pins their bytes.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ltp_fixture.hpp"

namespace kelvane::bench {

inline constexpr uint32_t kRowId = 0x67F20003, kRowVer = 0x67F30003;
inline const std::vector<uint32_t> kTableColumns = {
    0x0E070003,  // message flags
    0x0E080003,  // message size
    0x0E170003,  // message status
    0x0E1B000B,  // has attachments
    0x0037001F,  // subject (heap)
    0x0039 << 16 | 0x0040,  // client submit time
    0x0E060040,  // delivery time
    0x0FFF0102,  // entry ID-like binary (heap)
    0x10900003,  // flag status
    kRowId,
    kRowVer,
};

inline testing::TestTable contents_table(size_t rows) {
    using Bytes = std::vector<uint8_t>;
    testing::TestHeapBuilder b;
    const auto layout = testing::make_test_layout(kTableColumns);
    std::vector<Bytes> row_bytes;
    row_bytes.reserve(rows);
    for (size_t i = 0; i < rows; ++i) {
        const uint32_t id = static_cast<uint32_t>((i + 1) << 5 | 0x04);
        Bytes subject;
        for (char c : std::string("Subject of message ") + std::to_string(i)) {
            subject.push_back(static_cast<uint8_t>(c));
            subject.push_back(0);
        }
        Bytes binary(24, static_cast<uint8_t>(i));
        std::map<size_t, Bytes> cells = {
            {layout.column_of(kRowId), testing::le32(id)},
            {layout.column_of(kRowVer), testing::le32(static_cast<uint32_t>(i))},
            {layout.column_of(0x0E070003), testing::le32(1)},
            {layout.column_of(0x0E080003), testing::le32(static_cast<uint32_t>(1000 + i))},
            {layout.column_of(0x0E1B000B), Bytes{static_cast<uint8_t>(i % 2)}},
            {layout.column_of(0x0037001F), testing::le32(b.add(subject))},
            {layout.column_of(0x00390040), Bytes(8, 0x11)},
            {layout.column_of(0x0E060040), Bytes(8, 0x22)},
            {layout.column_of(0x0FFF0102), testing::le32(b.add(binary))},
        };
        row_bytes.push_back(testing::make_test_row(layout, id, cells));
    }
    return testing::build_test_tc(b, layout, row_bytes, 0x3F);
}

// The heap blocks of a property context of n properties, half inline
// PT_LONG values and half strings of 40 bytes in the heap.
inline std::vector<std::vector<uint8_t>> many_properties_pc(size_t n) {
    testing::TestHeapBuilder b;
    std::vector<testing::TestProperty> props;
    for (size_t i = 0; i < n; ++i) {
        const uint16_t id = static_cast<uint16_t>(0x1000 + i);
        if (i % 2) props.push_back({id, 0x0003, static_cast<uint32_t>(i)});
        else props.push_back({id, 0x001F, b.add(std::vector<uint8_t>(40, static_cast<uint8_t>(i)))});
    }
    return testing::build_test_pc(b, props);
}

}  // namespace kelvane::bench
