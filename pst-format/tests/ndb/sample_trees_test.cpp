// The real samples: every node's data tree and subnode tree, and every
// nested subnode's, read; the message nodes they hold agree with the
// independent reader's listing (pst-listing.txt): the same subjects, each
// with as many attachment subnodes as the listing has attachments. Reading
// every tree again, many times over, hands out the same entries and charges
// the file-wide budget no further.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/catalog/property_types.hpp"
#include "kelvane/pst-format/le/utf16.hpp"
#include "kelvane/pst-format/messaging/node_access.hpp"
#include "kelvane/pst-format/messaging/property_getters.hpp"
#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "pst_listing.hpp"
#include "samples.hpp"

namespace kelvane {
namespace {

// A message as the listing gives it: subject and attachment count.
using MessageLine = std::pair<std::string, uint64_t>;

struct Counts {
    uint64_t data_trees = 0, data_bytes = 0, subnode_trees = 0, subnodes = 0;
};

// Reads every data tree and subnode tree of the file, nested subnodes
// included; the first failure is reported through gtest.
Counts read_everything(const PstFile& f) {
    Counts c;
    auto data = [&](BlockId bid, const char* what, uint32_t nid) {
        if (bid == 0) return;
        auto bytes = read_data_tree_bytes(f, bid);
        ASSERT_TRUE(bytes) << what << " 0x" << std::hex << nid << ": " << bytes.error().to_string();
        auto blocks = read_data_tree_blocks(f, bid);
        ASSERT_TRUE(blocks) << blocks.error().to_string();
        uint64_t joined = 0;
        for (const auto& b : *blocks) joined += b.size();
        ASSERT_EQ(joined, bytes->size()) << what << " 0x" << std::hex << nid;
        ++c.data_trees;
        c.data_bytes += bytes->size();
    };
    std::function<void(BlockId, uint32_t, int)> subnodes = [&](BlockId bid, uint32_t nid, int depth) {
        if (bid == 0) return;
        ASSERT_LE(depth, 32);
        auto map = read_subnode_tree(f, bid);
        ASSERT_TRUE(map) << "node 0x" << std::hex << nid << ": " << map.error().to_string();
        ++c.subnode_trees;
        c.subnodes += map->size();
        for (const SubnodeEntry& e : *map) {
            data(e.bid_data, "subnode", e.nid);
            subnodes(e.bid_sub, e.nid, depth + 1);
        }
    };
    for (const NodeEntry& n : f.node_map) {
        data(n.bid_data, "node", n.nid);
        subnodes(n.bid_sub, n.nid, 1);
    }
    return c;
}

// Every message of the listing's file, sorted.
std::vector<MessageLine> listed_messages(const testing::ListedFile& file) {
    std::vector<MessageLine> out;
    std::function<void(const testing::ListedFolder&)> walk = [&](const testing::ListedFolder& folder) {
        for (const auto& m : folder.messages) out.emplace_back(m.subject, m.attachments);
        for (const auto& c : folder.children) walk(*c);
    };
    if (file.root) walk(*file.root);
    std::sort(out.begin(), out.end());
    return out;
}

// Every message node of the file with its subject (the two-character prefix
// marker dropped, as a reader shows it) and the number of attachment
// subnodes in its subnode tree, sorted.
std::vector<MessageLine> message_nodes(const PstFile& f) {
    std::vector<MessageLine> out;
    for (const NodeEntry& n : f.node_map) {
        if ((n.nid & 0x1F) != nid::kTypeNormalMessage) continue;
        auto node = open_node_property_context(f, n.nid, node_label::kMessage);
        EXPECT_TRUE(node) << node.error().to_string();
        if (!node) continue;
        auto value = get_property_value(*node, kPidTagSubject, kPtUnicode);
        EXPECT_TRUE(value) << value.error().to_string();
        std::string subject;
        if (value && *value) {
            std::span<const uint8_t> units(**value);
            if (units.size() >= 4 && units[0] == 0x01 && units[1] == 0x00) units = units.subspan(4);
            auto text = utf16le_to_utf8(units);
            EXPECT_TRUE(text) << "subject of message 0x" << std::hex << n.nid;
            if (text) subject = *text;
        }
        uint64_t attachments = 0;
        for (const SubnodeEntry& e : node->subnodes)
            if ((e.nid & 0x1F) == nid::kTypeAttachment) ++attachments;
        out.emplace_back(subject, attachments);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(SampleTrees, EveryNodeReadsAgainAndAgain) {
    KV_REQUIRE_SAMPLES();
    const auto listing = testing::read_pst_listing();
    for (const std::string& name : testing::unicode_pst_samples()) {
        SCOPED_TRACE(name);
        auto f = open_pst(testing::read_whole_file(testing::sample_pst(name)), standard_reader_limits());
        ASSERT_TRUE(f) << f.error().to_string();
        const auto listed = listing.find(name);
        ASSERT_NE(listed, listing.end()) << "not in pst-listing.txt";

        const Counts first = read_everything(*f);
        ASSERT_FALSE(HasFailure());
        const std::vector<MessageLine> expected = listed_messages(listed->second);
        ASSERT_EQ(expected.size(), listed->second.messages);  // the listing agrees with its own header
        EXPECT_EQ(message_nodes(*f), expected);

        const uint64_t charged = f->subnode_entries_read;
        // Enough passes to hand out several times the file-wide budget.
        const uint64_t passes = 3 * subnode_entry_budget(*f) / std::max<uint64_t>(first.subnodes, 1) + 1;
        for (uint64_t pass = 0; pass < passes && !HasFailure(); ++pass) {
            Counts again;
            std::function<void(BlockId)> walk = [&](BlockId bid) {
                auto map = read_subnode_tree(*f, bid);
                ASSERT_TRUE(map) << "pass " << pass << ": " << map.error().to_string();
                again.subnodes += map->size();
                for (const SubnodeEntry& e : *map)
                    if (e.bid_sub) walk(e.bid_sub);
            };
            for (const NodeEntry& n : f->node_map)
                if (n.bid_sub) walk(n.bid_sub);
            ASSERT_EQ(again.subnodes, first.subnodes);
        }
        EXPECT_EQ(f->subnode_entries_read, charged);
        EXPECT_TRUE(f->subnode_tree_failures.empty());
    }
}

}  // namespace
}  // namespace kelvane
