// Opening built images: both variants, trees of several levels, every kind of
// byte source, and the maps that result.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "pst_image.hpp"

namespace kelvane {
namespace {

using testing::ImageOptions;
using testing::PstImage;
using testing::PstImageBuilder;

struct Built {
    PstImage image;
    std::vector<NodeEntry> nodes;
    std::vector<BlockId> bids;
};

// `count` nodes, each with one data block; small pages give deep trees.
Built build_sample(ImageOptions options, int count) {
    PstImageBuilder b(options);
    Built out;
    for (int i = 0; i < count; ++i) {
        std::vector<uint8_t> data(static_cast<std::size_t>(i % 200), static_cast<uint8_t>(i));
        const BlockId bid = b.add_data_block(data);
        const NodeEntry n{.nid = static_cast<NodeId>(0x20 * (i + 1)) | 0x04, .nid_parent = 0x122, .bid_data = bid,
                          .bid_sub = 0};
        b.add_node(n);
        out.nodes.push_back(n);
        out.bids.push_back(bid);
    }
    out.image = b.build();
    return out;
}

TEST(OpenPst, LoadsBothTreesOfEitherVariant) {
    struct Case {
        uint16_t version;
        uint32_t leaf, branch;
        int count;
        uint8_t nbt_depth;
    };
    // 5 nodes per leaf and 2 entries per branch: 40 nodes give 8 leaves, 4 levels.
    const Case cases[] = {{23, 5, 2, 40, 3}, {36, 5, 2, 40, 3}, {23, 0, 0, 200, 1}, {36, 0, 0, 200, 1}, {23, 0, 0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "version " << c.version << ", " << c.count << " nodes");
        Built built = build_sample({.version = c.version, .max_leaf_entries = c.leaf, .max_branch_entries = c.branch,
                                    .whole_amap_intervals = c.version == 23},
                                   c.count);
        EXPECT_EQ(built.image.nbt_root().level, c.nbt_depth);
        auto opened = open_pst(built.image.bytes, standard_reader_limits());
        ASSERT_TRUE(opened) << opened.error().to_string();
        const PstFile& f = *opened;
        EXPECT_EQ(f.header.version, c.version);
        EXPECT_EQ(f.geometry(), c.version == 23 ? kGeometryV23 : kGeometryV36);
        ASSERT_EQ(f.node_map.size(), built.nodes.size());
        for (const NodeEntry& n : built.nodes) {
            const NodeEntry* found = find_node(f, n.nid);
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(*found, n);
        }
        EXPECT_EQ(find_node(f, 0x21), nullptr);
        ASSERT_EQ(f.block_map.size(), built.bids.size());
        for (BlockId bid : built.bids) {
            const BlockEntry* e = find_block(f, bid | 1);  // bit 0x1 is ignored on lookup
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(*e, built.image.block(bid));
        }
        // Every page of both trees, once, ascending.
        std::vector<uint64_t> pages;
        for (const auto& p : built.image.nbt_pages) pages.push_back(p.ib);
        for (const auto& p : built.image.bbt_pages) pages.push_back(p.ib);
        std::sort(pages.begin(), pages.end());
        EXPECT_EQ(f.btree_page_offsets, pages);
        EXPECT_TRUE(f.subnode_tree_summaries.empty());
        EXPECT_TRUE(f.subnode_tree_failures.empty());
        EXPECT_EQ(f.subnode_entries_read, 0u);
        // A lenient open of a sound file gives the same file and no problem.
        auto lenient = open_pst_with_problems(built.image.bytes, standard_reader_limits());
        ASSERT_TRUE(lenient);
        EXPECT_TRUE(lenient->problems.empty());
        EXPECT_EQ(lenient->file.header, f.header);
        EXPECT_TRUE(std::ranges::equal(lenient->file.node_map, f.node_map));
        EXPECT_TRUE(std::ranges::equal(lenient->file.block_map, f.block_map));
        EXPECT_EQ(lenient->file.btree_page_offsets, f.btree_page_offsets);
    }
}

TEST(OpenPst, OwnsOrBorrowsItsSource) {
    Built built = build_sample({}, 3);
    const std::vector<uint8_t>& bytes = built.image.bytes;
    ReadSource borrowed = ReadSource::memory(bytes);
    auto by_reference = open_pst(borrowed, standard_reader_limits());
    ASSERT_TRUE(by_reference);
    EXPECT_FALSE(by_reference->byte_source.owns_source());
    EXPECT_EQ(by_reference->byte_source.len(), bytes.size());

    auto by_value = open_pst(ReadSource::memory(bytes), standard_reader_limits());
    ASSERT_TRUE(by_value);
    EXPECT_TRUE(by_value->byte_source.owns_source());
    // The file stays readable after being moved around.
    PstFile moved = std::move(*by_value);
    uint8_t magic[4];
    ASSERT_TRUE(moved.byte_source.read_at(0, magic));
    EXPECT_EQ(magic[0], 0x21);
    EXPECT_EQ(moved.byte_source.memory_image().size(), bytes.size());
}

// Sources too small for a header: the open reads min(length, 564) bytes and
// fails in the header parse, leniently too.
TEST(OpenPst, SourcesTooSmallForAHeader) {
    PstImage image = PstImageBuilder().build();
    std::vector<uint8_t> header_only(image.bytes.begin(), image.bytes.begin() + 564);
    const struct {
        std::vector<uint8_t> bytes;
        std::string strict, lenient;
        std::size_t problems;
    } cases[] = {
        {{}, "PST-H001: not a PST file (signature !BDN missing)", "PST-H001: not a PST file (signature !BDN missing)",
         0},
        {{0x21, 0x42, 0x44}, "PST-H001: not a PST file (signature !BDN missing)",
         "PST-H001: not a PST file (signature !BDN missing)", 0},
        {std::vector<uint8_t>(image.bytes.begin(), image.bytes.begin() + 100),
         "PST-H002: file too short for a PST header (100 bytes)",
         "PST-H002: file too short for a PST header (100 bytes)", 0},
        // A sound header alone: the file is shorter than it declares, and
        // read to its real end the root pages lie outside it.
        {header_only,
         fmt::format("PST-H009: file truncated: header declares {} bytes, file has 564", image.file_eof),
         fmt::format("PST-H010: node B-tree root page at offset {} is outside the file (end 564)",
                     image.nbt_root().ib),
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        auto strict = open_pst(c.bytes, standard_reader_limits());
        ASSERT_FALSE(strict);
        EXPECT_EQ(strict.error().to_string(), c.strict);
        ProblemList problems;
        auto lenient = open_pst(c.bytes, standard_reader_limits(), &problems);
        ASSERT_FALSE(lenient);
        EXPECT_EQ(lenient.error().to_string(), c.lenient);
        EXPECT_EQ(problems.size(), c.problems);
    }
}

TEST(OpenPst, TrailingBytesAndHeaderFields) {
    PstImageBuilder b({.version = 23, .crypt = CryptMethod::cyclic, .ost = true, .trailing_bytes = 1000});
    b.add_node({.nid = 0x21, .nid_parent = 0, .bid_data = b.add_data_block(std::vector<uint8_t>(10, 1)), .bid_sub = 0});
    PstImage image = b.build();
    auto f = open_pst(image.bytes, standard_reader_limits());
    ASSERT_TRUE(f) << f.error().to_string();
    EXPECT_EQ(f->header.trailing_bytes, 1000u);
    EXPECT_EQ(f->header.file_eof, image.file_eof);
    EXPECT_EQ(f->header.crypt_method, CryptMethod::cyclic);
    EXPECT_TRUE(f->header.is_ost);
    EXPECT_EQ(f->header.nid_counters[1], 2u);
    EXPECT_EQ(f->header.last_amap_offset, 0x4400u);
    EXPECT_EQ(f->header.amap_valid, 2);
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// The maps across chunk boundaries: lookups, order, replacement of the last
// entry and the refusal of a key below the last.
// Every key is found and every key between, below or above is not, at sizes
// around the lookup's strides and a chunk boundary.
TEST(BTreeMaps, EveryKeyFoundAtEverySize) {
    for (const uint64_t count : std::initializer_list<uint64_t>{0, 1, 31, 32, 33, 64, 65, 1000, BlockMap::kChunkSize + 40}) {
        NodeMap map;
        for (uint64_t i = 1; i <= count; ++i) map.append_or_replace_last({static_cast<NodeId>(i * 8), 0, i, 0});
        for (uint64_t i = 1; i <= count; ++i) {
            const NodeEntry* e = map.find(static_cast<NodeId>(i * 8));
            ASSERT_NE(e, nullptr) << count << " " << i;
            ASSERT_EQ(e->bid_data, i);
            ASSERT_EQ(map.find(static_cast<NodeId>(i * 8 + 3)), nullptr) << count << " " << i;
        }
        EXPECT_EQ(map.find(3), nullptr);
        EXPECT_EQ(map.find(static_cast<NodeId>(count * 8 + 8)), nullptr);
    }
}

TEST(BTreeMaps, SortedChunkedStorage) {
    BlockMap map;
    constexpr uint64_t kCount = 3 * BlockMap::kChunkSize + 17;
    for (uint64_t i = 1; i <= kCount; ++i) EXPECT_FALSE(map.append_or_replace_last({i * 4, i * 64, 0, 1}));
    // 0x...4 and 0x...5 share a key: the later replaces the earlier.
    EXPECT_TRUE(map.append_or_replace_last({kCount * 4 + 1, 7, 0, 1}));
    ASSERT_EQ(map.size(), kCount);
    EXPECT_THROW(map.append_or_replace_last({8, 0, 0, 1}), InternalFault);
    for (uint64_t i = 1; i < kCount; i += 997) {
        const BlockEntry* e = map.find(i * 4 + 1);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->ib, i * 64);
    }
    EXPECT_EQ(map.find(kCount * 4)->ib, 7u);
    EXPECT_EQ(map.find(kCount * 4)->bid, kCount * 4 + 1);
    EXPECT_EQ(map.find(2), nullptr);
    EXPECT_EQ(map.find(0), nullptr);
    EXPECT_EQ(map.find(kCount * 4 + 4), nullptr);
    EXPECT_TRUE(std::ranges::is_sorted(map, {}, [](const BlockEntry& e) { return e.bid; }));
    EXPECT_EQ(std::ranges::distance(map), static_cast<std::ptrdiff_t>(kCount));
    EXPECT_EQ((map.begin() + 70000)->bid, 70001u * 4);
}

}  // namespace
}  // namespace kelvane
