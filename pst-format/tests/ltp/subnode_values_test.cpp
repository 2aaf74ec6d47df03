// Subnode readers bound to a node's map and file, and the collection of a
// node's subnodes with its nesting and memory bounds.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "kelvane/pst-format/ltp/node_values.hpp"
#include "kelvane/pst-format/ltp/subnode_data.hpp"
#include "kelvane/pst-format/ltp/subnode_specs.hpp"
#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "ltp_fixture.hpp"
#include "pst_image.hpp"
#include "tree_blocks.hpp"

namespace kelvane {
namespace {

using Bytes = std::vector<uint8_t>;
using Blocks = std::vector<Bytes>;

struct Spec {
    Blocks data;
    std::vector<Spec> children;
    uint32_t nid = 0;
};

template <class R>
std::string error_text(const R& r) {
    return r ? std::string("ok") : r.error().to_string();
}

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// A record type that holds shared data blocks as they are handed out.
struct SharedSpec {
    SharedDataBlocks data;
    std::vector<SharedSpec> children;
    uint32_t nid = 0;
};

// A source in memory: data trees and subnode maps by BID.
struct FakeSource final : SubnodeSource {
    std::map<BlockId, Blocks> data;
    std::map<BlockId, std::vector<SubnodeEntry>> maps;
    mutable uint64_t data_reads = 0;
    FormatResult<Blocks> read_data_blocks(BlockId bid) const override {
        ++data_reads;
        auto it = data.find(bid);
        if (it == data.end()) return std::unexpected(FormatError::block_not_found(bid));
        return it->second;
    }
    FormatResult<SubnodeMap> read_subnodes(BlockId bid) const override {
        SubnodeMap m;
        for (const auto& e : maps.at(bid)) m.append(e);
        return m;
    }
};

SubnodeMap map_of(const std::vector<SubnodeEntry>& entries) {
    SubnodeMap m;
    for (const auto& e : entries) m.append(e);
    return m;
}

TEST(SubnodeCollection, RecordsEveryLevelInNidOrder) {
    FakeSource src;
    src.data[0x10] = {Bytes{1, 2}, Bytes{3}};
    src.data[0x14] = {Bytes{4}};
    src.maps[0x22] = {{0x21, 0x14, 0}, {0x41, 0, 0}};
    SubnodeCollector c(src, 100);
    auto specs = collect_subnode_records<Spec>(c, map_of({{0x3F, 0x10, 0}, {0x5F, 0, 0x22}, {0x7F, 0, 0}}));
    ASSERT_TRUE(specs) << specs.error().to_string();
    ASSERT_EQ(specs->size(), 3u);
    EXPECT_EQ((*specs)[0].nid, 0x3Fu);
    EXPECT_EQ((*specs)[0].data, (Blocks{{1, 2}, {3}}));
    EXPECT_TRUE((*specs)[0].children.empty());
    EXPECT_TRUE((*specs)[1].data.empty());  // data BID 0: no blocks
    ASSERT_EQ((*specs)[1].children.size(), 2u);
    EXPECT_EQ((*specs)[1].children[0].data, Blocks{{4}});
    EXPECT_EQ((*specs)[1].children[1].nid, 0x41u);
    EXPECT_EQ(c.copied_bytes(), 4u);
    // A failure three levels down fails the whole collection.
    src.maps[0x22][1].bid_sub = 0x32;
    src.maps[0x32] = {{0x61, 0x99, 0}};
    SubnodeCollector c2(src, 100);
    EXPECT_EQ(error_text(collect_subnode_records<Spec>(c2, map_of({{0x5F, 0, 0x22}}))),
              "PST-N012: block 0x99 not in block B-tree");
}

TEST(SubnodeCollection, NestingIsBoundedWithAnError) {
    // Every subnode map names itself: the reader of subnode trees would stop
    // this, the collection does on its own as well.
    FakeSource src;
    src.maps[0x42] = {{0x21, 0, 0x42}};
    SubnodeCollector c(src, 100);
    EXPECT_EQ(error_text(collect_subnode_records<Spec>(c, map_of({{0x21, 0, 0x42}}))),
              "PST-N017: subnode block 0x42: subnodes nested more than 32 levels deep");
    // 32 levels pass.
    FakeSource chain;
    for (BlockId level = 2; level <= 32; ++level)
        chain.maps[level * 4 + 2] = {{0x21, 0, level == 32 ? 0 : (level + 1) * 4 + 2}};
    SubnodeCollector c2(chain, 100);
    EXPECT_TRUE(collect_subnode_records<Spec>(c2, map_of({{0x21, 0, 2 * 4 + 2}})));
}

TEST(SubnodeCollection, EachDistinctDataTreeIsReadHeldAndCountedOnce) {
    // Ten subnodes; data tree i is BID 0x10 + 4 * (i / per_tree), each of
    // 2,000 bytes in two blocks.
    struct Case {
        int per_tree;  // subnodes naming one data tree
        uint64_t limit;
        const char* outcome;
        uint64_t reads;
    };
    const Case cases[] = {
        {10, 2000, "ok", 1},     // one stream named ten times counts once
        {2, 10000, "ok", 5},     // five streams, each named twice
        {2, 9999, "PST-N018: subnode data of one node of 10000 bytes exceeds limit 9999", 5},
        {1, 20000, "ok", 10},    // ten distinct streams count each
        {1, 19999, "PST-N018: subnode data of one node of 20000 bytes exceeds limit 19999", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} a tree, limit {}", c.per_tree, c.limit));
        FakeSource src;
        std::vector<SubnodeEntry> entries;
        for (NodeId i = 0; i < 10; ++i) {
            const BlockId bid = 0x10 + 4 * static_cast<BlockId>(i / c.per_tree);
            src.data[bid] = {Bytes(1000, 1), Bytes(1000, static_cast<uint8_t>(bid))};
            entries.push_back({(i + 1) << 5 | 0x1F, bid, 0});
        }
        SubnodeCollector collector(src, c.limit);
        auto specs = collect_subnode_records<SharedSpec>(collector, map_of(entries));
        EXPECT_EQ(error_text(specs), c.outcome);
        EXPECT_EQ(src.data_reads, c.reads);
        if (!specs) continue;
        EXPECT_EQ(collector.copied_bytes(), c.reads * 2000);
        ASSERT_EQ(specs->size(), 10u);
        for (size_t i = 0; i < 10; ++i) {
            EXPECT_EQ(*(*specs)[i].data, src.data.at(entries[i].bid_data));
            // Subnodes naming one tree hold the same blocks, not copies.
            EXPECT_EQ((*specs)[i].data, (*specs)[i / c.per_tree * c.per_tree].data);
            if (i % c.per_tree == 0 && i > 0) {
                EXPECT_NE((*specs)[i].data, (*specs)[i - 1].data);
            }
        }
    }
    // A record type of plain lists gets copies, still counted once.
    FakeSource src;
    src.data[0x10] = {Bytes(1000, 1), Bytes(1000, 2)};
    std::vector<SubnodeEntry> entries;
    for (NodeId i = 1; i <= 10; ++i) entries.push_back({i << 5 | 0x1F, 0x10, 0});
    SubnodeCollector plain(src, 2000);
    auto copies = collect_subnode_records<Spec>(plain, map_of(entries));
    ASSERT_TRUE(copies) << copies.error().to_string();
    EXPECT_EQ((*copies)[9].data, (Blocks{Bytes(1000, 1), Bytes(1000, 2)}));
}

// A small file: node 0x200024 whose subnodes are 0x3F (a 20,000-byte stream
// in three blocks), 0x5F (data BID 0) and 0x7F (a subnode of its own).
struct SmallFile {
    testing::PstImage image;
    PstFile file;
    BlockId shared = 0;
    BlockId top = 0;
};

Bytes join_blocks(const Blocks& blocks) {
    Bytes out;
    for (const Bytes& b : blocks) out.insert(out.end(), b.begin(), b.end());
    return out;
}

PstFile open_image(const testing::PstImage& image, const ReaderLimits& limits) {
    auto f = open_pst(std::span<const uint8_t>(image.bytes), limits);
    if (!f) throw std::runtime_error(f.error().to_string());
    return std::move(*f);
}

TEST(SubnodeReaders, ReadThroughTheNodesMap) {
    testing::ImageOptions options;
    options.whole_amap_intervals = false;
    testing::PstImageBuilder b(options);
    const Bytes stream = pattern(20000, 3);
    const BlockId tree = testing::add_data_tree(b, stream, 8176);
    const BlockId inner = testing::add_slblock(b, std::vector<SubnodeEntry>{{0x21, b.add_data_block(Bytes{9}), 0}});
    const BlockId top = testing::add_slblock(b, std::vector<SubnodeEntry>{{0x3F, tree, 0}, {0x5F, 0, 0}, {0x7F, 0, inner}});
    b.add_node({0x200024, 0x8022, b.add_data_block(Bytes{1}), top});
    const testing::PstImage image = b.build();
    const PstFile file = open_image(image, standard_reader_limits());
    auto map = read_subnode_tree(file, top);
    ASSERT_TRUE(map) << map.error().to_string();
    const SubnodeBinding binding{*map, file};

    EXPECT_EQ(*read_subnode_data(binding, 0x3F), stream);
    auto blocks = read_subnode_data_blocks(binding, 0x3F);
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), 3u);
    EXPECT_EQ((*blocks)[0].size(), 8176u);
    EXPECT_EQ(read_subnode_blocks(binding, 0x3F)->size(), 3u);
    EXPECT_EQ(error_text(read_subnode_data(binding, 0x41F)), "PST-L006: value reference 0x41F: no such subnode");
    EXPECT_EQ(error_text(read_subnode_data_blocks(binding, 0x3E)), "PST-L006: value reference 0x3E: no such subnode");
    EXPECT_EQ(error_text(read_subnode_data(binding, 0x5F)), "PST-N012: block 0x0 not in block B-tree");
    EXPECT_EQ(*bind_subnode_reader(*map, file)(0x3F), stream);

