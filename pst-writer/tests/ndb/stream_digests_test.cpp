// The writer's de-duplication keys taken ahead of the writer (on a worker)
// give the file the writer gives when it takes them itself: equal streams
// across nodes and levels stored once, a stream shared by subnodes, streams
// that differ in one byte kept apart, nodes with and without keys mixed.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "writer_fixtures.hpp"

namespace kelvane {
namespace {

using namespace kelvane::testing;

std::vector<OutputNode> nodes_with_repeats() {
    std::vector<OutputNode> nodes;
    const auto shared = std::make_shared<const DataChunks>(chunks_of(3, 8176, 7));
    for (uint32_t i = 0; i < 12; ++i) {
        std::vector<SubnodeSpec> subnodes;
        // Every third node's attachment repeats an earlier one's; the last
        // chunk of another differs in one byte.
        DataChunks attached = chunks_of(2, 5000, 100 + i % 3);
        if (i == 7) attached.back().back() ^= 1;
        subnodes.emplace_back(raw_nid(1), SharedDataChunks(std::move(attached)));
        // Two subnodes holding one stream, below them a child with the
        // node's own data again.
        std::vector<SubnodeSpec> children;
        children.emplace_back(raw_nid(3), SharedDataChunks(chunks_of(1, 300, 50 + i % 2)));
        subnodes.emplace_back(raw_nid(2), SharedDataChunks(shared), std::move(children));
        subnodes.emplace_back(raw_nid(4), SharedDataChunks(shared));
        subnodes.emplace_back(raw_nid(5), SharedDataChunks());
        nodes.push_back(node(raw_nid(100 + i), i % 4 == 3 ? DataChunks{} : chunks_of(1, 300, 50 + i % 2),
                             std::move(subnodes)));
    }
    return nodes;
}

TEST(StreamDigests, KeysTakenAheadGiveTheSameFile) {
    const std::vector<uint8_t> plain = write_to_memory(nodes_with_repeats());
    ASSERT_FALSE(plain.empty());
    for (const bool every_node : {true, false}) {
        SCOPED_TRACE(every_node ? "keys for every node" : "keys for every other node");
        std::vector<OutputNode> nodes = nodes_with_repeats();
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (every_node || i % 2 == 0) take_stream_digests(nodes[i]);
        }
        // The shared stream is keyed once; the empty ones not at all.
        EXPECT_EQ(nodes[0].stream_digests.size(), 4u);
        EXPECT_EQ(nodes[3].stream_digests.size(), every_node ? 3u : 0u);
        EXPECT_TRUE(write_to_memory(std::move(nodes)) == plain);
    }
    // Repeats are stored once: the file is far smaller than its streams
    // (about 700 KB).
    EXPECT_LT(plain.size(), size_t{400000});
}

}  // namespace
}  // namespace kelvane
