#include <gtest/gtest.h>

#include <type_traits>

#include "kelvane/pst-format/ndb/pst_file.hpp"

namespace kelvane {
namespace {

class FixedReader final : public ReadAt {
public:
    uint64_t len() const override { return 10; }
    FormatStatus read_at(uint64_t offset, std::span<uint8_t> destination) const override {
        for (std::size_t i = 0; i < destination.size(); ++i) destination[i] = static_cast<uint8_t>(offset + i);
        return {};
    }
};

static_assert(!std::is_constructible_v<PstSource, FixedReader&&>, "a temporary object cannot be borrowed");
static_assert(std::is_constructible_v<PstSource, FixedReader&>);
static_assert(std::is_constructible_v<PstSource, std::vector<uint8_t>&&>);
static_assert(std::is_constructible_v<PstSource, const std::vector<uint8_t>&>);
static_assert(sizeof(NodeEntry) == 24 && sizeof(BlockEntry) == 24);

TEST(PstSource, OwnsOrBorrowsEachKind) {
    std::vector<uint8_t> image{1, 2, 3};
    ReadSource memory = ReadSource::memory({4, 5});
    FixedReader reader;
    struct Case {
        PstSource source;
        PstSource::Mode mode;
        uint64_t len;
        uint8_t first;
    };
    Case cases[] = {
        {PstSource(std::vector<uint8_t>{9, 8}), PstSource::Mode::Owned, 2, 9},
        {PstSource(ReadSource::object(std::make_unique<FixedReader>())), PstSource::Mode::Owned, 10, 0},
        {PstSource(memory), PstSource::Mode::BorrowedSource, 2, 4},
        {PstSource(reader), PstSource::Mode::BorrowedObject, 10, 0},
        {PstSource(image), PstSource::Mode::BorrowedImage, 3, 1},
    };
    for (Case& c : cases) {
        PstSource moved = std::move(c.source);  // the holder survives moves
        EXPECT_EQ(moved.mode(), c.mode);
        EXPECT_EQ(moved.len(), c.len);
        uint8_t b = 0xFF;
        ASSERT_TRUE(moved.read_at(0, {&b, 1}));
        EXPECT_EQ(b, c.first);
        EXPECT_EQ(c.source.len(), 0u);
    }
    uint8_t two[2];
    auto r = PstSource(image).read_at(2, two);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "PST-N001: read of 2 bytes at offset 2 is outside the file (3 bytes)");
}

}  // namespace
}  // namespace kelvane
