// Written files read back through the project's own reader: strict open,
// every block proven, the allocation maps checked, and every node's data and
// subnode tree equal to what was handed to the writer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "kelvane/pst-format/ndb/block.hpp"
#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-format/ndb/allocation_map_check.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "writer_fixtures.hpp"

namespace kelvane {
namespace {

using namespace testing;

void expect_stream(const PstFile& f, BlockId root, const DataChunks& want, const std::string& where) {
    if (want.empty()) {
        EXPECT_EQ(root, 0u) << where;
        return;
    }
    auto blocks = read_data_tree_blocks(f, root);
    ASSERT_TRUE(blocks) << where << ": " << blocks.error().to_string();
    EXPECT_TRUE(*blocks == want) << where;
}

void expect_subnodes(const PstFile& f, BlockId bid_sub, const std::vector<SubnodeSpec>& want,
                     const std::string& where) {
    if (want.empty()) {
        EXPECT_EQ(bid_sub, 0u) << where;
        return;
    }
    auto map = read_subnode_tree(f, bid_sub);
    ASSERT_TRUE(map) << where << ": " << map.error().to_string();
    std::vector<const SubnodeSpec*> sorted;
    for (const auto& s : want) sorted.push_back(&s);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->nid < b->nid; });
    ASSERT_EQ(map->size(), sorted.size()) << where;
    size_t i = 0;
    for (const SubnodeEntry& e : *map) {
        const SubnodeSpec& s = *sorted[i++];
        const std::string here = where + fmt::format("/0x{:X}", s.nid);
        ASSERT_EQ(e.nid, s.nid) << here;
        expect_stream(f, e.bid_data, s.data, here);
        expect_subnodes(f, e.bid_sub, s.children, here);
    }
}

// Opens strictly, reads every block of the block map, checks the maps and
// compares every node with its input.
void expect_reads_back(const PstFile& f, const std::vector<OutputNode>& nodes) {
    for (const BlockEntry& b : f.block_map) {
        auto read = read_block(f, b.bid);
        ASSERT_TRUE(read) << read.error().to_string();
    }
    const auto maps = check_allocation_maps(f);
    EXPECT_TRUE(maps.problems.empty()) << maps.problems.front().to_string();
    ASSERT_EQ(f.node_map.size(), nodes.size());
    for (const OutputNode& n : nodes) {
        const NodeEntry* e = f.node_map.find(n.nid);
        ASSERT_NE(e, nullptr) << n.nid;
        EXPECT_EQ(e->nid_parent, n.parent_nid);
        const std::string where = fmt::format("node 0x{:X}", n.nid);
        expect_stream(f, e->bid_data, n.data, where);
        expect_subnodes(f, e->bid_sub, n.subnodes, where);
    }
}

std::vector<SubnodeSpec> nested(uint32_t depth, uint32_t seed) {
    std::vector<SubnodeSpec> list;
    for (uint32_t d = depth; d > 0; --d) {
        std::vector<SubnodeSpec> outer;
        outer.emplace_back(raw_nid(d), DataChunks{pattern(40 + d, seed + d)}, std::move(list));
        outer.emplace_back(raw_nid(d + 100), DataChunks{pattern(9000 % 8176, seed)});
        list = std::move(outer);
    }
    return list;
}

std::vector<OutputNode> read_back_nodes() {
    std::vector<OutputNode> nodes;
    const DataChunks big = chunks_of(2100, 200, 1);  // an XXBLOCK over three XBLOCKs
    const DataChunks xb = chunks_of(17, 8176, 2);
    nodes.push_back(node(0x21, {pattern(300, 3)}));
    nodes.push_back(node(raw_nid(0x40), big, {}, 0x21));
    nodes.push_back(node(raw_nid(0x41), xb, nested(32, 5), 0x21));  // nested as deep as readers go
    std::vector<SubnodeSpec> wide;
    for (uint32_t i = 0; i < 700; ++i) wide.emplace_back(raw_nid(5000 - i), i % 3 == 0 ? xb : DataChunks{pattern(12, i)});
    wide[4].children = nested(3, 9);
    nodes.push_back(node(raw_nid(0x42), big, wide, 0x21));        // shares its stream with 0x40
    nodes.push_back(node(raw_nid(0x43), {pattern(300, 3)}, wide, 0x21));  // shares its subnode tree
    nodes.push_back(node(raw_nid(0x44), {}, {}, 0x21));
    nodes.push_back(node(raw_nid(0x45), {{}}, {}, 0x21));  // one empty chunk
    return nodes;
}

TEST(ReadBack, EveryNodeReadsBackFromMemoryUnderEveryCryptMethod) {
    for (uint8_t crypt : {uint8_t(0), uint8_t(1), uint8_t(2)}) {
        SCOPED_TRACE(int(crypt));
        const auto nodes = read_back_nodes();
        const auto image = write_to_memory(nodes, crypt);
        auto f = open_pst(PstSource(image), standard_reader_limits());
        ASSERT_TRUE(f) << f.error().to_string();
        EXPECT_EQ(static_cast<uint8_t>(f->header.crypt_method), crypt);
        expect_reads_back(*f, nodes);
        EXPECT_EQ(f->node_map.find(raw_nid(0x40))->bid_data, f->node_map.find(raw_nid(0x42))->bid_data);
        EXPECT_EQ(f->node_map.find(raw_nid(0x42))->bid_sub, f->node_map.find(raw_nid(0x43))->bid_sub);
    }
}

TEST(ReadBack, AFileWrittenThroughTheBufferReadsBackFromDisk) {
    TempDir dir;
    const std::string path = dir.file("store.pst.partial");
    auto created = create_output_file(path);
    ASSERT_TRUE(created);
    const auto nodes = read_back_nodes();
    NodeListSource<NdbWriteError> source(nodes);
    auto written = write_pst_file(source, 1, new_output_file(std::move(*created)));
    ASSERT_TRUE(written) << written.error().to_string();
    ASSERT_TRUE(finish_output_file(std::move(written->file)));
    auto input = open_input_file(path);
    ASSERT_TRUE(input);
    EXPECT_EQ(input->size(), written->length);
    auto f = open_pst(PstSource(make_file_source(std::move(*input))), standard_reader_limits());
    ASSERT_TRUE(f) << f.error().to_string();
    expect_reads_back(*f, nodes);
}

}  // namespace
}  // namespace kelvane
