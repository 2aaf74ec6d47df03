// A message whose attachments carry the same bytes: the writer stores the
// stream once (identical blocks are de-duplicated), and a raw copy of the
// message holds it once, so that the copy's memory bound, which counts each
// distinct stream once, never refuses such a sound store.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/ltp/subnode_specs.hpp"
#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-writer/logical/logical_object.hpp"
#include "kelvane/pst-writer/logical/reencode_message.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "kelvane/pst-writer/write_pst.hpp"

namespace kelvane {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes noise(size_t n) {
    Bytes out(n);
    uint32_t x = 2463534242u;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return out;
}

Bytes joined(const DataChunks& chunks) {
    Bytes out;
    for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
    return out;
}

// The subnodes of the attachments, and below them every stream of `size`
// bytes, depth first.
void streams_of_size(const std::vector<SubnodeSpec>& specs, size_t size, std::vector<const SubnodeSpec*>& out) {
    for (const SubnodeSpec& s : specs) {
        uint64_t total = 0;
        for (const auto& c : s.data) total += c.size();
        if (total == size) out.push_back(&s);
        streams_of_size(s.children, size, out);
    }
}

TEST(SharedStreams, AttachmentsWithTheSameBytesAreHeldOnceAndNeverPassTheBound) {
    constexpr size_t kStream = 1 << 20;
    const Bytes content = noise(kStream);
    StorePlan plan;
    plan.name = "Shared streams";
    PlanMessage message;
    message.message_class = "IPM.Note";
    message.subject = "Three copies of one file";
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) message.attachments.push_back(PlanAttachment{name, content, {}, {}, false});
    plan.top_folders.push_back(PlanFolder{"Inbox", "IPF.Note", {}, {}});
    plan.top_folders[0].messages.push_back(std::move(message));
    auto image = build_store_image(plan);
    ASSERT_TRUE(image) << image.error().to_string();

    ReaderLimits limits = standard_reader_limits();
    limits.max_node_bytes = kStream + 65536;  // one attachment's values fit
    auto file = open_pst(std::span<const uint8_t>(*image), limits);
    ASSERT_TRUE(file) << file.error().to_string();
    // The store holds the stream once, so three copies of it would pass the
    // bound of one collection.
    ASSERT_LT(image->size(), 2 * kStream);
    ASSERT_LT(subnode_copy_limit(*file), 3 * kStream);

    const NodeEntry* node = nullptr;
    for (const NodeEntry& n : file->node_map)
        if ((n.nid & 0x1F) == nid::kTypeNormalMessage) node = &n;
    ASSERT_NE(node, nullptr);

    // The raw copy of the node (as merging carries it).
    auto raw = load_node_content(*file, node->nid);
    ASSERT_TRUE(raw) << raw.error().to_string();
    std::vector<const SubnodeSpec*> streams;
    streams_of_size(raw->subnodes, kStream, streams);
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(joined(streams[0]->data), content);
    EXPECT_TRUE(streams[0]->data.shares_chunks_with(streams[1]->data));
    EXPECT_TRUE(streams[0]->data.shares_chunks_with(streams[2]->data));

    // A changed copy changes alone.
    SubnodeSpec changed = *streams[1];
    changed.data[0][0] ^= 1;
    EXPECT_FALSE(changed.data.shares_chunks_with(streams[0]->data));
    EXPECT_EQ(joined(streams[0]->data), content);
    EXPECT_NE(joined(changed.data), content);

    // Re-encoding (as splitting does) reads the same message within its
    // bounds too.
    auto map = read_subnode_tree(*file, node->bid_sub);
    ASSERT_TRUE(map) << map.error().to_string();
    auto blocks = read_data_tree_blocks(*file, node->bid_data);
    ASSERT_TRUE(blocks) << blocks.error().to_string();
    const NamedIdRemap same = [](uint16_t id) -> WriterResult<uint16_t> { return id; };
    auto encoded = reencode_message(ReadContext(*file, limits), std::move(*blocks), *map, same);
    ASSERT_TRUE(encoded) << encoded.error().to_string();

    // The copy written out holds the stream once again.
    std::vector<OutputNode> nodes;
    for (const NodeEntry& n : file->node_map) {
        auto content_of = load_node_content(*file, n.nid);
        ASSERT_TRUE(content_of) << content_of.error().to_string();
        nodes.push_back(std::move(*content_of));
    }
    NodeListSource<NdbWriteError> source(std::move(nodes));
    auto copy = write_pst_file(source, static_cast<uint8_t>(file->header.crypt_method), InMemoryImage{});
    ASSERT_TRUE(copy) << copy.error().to_string();
    EXPECT_LT(copy->size(), 2 * kStream);
    auto reopened = open_pst(std::span<const uint8_t>(*copy), limits);
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    auto again = load_node_content(*reopened, node->nid);
    ASSERT_TRUE(again) << again.error().to_string();
    std::vector<const SubnodeSpec*> copied;
    streams_of_size(again->subnodes, kStream, copied);
    ASSERT_EQ(copied.size(), 3u);
    for (const SubnodeSpec* s : copied) EXPECT_EQ(joined(s->data), content);
}

}  // namespace
}  // namespace kelvane
