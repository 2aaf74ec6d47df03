// Splitting stored multi-valued values into their elements, and the detail
// texts of malformed ones.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kelvane/pst-export/msg/multivalue_split.hpp"
#include "kelvane/pst-format/le.hpp"

namespace kelvane {
namespace {

using Bytes = std::vector<uint8_t>;

// A count and offsets, then `tail` filler bytes so that the value has
// `length` bytes in all.
Bytes offset_table(uint32_t count, std::vector<uint32_t> offsets, std::size_t length) {
    // The count is written as given and is not checked against the number of offsets, so a case
    // can claim five values and supply one offset. For offset_table(2, {12, 16}, 20) the count and
    // offsets take 12 bytes, then eight filler bytes 0xAC to 0xB3 follow, four for each element.
    Bytes v = u32_le_bytes(count);
    for (uint32_t o : offsets) append_u32_le(v, o);
    while (v.size() < length) v.push_back(static_cast<uint8_t>(0xA0 + v.size()));
    // The loop above can only lengthen the value; this cuts it when count and offsets alone
    // already exceed `length`.
    v.resize(length);
    return v;
}

// Bytes count up from 1, so within the short values used here a slice taken at the wrong start
// differs from the expected one.
Bytes filler(std::size_t n) {
    Bytes v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i + 1);
    return v;
}

struct SplitCase {
    const char* name;
    uint16_t type;
    Bytes value;
    // Elements as (start, end) in the value, or the detail text.
    std::vector<std::pair<std::size_t, std::size_t>> elements;
    // Empty means the split must succeed, even with no elements; otherwise `elements` is not
    // looked at.
    std::string error;
};

TEST(MultivalueSplit, ElementsAndDetailTexts) {
    // Fixed-width types are cut by element size. For the others an element ends where the next
    // offset starts, and the last ends with the value: offsets 8 and 6 give 8..6, which is
    // refused. Counts 5 and 2 both need a table longer than 8 bytes (24 and 12), yet the larger
    // has its own text, so the count check has to come first.
    const std::vector<SplitCase> cases = {
        {"long 12 bytes", 0x1003, filler(12), {{0, 4}, {4, 8}, {8, 12}}, ""},
        {"long 10 bytes", 0x1003, filler(10), {}, "10 bytes is not a multiple of 4"},
        {"short", 0x1002, filler(6), {{0, 2}, {2, 4}, {4, 6}}, ""},
        {"boolean", 0x100B, filler(2), {{0, 1}, {1, 2}}, ""},
        {"systime", 0x1040, filler(16), {{0, 8}, {8, 16}}, ""},
        {"i8 odd", 0x1014, filler(12), {}, "12 bytes is not a multiple of 8"},
        {"clsid", 0x1048, filler(32), {{0, 16}, {16, 32}}, ""},
        {"clsid short", 0x1048, filler(20), {}, "20 bytes is not a multiple of 16"},
        {"error", 0x100A, filler(4), {{0, 4}}, ""},
        {"empty fixed", 0x1005, {}, {}, ""},
        {"empty variable", 0x101F, {}, {}, ""},
        {"unicode count 2", 0x101F, offset_table(2, {12, 16}, 20), {{12, 16}, {16, 20}}, ""},
        {"binary 3 bytes", 0x1102, filler(3), {}, "offset table runs past the value"},
        {"count 5 in 8 bytes", 0x1102, offset_table(5, {8}, 8), {}, "5 values in 8 bytes"},
        {"count 2 in 8 bytes", 0x1102, offset_table(2, {8}, 8), {}, "offset table runs past the value"},
        {"offsets 8 then 6", 0x1102, offset_table(2, {8, 6}, 12), {}, "value at 8..6 outside 12 bytes"},
        {"offset past the end", 0x101E, offset_table(1, {20}, 8), {}, "value at 20..8 outside 8 bytes"},
        {"count 0", 0x1102, offset_table(0, {}, 4), {}, ""},
        // Offsets are not held to the end of the offset table.
        {"offset into the table", 0x1102, offset_table(2, {0, 4}, 12), {{0, 4}, {4, 12}}, ""},
        {"empty elements", 0x101E, offset_table(2, {12, 12}, 12), {{12, 12}, {12, 12}}, ""},
        {"unknown base type", 0x1000, offset_table(1, {8}, 10), {{8, 10}}, ""},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = split_multivalue_property(c.type, c.value);
        if (!c.error.empty()) {
            // ASSERT leaves the whole test here, so error() is not read from a result that holds
            // elements.
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error();
        // Equal sizes must be certain before the loop indexes `got` by the expected elements.
        ASSERT_EQ(got->size(), c.elements.size());
        for (std::size_t i = 0; i < c.elements.size(); ++i) {
            const auto [start, end] = c.elements[i];
            EXPECT_EQ(Bytes((*got)[i].begin(), (*got)[i].end()),
                      Bytes(c.value.begin() + static_cast<std::ptrdiff_t>(start),
                            c.value.begin() + static_cast<std::ptrdiff_t>(end)))
                << "element " << i;
        }
    }
}

}  // namespace
}  // namespace kelvane
