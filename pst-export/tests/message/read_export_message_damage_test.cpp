// Messages with damaged nodes read by the export reader and, as the
// reference, whole through the logical layer (the message node, its
// recipient table and every attachment object): the reader must fail exactly
// when the whole read fails, with the same error, also where the value that
// fails is one the conversion never looks at.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "built_messages.hpp"
#include "kelvane/pst-export/message/read_export_message.hpp"
#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-writer/logical/logical_node.hpp"

namespace kelvane {
namespace {

using namespace testing;

// The first error of reading the message's nodes whole, or none.
std::optional<std::string> whole_read_error(const PstFile& file, NodeId nid, const ReaderLimits& limits) {
    const NodeEntry* entry = find_node(file, nid);
    if (entry == nullptr) return "not found";
    auto node = read_node_as_logical(ReadContext(file, limits), entry->bid_data, entry->bid_sub);
    if (!node) return node.error().to_string();
    if (!node->properties()) return fmt::format("cannot copy: message 0x{:X} is not a property context", nid);
    if (entry->bid_sub == 0) return std::nullopt;
    auto subnodes = read_subnode_tree(file, entry->bid_sub);
    if (!subnodes) return WriterError(subnodes.error()).to_string();
    if (const SubnodeEntry* table = subnodes->find(nid::kRecipientTableSubnode)) {
        auto read = read_node_as_logical(ReadContext(file, limits), table->bid_data, table->bid_sub);
        if (!read) return read.error().to_string();
    }
    for (const SubnodeEntry& e : *subnodes) {
        if (nid::type_of(e.nid) != nid::kTypeAttachment) continue;
        auto read = read_node_as_logical(ReadContext(file, limits), e.bid_data, e.bid_sub);
        if (!read) return read.error().to_string();
    }
    return std::nullopt;
}

std::vector<uint8_t> filler(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

std::vector<LogicalProperty> sorted(std::vector<LogicalProperty> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.prop_id < b.prop_id; });
    return v;
}

BuiltMessage plain_message() {
    BuiltMessage m;
    m.properties = sorted({LogicalProperty{utf16("Damaged"), 0x0037, 0x001F},
                           LogicalProperty{utf16("Sender"), 0x0C1A, 0x001F},
                           LogicalProperty{utf16("sender@example.com"), 0x5D01, 0x001F}});
    m.recipient_columns = {0x0C150003, 0x3001001F, 0x39FE001F};
    m.recipient_rows = {{le32(1), utf16("Ann"), utf16("ann@example.com")}};
    return m;
}

// Drops the value subnodes of the message node (those the built message did
// not name itself).
void drop_value_subnodes(OutputNode& node, const BuiltMessage& m) {
    std::vector<NodeId> keep;
    for (const SubnodeSpec& s : built_subnodes(m)) keep.push_back(s.nid);
    std::erase_if(node.subnodes, [&](const SubnodeSpec& s) { return std::find(keep.begin(), keep.end(), s.nid) == keep.end(); });
}

OutputNode& node_of(std::vector<OutputNode>& nodes, NodeId nid) {
    for (OutputNode& n : nodes)
        if (n.nid == nid) return n;
    throw std::invalid_argument("no such node");
}

SubnodeSpec& subnode_of(OutputNode& node, NodeId nid) {
    for (SubnodeSpec& s : node.subnodes)
        if (s.nid == nid) return s;
    throw std::invalid_argument("no such subnode");
}

struct DamageCase {
    const char* what;
    BuiltMessage message;
    std::function<void(OutputNode&, const BuiltMessage&)> damage;  // after the message is built
    uint64_t max_node_bytes = 0;                                    // 0: the standard limit
    bool fails = true;
};

TEST(ReadExportMessage, DamagedNodesFailAsTheWholeReadFails) {
    std::vector<DamageCase> cases;
    {
        // A value kept in a subnode, under an ID the conversion never reads,
        // whose subnode is missing.
        DamageCase c{"unread value in a missing subnode", plain_message(), drop_value_subnodes};
        c.message.properties.push_back(binary_property(0x6001, filler(20000, 1)));
        c.message.properties = sorted(c.message.properties);
        cases.push_back(std::move(c));
    }
    {
        // The body itself in a missing subnode.
        DamageCase c{"body in a missing subnode", plain_message(), drop_value_subnodes};
        c.message.properties.push_back(LogicalProperty{utf16(std::string(9000, 'b')), 0x1000, 0x001F});
        c.message.properties = sorted(c.message.properties);
        cases.push_back(std::move(c));
    }
    {
        // The values of the node together above the node's byte budget.
        DamageCase c{"values above the node budget", plain_message(), nullptr, 30000};
        c.message.properties.push_back(binary_property(0x6001, filler(20000, 2)));
        c.message.properties.push_back(binary_property(0x6002, filler(20000, 3)));
        c.message.properties = sorted(c.message.properties);
        cases.push_back(std::move(c));
    }
    {
        // Within the budget: reads.
        DamageCase c{"values within the node budget", plain_message(), nullptr, 60000, false};
        c.message.properties.push_back(binary_property(0x6001, filler(20000, 2)));
        c.message.properties = sorted(c.message.properties);
        cases.push_back(std::move(c));
    }
    {
        // An attachment object whose data (in a subnode of its own) is missing.
        DamageCase c{"attachment data in a missing subnode", plain_message(),
                     [](OutputNode& node, const BuiltMessage&) { subnode_of(node, 0x8025).children.clear(); }};
        c.message.attachments.push_back(sorted({binary_property(0x3701, filler(30000, 4)),
                                                LogicalProperty{utf16("a.bin"), 0x3707, 0x001F}}));
        cases.push_back(std::move(c));
    }
    {
        // An attachment object whose unread value is in a missing subnode.
        DamageCase c{"attachment value never read in a missing subnode", plain_message(),
                     [](OutputNode& node, const BuiltMessage&) { subnode_of(node, 0x8025).children.clear(); }};
        c.message.attachments.push_back(sorted({binary_property(0x6100, filler(30000, 5)),
                                                LogicalProperty{le32(6), 0x3705, 0x0003}}));
        cases.push_back(std::move(c));
    }
    {
        // A recipient cell kept in a subnode that is missing.
        DamageCase c{"recipient cell in a missing subnode", plain_message(),
                     [](OutputNode& node, const BuiltMessage&) {
                         subnode_of(node, nid::kRecipientTableSubnode).children.clear();
                     }};
        c.message.recipient_rows.push_back({le32(2), utf16(std::string(6000, 'n')), utf16("bob@example.com")});
        cases.push_back(std::move(c));
    }
    {
        // A recipient table that is no heap.
        DamageCase c{"recipient table that is no heap", plain_message(),
                     [](OutputNode& node, const BuiltMessage&) {
                         subnode_of(node, nid::kRecipientTableSubnode) =
                             SubnodeSpec(nid::kRecipientTableSubnode, DataChunks{std::vector<uint8_t>(64, 0xEE)});
                     }};
        cases.push_back(std::move(c));
    }
    {
        // A recipient table stored as a property list, and an attachment
        // object stored as a table: both passed over.
        DamageCase c{"recipient properties and attachment table", plain_message(),
                     [](OutputNode& node, const BuiltMessage&) {
                         subnode_of(node, nid::kRecipientTableSubnode) = encoded_subnode(
                             nid::kRecipientTableSubnode, LogicalNode{std::vector<LogicalProperty>{
                                                              LogicalProperty{utf16("x"), 0x3001, 0x001F}}});
                         subnode_of(node, 0x8025) =
                             encoded_subnode(0x8025, LogicalNode{LogicalTable{{0x3001001F}, {}}});
                     },
                     0, false};
        c.message.attachments.push_back(sorted({LogicalProperty{utf16("a.txt"), 0x3707, 0x001F}}));
        cases.push_back(std::move(c));
    }

    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.what);
        const BuiltStore store = build_message_store(2, [&](std::vector<OutputNode>& nodes, const std::vector<NodeId>& nids) {
            replace_with_built(nodes, nids[0], c.message);
            if (c.damage) c.damage(node_of(nodes, nids[0]), c.message);
        });
        ReaderLimits limits = standard_reader_limits();
        if (c.max_node_bytes != 0) limits.max_node_bytes = c.max_node_bytes;
        auto pst = open_pst(PstSource(store.image), standard_reader_limits());
        ASSERT_TRUE(pst.has_value()) << pst.error().to_string();

        const std::optional<std::string> expected = whole_read_error(*pst, store.messages[0], limits);
        EXPECT_EQ(expected.has_value(), c.fails) << expected.value_or("reads");
        auto got = read_export_message(ReadContext(*pst, limits), store.messages[0]);
        if (expected) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().to_string(), *expected);
        } else {
            EXPECT_TRUE(got.has_value()) << got.error().to_string();
        }
        // The plain message beside it reads either way.
        EXPECT_TRUE(read_export_message(ReadContext(*pst, limits), store.messages[1]).has_value());
    }
}

}  // namespace
}  // namespace kelvane
