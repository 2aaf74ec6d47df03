// The inspection's node check over a store in the OST layout (4 KiB pages,
// blocks compressed where that helps): the node errors are exactly those of
// checking every data tree and subnode tree from scratch, and the check does
// not read the data blocks the block check found sound again.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kelvane/pst-format/ndb/block.hpp"
#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "kelvane/pst-reader/file/read_tally.hpp"
#include "kelvane/pst-reader/report/inspect.hpp"
#include "pst_image.hpp"
#include "temp_dir.hpp"
#include "tree_blocks.hpp"

namespace kelvane {
namespace {

using testing::PstImageBuilder;

// Words: zlib shrinks them, so their blocks are stored compressed.
std::vector<uint8_t> words(size_t n, uint32_t seed) {
    std::string s;
    for (uint32_t i = 0; s.size() < n; ++i) s += fmt::format("word{} ", (i * 7 + seed) % 50);
    return std::vector<uint8_t>(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}

// Bytes zlib cannot shrink, stored as they are.
std::vector<uint8_t> noise(size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

NodeId node_nid(uint32_t i) { return ((0x400 + i) << 5) | 4; }

struct Store {
    std::vector<uint8_t> bytes;
    uint64_t reread_floor = 0;  // slots of the internal blocks and the damaged ones
};

// Forty sound nodes (a data block, stored or compressed, and two subnodes:
// one compressed block and a data tree mixing both), then one node for each
// way a data tree can fail where inflated sizes matter.
Store build_store() {
    PstImageBuilder b({.version = 36, .ost = true, .whole_amap_intervals = false});
    using testing::add_compressed_block;
    using testing::xblock_bytes;
    std::vector<NodeEntry> nodes;
    uint32_t n = 0;
    auto add = [&](BlockId data, BlockId sub) { nodes.push_back(NodeEntry{node_nid(n++), 0, data, sub}); };
    auto xblock = [&](uint8_t level, uint32_t total, std::vector<BlockId> bids) {
        return b.add_internal_block(xblock_bytes(level, total, bids));
    };
    for (uint32_t i = 0; i < 40; ++i) {
        const BlockId data = i % 2 ? add_compressed_block(b, words(5000, i)) : b.add_data_block(noise(6000, i));
        const BlockId one = add_compressed_block(b, words(3000, i + 100));
        const BlockId tree = xblock(1, 11000,
                                    {add_compressed_block(b, words(4000, i + 200)), b.add_data_block(noise(5000, i)),
                                     add_compressed_block(b, words(2000, i + 300))});
        const SubnodeEntry subs[] = {{0x3F, one, 0}, {0x5F, tree, 0}};
        add(data, testing::add_slblock(b, subs));
    }
    const BlockId c1 = add_compressed_block(b, words(4000, 1));
    const BlockId c2 = add_compressed_block(b, words(4000, 2));
    const BlockId c3 = add_compressed_block(b, words(3000, 3));
    add(xblock(1, 7999, {c1, c2}), 0);                     // children exceed the declared total
    add(xblock(1, 8001, {c1, c2}), 0);                     // children hold less than declared
    add(xblock(2, 3001, {xblock(1, 3001, {c3})}), 0);      // a middle XBLOCK's total
    add(xblock(1, 8000, {c1, c1}), 0);                     // a block listed twice
    const BlockId bad_data = add_compressed_block(b, words(3000, 4));
    add(bad_data, 0);                                      // damaged compressed block
    const BlockId bad_child = add_compressed_block(b, words(3000, 5));
    add(xblock(1, 7000, {c1, bad_child}), 0);              // damaged child
    const SubnodeEntry missing[] = {{0x3F, 0xFFF00, 0}};
    add(0, testing::add_slblock(b, missing));              // subnode data not in the map
    const SubnodeEntry plain[] = {{0x3F, c3, 0}};
    const BlockId sl = testing::add_slblock(b, plain);
    add(xblock(1, 3000, {sl}), 0);                         // an internal child
    add(0xFFF04, 0);                                       // data block not in the map
    for (const NodeEntry& e : nodes) b.add_node(e);

    testing::PstImage image = b.build();
    Store store;
    for (const BlockEntry& e : image.blocks) {
        const bool damaged = block_key(e.bid) == block_key(bad_data) || block_key(e.bid) == block_key(bad_child);
        if (damaged) image.bytes[e.ib] ^= 0x01;
        if (damaged || is_internal_bid(e.bid)) store.reread_floor += block_slot_size(e.cb, image.geometry);
    }
    store.bytes = std::move(image.bytes);
    return store;
}

// The node errors, "code|message" in NID order, of reading every node's data
// tree, subnode tree and subnode data trees in full.
std::vector<std::string> node_errors_from_scratch(const std::vector<uint8_t>& bytes) {
    auto file = open_pst(std::vector<uint8_t>(bytes), standard_reader_limits());
    if (!file) throw std::runtime_error(file.error().to_string());
    std::vector<std::string> out;
    for (const NodeEntry& node : file->node_map) {
        FormatStatus checked;
        if (node.bid_data != 0) checked = check_data_tree(*file, node.bid_data);
        if (checked && node.bid_sub != 0) {
            auto subs = read_subnode_tree(*file, node.bid_sub);
            if (!subs) {
                checked = std::unexpected(subs.error());
            } else {
                for (const SubnodeEntry& sub : *subs) {
                    if (sub.bid_data != 0) checked = check_data_tree(*file, sub.bid_data);
                    if (!checked) break;
                }
            }
        }
        if (checked) continue;
        const FormatError e = FormatError::in_node(node.nid, checked.error());
        out.push_back(std::string(format_error_code(e)) + "|" + e.to_string());
    }
    return out;
}

std::vector<std::string> node_errors(const InspectReport& report) {
    std::vector<std::string> out;
    for (const Finding& f : report.errors) {
        if (f.message.starts_with("folder tree could not be built")) continue;
        if (f.message.find(" (in node 0x") != std::string::npos) out.push_back(f.code + "|" + f.message);
    }
    return out;
}

class InspectNodeReads : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        store_ = std::make_unique<Store>(build_store());
        dir_ = std::make_unique<testing::TempDir>();
        path_ = (*dir_ / "layout36.ost").string();
        std::ofstream out(path_, std::ios::binary);
        out.write(reinterpret_cast<const char*>(store_->bytes.data()), static_cast<std::streamsize>(store_->bytes.size()));
    }
    static void TearDownTestSuite() {
        dir_.reset();
        store_.reset();
    }
    static std::unique_ptr<Store> store_;
    static std::unique_ptr<testing::TempDir> dir_;
    static std::string path_;
};
std::unique_ptr<Store> InspectNodeReads::store_;
std::unique_ptr<testing::TempDir> InspectNodeReads::dir_;
std::string InspectNodeReads::path_;

TEST_F(InspectNodeReads, SameNodeErrorsAsCheckingFromScratch) {
    const std::vector<std::string> expected = node_errors_from_scratch(store_->bytes);
    ASSERT_EQ(expected.size(), 9u);
    auto input = open_input_file(path_);
    ASSERT_TRUE(input);
    const InspectReport from_file = inspect_pst_hashed(path_, *input, "digest", standard_reader_limits());
    const InspectReport from_memory = inspect_pst("layout36.ost", std::span<const uint8_t>(store_->bytes),
                                                  standard_reader_limits());
    for (const InspectReport* report : {&from_file, &from_memory}) {
        EXPECT_EQ(node_errors(*report), expected);
        EXPECT_EQ(report->integrity.nodes.failed, expected.size());
        EXPECT_EQ(report->integrity.blocks.failed, 2u);
    }
}

// What the node check reads of the file: the internal blocks and the two
// damaged ones (plus what the allocation-map and store checks after it read),
// never the sound data blocks, which make up most of the file.
TEST_F(InspectNodeReads, ReadsNoSoundDataBlockAgain) {
    auto input = open_input_file(path_);
    ASSERT_TRUE(input);
    ReadTally tally;
    uint64_t before_nodes = 0;
    bool in_nodes = false;
    const ProgressCallback previous = set_thread_progress_sink([&](const ProgressReport& r) {
        if (r.label == kStageCheckNodes && !in_nodes) {
            in_nodes = true;
            before_nodes = tally.bytes_of(path_);
        }
    });
    const InspectReport report = inspect_pst_hashed(path_, *input, "digest", standard_reader_limits());
    set_thread_progress_sink(previous);
    ASSERT_TRUE(in_nodes);
    EXPECT_EQ(report.integrity.nodes.total, 49u);
    const uint64_t after_blocks = tally.bytes_of(path_) - before_nodes;
    EXPECT_LE(after_blocks, store_->reread_floor + 32 * 1024)
        << after_blocks << " bytes read after the block check, of " << store_->bytes.size();
    EXPECT_LT(store_->reread_floor * 4, store_->bytes.size());
}

}  // namespace
}  // namespace kelvane
