#include <gtest/gtest.h>

#include "kelvane/pst-format/crc.hpp"
#include "kelvane/pst-format/encoding.hpp"
#include "writer_fixtures.hpp"
#include "ndb/sink.hpp"

#include <memory>

namespace kelvane {
namespace {

using testing::image_of;
using testing::memory_writer;
using testing::pattern;
using testing::u16_at;
using testing::u32_at;
using testing::u64_at;

TEST(BlockWriter, SlotsTrailersAndSizes) {
    const struct {
        size_t n;
        uint64_t slot;
    } cases[] = {{0, 64}, {1, 64}, {48, 64}, {49, 128}, {112, 128}, {8112, 8128}, {8113, 8192}, {8176, 8192}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        auto w = memory_writer();
        const auto data = pattern(c.n, 1);
        auto written = w->write_block(data, false);
        ASSERT_TRUE(written);
        EXPECT_TRUE(written->newly_written);
        EXPECT_EQ(written->bid, 4u);
        const auto& img = image_of(*w);
        ASSERT_EQ(img.size(), 0x4800 + c.slot);
        const uint64_t t = 0x4800 + c.slot - 16;
        EXPECT_EQ(u16_at(img, t), c.n);
        EXPECT_EQ(u16_at(img, t + 2), compute_signature(0x4800, 4));
        EXPECT_EQ(u32_at(img, t + 4), update_crc32(0, data));
        EXPECT_EQ(u64_at(img, t + 8), 4u);
        for (uint64_t i = 0x4800 + c.n; i < t; ++i) ASSERT_EQ(img[i], 0) << i;
        EXPECT_EQ(std::vector<uint8_t>(img.begin() + 0x4800, img.begin() + 0x4800 + c.n), data);
        EXPECT_EQ(w->next_bid(), 8u);
    }
    auto w = memory_writer();
    auto refused = w->write_block(std::vector<uint8_t>(8177), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "PST-X001: block of 8177 bytes exceeds 8176");
    EXPECT_EQ(w->next_bid(), 4u);
    EXPECT_EQ(w->block_count(), 0u);
}

TEST(BlockWriter, OneBidSequenceAndReuseOfEqualInternalBlocksOnly) {
    auto w = memory_writer();
    const auto a = pattern(40, 1);
    EXPECT_EQ(w->write_block(a, false)->bid, 4u);
    auto internal = w->write_block(a, true);  // equal to the data block's bytes: written anew
    EXPECT_EQ(internal->bid, 10u);
    EXPECT_TRUE(internal->newly_written);
    auto again = w->write_block(a, true);
    EXPECT_EQ(again->bid, 10u);
    EXPECT_FALSE(again->newly_written);
    EXPECT_EQ(w->write_block(a, false)->bid, 12u);  // data blocks are never shared
    EXPECT_EQ(w->next_bid(), 16u);
    EXPECT_EQ(w->block_count(), 3u);
}

TEST(BlockWriter, AStoredInternalBlockServesUntilItsReferencesReachTheLimit) {
    auto w = memory_writer();
    const auto a = pattern(100, 2);
    BlockId first = 0;
    for (int i = 0; i < 65534; ++i) {
        auto r = w->write_block(a, true);
        ASSERT_TRUE(r);
        if (i == 0) first = r->bid;
        ASSERT_EQ(r->bid, first);
        w->add_ref(r->bid);
    }
    EXPECT_EQ(w->ref_count(first), 65534u);
    auto second = w->write_block(a, true);
    ASSERT_TRUE(second->newly_written);
    EXPECT_NE(second->bid, first);
    w->add_ref(second->bid);
    auto third = w->write_block(a, true);
    EXPECT_EQ(third->bid, second->bid);
    EXPECT_FALSE(third->newly_written);
}

TEST(BlockWriter, DataBlocksAreEncodedInternalBlocksNever) {
    for (uint8_t crypt : {uint8_t(1), uint8_t(2)}) {
        SCOPED_TRACE(int(crypt));
        auto w = memory_writer(crypt);
        const auto data = pattern(300, 3);
        const BlockId d = w->write_block(data, false)->bid;
        const BlockId i = w->write_block(data, true)->bid;
        const auto& img = image_of(*w);
        std::vector<uint8_t> stored(img.begin() + 0x4800, img.begin() + 0x4800 + 300);
        EXPECT_NE(stored, data);
        std::vector<uint8_t> expect = data;
        encode_block_data(crypt == 1 ? CryptMethod::permute : CryptMethod::cyclic, d, expect);
        EXPECT_EQ(stored, expect);
        EXPECT_EQ(u32_at(img, 0x4800 + 320 - 12), update_crc32(0, stored));
        const uint64_t io = w->block_offset(i);
        EXPECT_EQ(std::vector<uint8_t>(img.begin() + io, img.begin() + io + 300), data);
        EXPECT_EQ(*w->read_back_block(d), data);
        EXPECT_EQ(*w->read_back_block(d | 1), data);
        EXPECT_EQ(*w->read_back_block(i), data);
    }
}

TEST(BlockWriter, CandidatesStillInTheFileBufferAreReadBackCorrectly) {
    testing::TempDir dir;
    auto created = create_output_file(dir.file("x.pst"));
    ASSERT_TRUE(created);
    NdbWriter w(0, std::make_unique<FileSink>(new_output_file(std::move(*created)), kOutputFileLimit));
    const auto a = pattern(500, 4);
    const auto first = w.write_block(a, true);
    const auto second = w.write_block(a, true);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->bid, second->bid);
    EXPECT_FALSE(second->newly_written);
    EXPECT_EQ(*w.read_back_block(first->bid), a);
}

// A sink in memory that serves no views, as a file does once its buffer has
// moved on, and counts the reads the writer makes of it.
class ReadCountingSink final : public WriterSink {
public:
    uint64_t limit() const override { return inner_.limit(); }
    NdbWriteStatus write_at(uint64_t offset, std::span<const uint8_t> bytes) override { return inner_.write_at(offset, bytes); }
    NdbWriteStatus read_at(uint64_t offset, std::span<uint8_t> destination) override {
        ++*reads;
        return inner_.read_at(offset, destination);
    }
    NdbWriteStatus set_length(uint64_t length) override { return inner_.set_length(length); }
    std::span<const uint8_t> view(uint64_t, size_t) const override { return {}; }

