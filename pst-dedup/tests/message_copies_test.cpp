// The scratch file of message copies: a node comes back as it was put, its
// nesting and its shared streams kept; what was not kept, or no longer
// decodes, comes back as nothing, so the copy reads it from the source.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kelvane/pst-dedup/group/message_copies.hpp"

namespace kelvane {
namespace {

std::vector<uint8_t> bytes_of(size_t n, uint8_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + seed);
    return out;
}

// A message node: two data blocks; an empty subnode; two attachments that
// share one stream, the second with a nested subnode of its own.
OutputNode sample_node(NodeId nid, size_t attachment_bytes) {
    OutputNode node;
    node.nid = nid;
    node.parent_nid = 0x8022;
    node.data = {bytes_of(8176, 1), bytes_of(300, 2)};
    const SharedDataChunks shared(DataChunks{bytes_of(attachment_bytes, 3)});
    node.subnodes.emplace_back(0x671, SharedDataChunks{});
    node.subnodes.emplace_back(0x8025, shared);
    SubnodeSpec second(0x8045, shared);
    second.children.emplace_back(0x692, SharedDataChunks(DataChunks{bytes_of(10, 4)}));
    node.subnodes.push_back(std::move(second));
    return node;
}

void expect_same(const OutputNode& a, const OutputNode& b) {
    EXPECT_EQ(a.nid, b.nid);
    EXPECT_EQ(a.parent_nid, b.parent_nid);
    EXPECT_EQ(a.data, b.data);
    ASSERT_EQ(a.subnodes.size(), b.subnodes.size());
    for (size_t i = 0; i < a.subnodes.size(); ++i) {
        EXPECT_EQ(a.subnodes[i].nid, b.subnodes[i].nid);
        EXPECT_EQ(a.subnodes[i].data, b.subnodes[i].data);
        ASSERT_EQ(a.subnodes[i].children.size(), b.subnodes[i].children.size());
        for (size_t j = 0; j < a.subnodes[i].children.size(); ++j) {
            EXPECT_EQ(a.subnodes[i].children[j].nid, b.subnodes[i].children[j].nid);
            EXPECT_EQ(a.subnodes[i].children[j].data, b.subnodes[i].children[j].data);
        }
    }
    EXPECT_TRUE(b.subnodes[1].data.shares_chunks_with(b.subnodes[2].data));
    EXPECT_FALSE(b.subnodes[0].data.shares_chunks_with(b.subnodes[1].data));
}

TEST(MessageCopies, ANodeComesBackAsItWasPut) {
    MessageCopies copies;
    // Small records share the buffer; one of more than a MiB is written by
    // itself, between them.
    const std::vector<std::pair<NodeId, size_t>> nodes = {
        {0x200024, 500}, {0x200044, 3u << 20}, {0x200064, 20}, {0x200004, 9000}};
    for (const auto& [nid, bytes] : nodes) {
        const auto place = copies.put(sample_node(nid, bytes));
        ASSERT_TRUE(place.has_value());
        copies.keep(nid, *place);
    }
    // Before it is finished nothing is taken.
    EXPECT_FALSE(copies.take(0x200024).has_value());
    copies.finish();
    EXPECT_EQ(copies.kept(), nodes.size());
    for (const auto& [nid, bytes] : nodes) {
        SCOPED_TRACE(nid);
        const std::optional<OutputNode> back = copies.take(nid);
        ASSERT_TRUE(back.has_value());
        expect_same(*back, sample_node(nid, bytes));
    }
    EXPECT_FALSE(copies.take(0x200084).has_value());
}

TEST(MessageCopies, RecordsThatDoNotDecodeGiveNothing) {
    const std::vector<uint8_t> record = encode_message_copy(sample_node(0x200024, 40));
    ASSERT_TRUE(decode_message_copy(record).has_value());
    for (const size_t cut : {size_t{0}, size_t{3}, size_t{12}, record.size() / 2, record.size() - 1}) {
        SCOPED_TRACE(cut);
        EXPECT_FALSE(decode_message_copy(std::span<const uint8_t>(record.data(), cut)).has_value());
    }
    std::vector<uint8_t> longer = record;
    longer.push_back(0);
    EXPECT_FALSE(decode_message_copy(longer).has_value());
    // A stream named before any was shared.
    OutputNode named;
    named.nid = 0x200024;
    named.subnodes.emplace_back(0x671, SharedDataChunks(DataChunks{{1, 2}}));
    std::vector<uint8_t> wrong = encode_message_copy(named);
    wrong[wrong.size() - 4 - 4 - 2 - 4 - 1] = 2;
    EXPECT_FALSE(decode_message_copy(wrong).has_value());
}

}  // namespace
}  // namespace kelvane
