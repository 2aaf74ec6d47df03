// The places a folder's message source keeps, read back as put in: offsets
// and lengths at the edges of their packed widths and past them, envelope
// times present and absent, messages kept whole, across chunks, and after
// the messages of another source are moved behind them.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kelvane/pst-import/import_message_source.hpp"

namespace kelvane {
namespace {

SourcedMessage place(uint64_t n, uint64_t offset, uint64_t length, uint64_t parsed_length) {
    SourcedMessage m;
    m.file = static_cast<uint32_t>(n * 7919);
    m.kind = static_cast<SourcedKind>(n % 3);
    if (n % 2 == 0) m.envelope_time = n * 1000003;
    m.offset = offset;
    m.length = length;
    m.parsed_length = parsed_length;
    for (size_t i = 0; i < m.raw.size(); ++i) {
        m.raw[i] = static_cast<uint8_t>(n + i);
        m.values[i] = static_cast<uint8_t>(n * 3 + i);
    }
    return m;
}

void expect_same(const SourcedMessage& got, const SourcedMessage& want, size_t i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got.file, want.file);
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.envelope_time, want.envelope_time);
    EXPECT_EQ(got.offset, want.offset);
    EXPECT_EQ(got.length, want.length);
    EXPECT_EQ(got.parsed_length, want.parsed_length);
    EXPECT_EQ(got.raw, want.raw);
    EXPECT_EQ(got.values, want.values);
    EXPECT_EQ(got.held, want.held);
}

TEST(ImportMessagePlaces, ReadBackAsPutInAtEveryWidth) {
    constexpr uint64_t k48 = uint64_t{1} << 48;
    constexpr uint64_t k40 = uint64_t{1} << 40;
    const std::vector<std::vector<uint64_t>> ranges = {
        {0, 0, 0},           {1, 2, 3},          {k48 - 1, k40 - 1, k40 - 1}, {k48, 5, 5},
        {7, k40, 3},         {7, 3, k40},        {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}},
        {123456789, 65535, 65536}, {k48 - 2, 65536, 65535},
    };
    std::vector<SourcedMessage> want;
    for (uint64_t n = 0; n < 2500; ++n) {
        const std::vector<uint64_t>& r = ranges[n % ranges.size()];
        want.push_back(place(n, r[0], r[1], r[2]));
        if (n % 97 == 5) want.back().held = std::make_shared<const PlanMessage>();
    }
    ImportMessageSource first(nullptr);
    ImportMessageSource second(nullptr);
    for (size_t i = 0; i < want.size(); ++i) {
        SourcedMessage copy = want[i];
        (i < 1500 ? first : second).append(std::move(copy));
    }
    first.append_all(second);
    EXPECT_EQ(second.size(), 0u);
    ASSERT_EQ(first.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) expect_same(first.message(i), want[i], i);
}

}  // namespace
}  // namespace kelvane
