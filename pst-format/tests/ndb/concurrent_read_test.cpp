// One opened file read by several threads at once: every node's data tree and
// its whole subnode structure (nested trees, trees shared by many nodes, trees
// large enough to keep their map, a tree that loops), each thread in its own
// order. Every thread sees exactly what one thread alone sees, and the file's
// subnode state ends the same (each tree proven and charged once).
// Runs under ThreadSanitizer (scripts/tsan.sh).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "pst_image.hpp"
#include "tree_blocks.hpp"

namespace kelvane {
namespace {

using testing::PstImage;
using testing::PstImageBuilder;

std::vector<uint8_t> pattern(std::size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 6));
    return v;
}

// An image over a ReadAt that allows concurrent reads and prefers large ones,
// so that each thread reads through read-ahead windows of its own.
class SharedImage final : public ReadAt {
public:
    explicit SharedImage(const std::vector<uint8_t>& image) : image_(image) {}
    uint64_t len() const override { return image_.size(); }
    [[nodiscard]] FormatStatus read_at(uint64_t offset, std::span<uint8_t> destination) const override {
        return read_memory_at(image_, offset, destination);
    }
    bool concurrent_reads() const override { return true; }
    bool read_ahead() const override { return true; }

private:
    const std::vector<uint8_t>& image_;
};

constexpr uint32_t kNodes = 240;

PstImage build_image() {
    PstImageBuilder b({.version = 23, .crypt = CryptMethod::permute});
    // Trees shared by many nodes: a large one (its map is kept) whose entries
    // have nested trees of their own, and a small one.
    std::vector<SubnodeEntry> nested;
    for (uint32_t k = 0; k < 3; ++k) nested.push_back({0x41 + 32 * k, b.add_data_block(pattern(50 + k, k)), 0});
    const BlockId nested_tree = testing::add_slblock(b, nested);
    std::vector<SubnodeEntry> large;
    for (uint32_t k = 0; k < 100; ++k) {
        large.push_back({0x21 + 32 * k, b.add_data_block(pattern(20 + k, 1000 + k)), k % 10 == 0 ? nested_tree : 0});
    }
    const BlockId shared_large = testing::add_slblock(b, large);
    const SubnodeEntry small_entry{0x61, b.add_data_block(pattern(300, 7)), 0};
    const BlockId shared_small = testing::add_slblock(b, std::span<const SubnodeEntry>(&small_entry, 1));
    // A tree whose entry names the tree itself: every proof of it fails.
    const BlockId looping = b.next_bid(true);
    const SubnodeEntry loop_entry{0x81, b.add_data_block(pattern(10, 9)), looping};
    b.add_block(looping, testing::slblock_bytes(std::span<const SubnodeEntry>(&loop_entry, 1)));

    for (uint32_t i = 0; i < kNodes; ++i) {
        const NodeId nid = 0x200024 + 32 * i;  // normal messages
        const std::vector<uint8_t> data = pattern(100 + (i % 7) * 3000, i);
        const BlockId bid_data = testing::add_data_tree(b, data, 2000);
        BlockId bid_sub = 0;
        switch (i % 5) {
            case 0: bid_sub = shared_large; break;
            case 1: bid_sub = shared_small; break;
            case 2: {
                // A tree of its own, nesting the shared small tree.
                std::vector<SubnodeEntry> own;
                for (uint32_t k = 0; k < 1 + i % 4; ++k) {
                    own.push_back({0x3F + 32 * k, b.add_data_block(pattern(40 + k, i + k)), k == 0 ? shared_small : 0});
                }
                bid_sub = testing::add_slblock(b, own);
                break;
            }
            case 3: bid_sub = i % 3 == 0 ? looping : 0; break;
            default: break;
        }
        b.add_node({.nid = nid, .nid_parent = 0, .bid_data = bid_data, .bid_sub = bid_sub});
    }
    return b.build();
}

// Everything one node yields, as text: its data, then each subnode (nested
// ones too) with its data, or the error met.
std::string read_node(const PstFile& file, const NodeEntry& node) {
    std::string out;
    auto data = read_data_tree_bytes(file, node.bid_data);
    out += data ? std::string(data->begin(), data->end()) : data.error().to_string();
    std::vector<std::pair<BlockId, int>> pending;
    if (node.bid_sub != 0) pending.emplace_back(node.bid_sub, 0);
    while (!pending.empty()) {
        const auto [bid, depth] = pending.back();
        pending.pop_back();
        auto map = read_subnode_tree(file, bid);
        if (!map) {
            out += "|" + map.error().to_string();
            continue;
        }
        for (const SubnodeEntry& entry : *map) {
            out += "|" + std::to_string(entry.nid) + ":";
            auto sub = read_data_tree_bytes(file, entry.bid_data);
            out += sub ? std::string(sub->begin(), sub->end()) : sub.error().to_string();
            if (entry.bid_sub != 0 && depth < 4) pending.emplace_back(entry.bid_sub, depth + 1);
        }
    }
    return out;
}

// Reads every node of the file with `threads` threads, each starting at its
// own place and going round; returns each thread's results in node order.
std::vector<std::vector<std::string>> read_all(const PstFile& file, unsigned threads) {
    const std::size_t n = file.node_map.size();
    std::vector<std::vector<std::string>> results(threads, std::vector<std::string>(n));
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (std::size_t k = 0; k < n; ++k) {
                const std::size_t at = (k + t * n / threads) % n;
                results[t][at] = read_node(file, file.node_map[at]);
            }
        });
    }
    for (std::thread& w : workers) w.join();
    return results;
}

struct Outcome {
    std::vector<std::string> nodes;
    uint64_t entries_read;
    std::size_t proven;
    std::size_t failed;
    std::size_t kept_maps;
};

TEST(ConcurrentRead, ManyThreadsReadWhatOneThreadReads) {
    const PstImage image = build_image();
    const SharedImage shared(image.bytes);
    auto read_with = [&](unsigned threads, bool through_object) {
        auto opened = through_object ? open_pst(static_cast<const ReadAt&>(shared), standard_reader_limits())
                                     : open_pst(image.bytes, standard_reader_limits());
        EXPECT_TRUE(opened) << opened.error().to_string();
        std::vector<std::vector<std::string>> all = read_all(*opened, threads);
        for (unsigned t = 1; t < threads; ++t) EXPECT_TRUE(all[t] == all[0]) << "thread " << t;
        return Outcome{all[0], opened->subnode_entries_read, opened->subnode_tree_summaries.size(),
                       opened->subnode_tree_failures.size(), opened->subnode_maps.size()};
    };
    const Outcome alone = read_with(1, false);
    ASSERT_EQ(alone.nodes.size(), kNodes);
    // The fixture holds what it should: a failing tree and a kept map.
    EXPECT_NE(alone.nodes[3].find("(a cycle?)"), std::string::npos);
    EXPECT_EQ(alone.failed, 1u);
    EXPECT_EQ(alone.kept_maps, 1u);
    for (const bool through_object : {false, true}) {
        SCOPED_TRACE(through_object ? "read-ahead object" : "memory image");
        const Outcome together = read_with(8, through_object);
        EXPECT_TRUE(together.nodes == alone.nodes);
        EXPECT_EQ(together.entries_read, alone.entries_read);
        EXPECT_EQ(together.proven, alone.proven);
        EXPECT_EQ(together.failed, alone.failed);
        EXPECT_EQ(together.kept_maps, alone.kept_maps);
    }
}

}  // namespace
}  // namespace kelvane