    auto specs = read_subnode_specs<Spec>(file, *map);
    ASSERT_TRUE(specs) << specs.error().to_string();
    ASSERT_EQ(specs->size(), 3u);
    EXPECT_EQ((*specs)[0].data, *blocks);
    EXPECT_TRUE((*specs)[1].data.empty());
    ASSERT_EQ((*specs)[2].children.size(), 1u);
    EXPECT_EQ((*specs)[2].children[0].data, Blocks{{9}});
}

TEST(SubnodeReaders, SharedStreamsAreHeldOnceAndDistinctTreesOverSharedBlocksAreBounded) {
    testing::ImageOptions options;
    options.whole_amap_intervals = false;
    testing::PstImageBuilder b(options);
    // One 40,000-byte stream named by 400 subnodes; three distinct streams
    // and the shared one; and 400 distinct data trees that all name the five
    // blocks of one 40,000-byte stream.
    const BlockId shared = testing::add_data_tree(b, pattern(40000, 1), 8176);
    std::vector<BlockId> leaves;
    for (uint8_t i = 0; i < 5; ++i) leaves.push_back(b.add_data_block(pattern(8000, static_cast<uint8_t>(40 + i))));
    std::vector<SubnodeEntry> repeated, sound, crafted;
    for (NodeId i = 1; i <= 400; ++i) {
        repeated.push_back({i << 5 | 0x1F, shared, 0});
        crafted.push_back({i << 5 | 0x1F, b.add_internal_block(testing::xblock_bytes(1, 40000, leaves)), 0});
    }
    for (NodeId i = 1; i <= 3; ++i)
        sound.push_back({i << 5 | 0x1F, testing::add_data_tree(b, pattern(40000, static_cast<uint8_t>(i)), 8176), 0});
    sound.push_back({4 << 5 | 0x1F, shared, 0});
    auto two_leaves = [&](const std::vector<SubnodeEntry>& entries) {
        return testing::add_siblock(
            b, std::vector<std::pair<uint64_t, BlockId>>{
                   {entries[0].nid, testing::add_slblock(b, std::span(entries).first(200))},
                   {entries[200].nid, testing::add_slblock(b, std::span(entries).subspan(200))}});
    };
    const BlockId repeated_top = two_leaves(repeated);
    const BlockId crafted_top = two_leaves(crafted);
    const BlockId sound_top = testing::add_slblock(b, sound);
    b.add_node({0x200024, 0x8022, b.add_data_block(Bytes{1}), repeated_top});
    b.add_node({0x200044, 0x8022, b.add_data_block(Bytes{1}), sound_top});
    b.add_node({0x200064, 0x8022, b.add_data_block(Bytes{1}), crafted_top});
    const testing::PstImage image = b.build();
    ReaderLimits limits = standard_reader_limits();
    limits.max_node_bytes = 100000;
    const PstFile file = open_image(image, limits);
    const uint64_t bound = std::max<uint64_t>(100000, 2 * image.bytes.size());
    EXPECT_EQ(subnode_copy_limit(file), bound);
    ASSERT_LT(bound, 400u * 40000);  // the 400 copies the collection once made would not fit

    // Named 400 times, held once.
    auto repeated_map = read_subnode_tree(file, repeated_top);
    ASSERT_TRUE(repeated_map) << repeated_map.error().to_string();
    auto held = collect_subnode_specs<SharedSpec>(file, *repeated_map);
    ASSERT_TRUE(held) << held.error().to_string();
    ASSERT_EQ(held->size(), 400u);
    EXPECT_EQ(join_blocks(*held->front().data), pattern(40000, 1));
    for (const SharedSpec& s : *held) EXPECT_EQ(s.data, held->front().data);

    // Distinct trees over shared blocks are distinct streams: bounded.
    auto crafted_map = read_subnode_tree(file, crafted_top);
    ASSERT_TRUE(crafted_map) << crafted_map.error().to_string();
    const uint64_t first_over = (bound / 40000 + 1) * 40000;
    EXPECT_EQ(error_text(collect_subnode_specs<Spec>(file, *crafted_map)),
              fmt::format("PST-N018: subnode data of one node of {} bytes exceeds limit {}", first_over, bound));

    auto sound_map = read_subnode_tree(file, sound_top);
    ASSERT_TRUE(sound_map);
    auto specs = collect_subnode_specs<Spec>(file, *sound_map);
    ASSERT_TRUE(specs) << specs.error().to_string();
    EXPECT_EQ(specs->size(), 4u);
}

