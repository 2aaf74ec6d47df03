// What the writer keeps per block and per node while it writes: records in
// paged lists, de-duplication slots of one word, and reference counts that
// stay exact past what a record holds.
#include <gtest/gtest.h>

#include <cstring>

#include "ndb/digest_index.hpp"
#include "ndb/record_list.hpp"
#include "writer_fixtures.hpp"

namespace kelvane {
namespace {

using namespace testing;

TEST(RecordList, KeepsEveryRecordAcrossPagesWithLessThanAPageSpare) {
    for (const size_t count : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{200001}}) {
        RecordList<uint64_t> list;
        for (size_t i = 0; i < count; ++i) list.push_back(i * 0x9E3779B97F4A7C15ull);
        ASSERT_EQ(list.size(), count);
        for (size_t i = 0; i < count; ++i) ASSERT_EQ(list[i], i * 0x9E3779B97F4A7C15ull) << count << " at " << i;
        EXPECT_LE(list.held_bytes(), (count + RecordList<uint64_t>::kPageSize) * sizeof(uint64_t) + 4096) << count;
    }
}

Sha256Digest digest_with(uint64_t key, uint8_t rest) {
    Sha256Digest d{};
    std::memcpy(d.data(), &key, 8);
    std::memset(d.data() + 8, rest, d.size() - 8);
    return d;
}

// Digests that share their first 34 bits share one candidate list, oldest
// first; every list survives the table's growth.
TEST(DigestIndex, CandidatesOfOneKeyOldestFirstThroughGrowth) {
    DigestIndex index;
    const Sha256Digest a1 = digest_with(7, 1);
    const Sha256Digest a2 = digest_with(7, 2);  // other contents under the same key
    const Sha256Digest a3 = digest_with(7 | (uint64_t{1} << 40), 3);
    index.append(a1, 10);
    index.append(a2, 11);
    index.append(a3, 13);
    for (uint32_t i = 0; i < 1000; ++i) index.append(digest_with(1000 + i * 0x10001ull, 0), 100 + i);
    index.append(a1, 12);
    EXPECT_EQ(index.size(), 1001u);
    EXPECT_EQ(index.first(a2), 10u);
    const auto more = index.more(10);
    EXPECT_EQ(std::vector<uint32_t>(more.begin(), more.end()), (std::vector<uint32_t>{11, 13, 12}));
    EXPECT_EQ(index.first(a3), 10u);
    for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(index.first(digest_with(1000 + i * 0x10001ull, 9)), 100 + i);
    EXPECT_EQ(index.first(digest_with(8, 1)), DigestIndex::kNone);
    EXPECT_EQ(index.first(digest_with(7 | (uint64_t{1} << 33), 1)), DigestIndex::kNone);
    EXPECT_LE(index.held_bytes(), 2048u * 8u);
}

// A count past what a record holds is kept exactly: it comes back down, and
// the file is the one written without the extra references.
TEST(WriterBookkeeping, ReferenceCountsPastTheRecordStayExact) {
    auto plain = memory_writer();
    auto counted = memory_writer();
    for (auto* w : {plain.get(), counted.get()}) ASSERT_TRUE(w->write_node(node(raw_nid(0x20), {pattern(10, 1)})));
    for (int i = 0; i < 0x10010; ++i) counted->add_ref(4);
    EXPECT_EQ(counted->ref_count(4), 0x10011u);
    for (int i = 0; i < 0x10010; ++i) counted->drop_ref(4);
    EXPECT_EQ(counted->ref_count(4), 1u);
    ASSERT_TRUE(plain->finish());
    ASSERT_TRUE(counted->finish());
    EXPECT_EQ(image_of(*counted), image_of(*plain));
}

// Many small nodes: the bookkeeping stays a few fixed-size records per node,
// whatever the nodes held.
TEST(WriterBookkeeping, HoldsAFewBytesPerNode) {
    auto w = memory_writer();
    constexpr uint32_t kNodes = 98000;
    for (uint32_t i = 0; i < kNodes; ++i) {
        std::vector<uint8_t> data(40, uint8_t(i));
        std::memcpy(data.data(), &i, sizeof i);
        ASSERT_TRUE(w->write_node(node(raw_nid(0x20 + i), {std::move(data)})));
    }
    ASSERT_TRUE(w->finish());
    EXPECT_EQ(w->block_count(), kNodes);
    // A block record (8), a node entry (16), a stream's slot (8, the table
    // three quarters full here), the lists' spare room up to their next
    // page, and the B-tree page offsets: about 42 bytes a node.
    EXPECT_LE(w->bookkeeping_bytes(), size_t{kNodes} * 48) << w->bookkeeping_bytes();
}

}  // namespace
}  // namespace kelvane