    std::shared_ptr<uint64_t> reads = std::make_shared<uint64_t>(0);

private:
    MemorySink inner_{kMemoryImageLimit};
};

TEST(BlockWriter, ABlockRepeatedByLaterStreamsIsReadBackOnceWhileTheCacheHoldsIt) {
    for (const uint8_t crypt : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
        SCOPED_TRACE(static_cast<int>(crypt));
        auto sink = std::make_unique<ReadCountingSink>();
        const std::shared_ptr<uint64_t> reads = sink->reads;
        NdbWriter w(crypt, std::move(sink));
        const DataChunks repeated = {pattern(3000, 11)};
        DataChunks one_byte_off = repeated;
        one_byte_off[0][1500] ^= 1;
        const auto first = w.write_data_tree(repeated);
        ASSERT_TRUE(first);
        for (uint32_t i = 0; i < 50; ++i) {
            ASSERT_TRUE(w.write_data_tree({pattern(2000, 100 + i)}));
            const auto again = w.write_data_tree(repeated);
            ASSERT_TRUE(again);
            EXPECT_EQ(*again, *first);
        }
        EXPECT_EQ(*reads, 1u);
        // A stream that differs in one byte is stored apart.
        const auto apart = w.write_data_tree(one_byte_off);
        ASSERT_TRUE(apart);
        EXPECT_NE(*apart, *first);
        // Past the cache's bytes (600 streams of 8,176 bytes, each repeated
        // once) every candidate is still proven and reused, and the oldest
        // ones are read back again.
        std::vector<BlockId> roots;
        for (uint32_t i = 0; i < 600; ++i) roots.push_back(*w.write_data_tree({pattern(8176, 1000 + i)}));
        *reads = 0;
        for (int round = 0; round < 2; ++round) {
            for (uint32_t i = 0; i < 600; ++i) EXPECT_EQ(*w.write_data_tree({pattern(8176, 1000 + i)}), roots[i]);
        }
        EXPECT_GT(*reads, 600u);
        EXPECT_EQ(*w.read_back_block(*first), repeated[0]);
    }
}

}  // namespace
}  // namespace kelvane
