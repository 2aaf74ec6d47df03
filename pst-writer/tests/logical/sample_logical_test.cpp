// Every property and table context of the real samples, and of the
// subnodes they carry (attachments, their tables, embedded messages), reads
// as a logical node under the standard limits; every node loads raw.
#include "kelvane/pst-writer/logical/logical_object.hpp"

#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "samples.hpp"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

bool is_context(const std::vector<std::vector<uint8_t>>& blocks) {
    return !blocks.empty() && blocks[0].size() >= 12 && blocks[0][2] == 0xEC &&
           (blocks[0][3] == 0xBC || blocks[0][3] == 0x7C);
}

struct Counts {
    std::size_t properties = 0, tables = 0, values = 0, in_subnodes = 0;
};

// Decodes a context and, below it, every remaining subnode that is one.
void read_tree(const PstFile& file, BlockId bid_data, BlockId bid_sub, uint32_t nid, int depth, Counts& counts) {
    ASSERT_LT(depth, 40);
    auto blocks = read_data_tree_blocks(file, bid_data);
    ASSERT_TRUE(blocks) << std::hex << nid << ": " << blocks.error().to_string();
    if (!is_context(*blocks)) return;
    SubnodeMap map;
    if (bid_sub != 0) {
        auto m = read_subnode_tree(file, bid_sub);
        ASSERT_TRUE(m) << std::hex << nid << ": " << m.error().to_string();
        map = std::move(*m);
    }
    auto read = read_logical_node(file, std::move(*blocks), map);
    ASSERT_TRUE(read) << std::hex << nid << ": " << read.error().to_string();
    if (depth > 0) ++counts.in_subnodes;
    if (const auto* p = read->node.properties()) {
        ++counts.properties;
        counts.values += p->size();
    } else {
        ++counts.tables;
        counts.values += read->node.table()->rows.size() * read->node.table()->columns.size();
    }
    for (const SubnodeEntry& e : read->remaining)
        if (e.bid_data != 0) read_tree(file, e.bid_data, e.bid_sub, e.nid, depth + 1, counts);
}

TEST(SampleLogicalNodes, EveryContextReads) {
    KV_REQUIRE_SAMPLES();
    std::size_t in_subnodes = 0;  // attachments, recipient and attachment tables
    for (const std::string& name : testing::unicode_pst_samples()) {
        SCOPED_TRACE(name);
        auto file = open_pst(testing::read_whole_file(testing::sample_pst(name)), standard_reader_limits());
        ASSERT_TRUE(file) << file.error().to_string();
        Counts counts;
        for (const NodeEntry& entry : file->node_map) {
            auto raw = load_node_content(*file, entry.nid);
            ASSERT_TRUE(raw) << std::hex << entry.nid << ": " << raw.error().to_string();
            EXPECT_EQ(raw->parent_nid, entry.nid_parent);
            if (entry.bid_data == 0) continue;
            read_tree(*file, entry.bid_data, entry.bid_sub, entry.nid, 0, counts);
            if (is_context(raw->data)) {
                auto object = load_logical_object(*file, entry.nid);
                ASSERT_TRUE(object) << std::hex << entry.nid << ": " << object.error().to_string();
            }
        }
        EXPECT_GT(counts.properties, 5u);
        EXPECT_GT(counts.tables, 5u);
        EXPECT_GT(counts.values, 100u);
        in_subnodes += counts.in_subnodes;
    }
    EXPECT_GT(in_subnodes, 20u);
}

}  // namespace
}  // namespace kelvane