TEST(SubnodeReaders, PropertyValuesFromSubnodesOfARealFile) {
    // A property context whose display name lies in subnode 0x3F.
    testing::ImageOptions options;
    options.whole_amap_intervals = false;
    testing::PstImageBuilder b(options);
    const Bytes name = pattern(9000, 5);
    const BlockId value = testing::add_data_tree(b, name, 8176);
    testing::TestHeapBuilder heap_builder;
    const auto heap_blocks = testing::build_test_pc(heap_builder, {{0x3001, 0x001F, 0x3F}, {0x0E07, 0x0003, 1}});
    const BlockId data = b.add_data_block(heap_blocks[0]);
    const BlockId top = testing::add_slblock(b, std::vector<SubnodeEntry>{{0x3F, value, 0}});
    b.add_node({0x200024, 0x8022, data, top});
    const testing::PstImage image = b.build();
    const PstFile file = open_image(image, standard_reader_limits());
    const NodeEntry* node = find_node(file, 0x200024);
    ASSERT_NE(node, nullptr);
    auto map = read_subnode_tree(file, node->bid_sub);
    auto heap = open_heap(*read_data_tree_blocks(file, node->bid_data), file.geometry());
    ASSERT_TRUE(heap);
    auto pc = open_property_context(*heap);
    ASSERT_TRUE(pc);
    NodeValueContext ctx(*heap, bind_subnode_reader(*map, file), file.limits);
    auto values = read_property_values(ctx, *pc);
    ASSERT_TRUE(values) << values.error().to_string();
    EXPECT_EQ((*values)[1].bytes, name);
    EXPECT_EQ(ctx.value_bytes, 9000u);
    EXPECT_EQ(ctx.referenced_subnodes, std::set<uint32_t>{0x3F});
}

}  // namespace
}  // namespace kelvane
