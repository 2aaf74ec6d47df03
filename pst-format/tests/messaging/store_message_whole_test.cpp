// A message read whole through the message model (StoreMessage::read_whole,
// read_values, visit_recipient_rows, WholeAttachment) against the same nodes
// read whole as logical nodes: the same values and rows, and the same first
// failure, unwrapped, for every damage; content that is no message refused.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/catalog/property_types.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/ltp/logical_node.hpp"
#include "kelvane/pst-format/messaging/store_message.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-format/result.hpp"
#include "written_nodes.hpp"

namespace kelvane {
namespace {

using Bytes = std::vector<uint8_t>;
using Cells = std::vector<std::optional<Bytes>>;

// Byte i is seed + 13 * i modulo 256, so seed 1 gives 1, 14, 27. Because 13 is odd, a run repeats
// only after 256 bytes, and the different seeds keep swapped or shifted values from comparing
// equal.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
}

// Neither a property nor a table context; the reader's error text quotes this byte.
constexpr uint8_t kForeignHeap = 0xB5;
constexpr NodeId kAttachment = 0x8025;
// Has the type bits of an attachment (0x8045 & 0x1F is 5), but build_store() puts a table under
// it.
constexpr NodeId kTableAttachment = 0x8045;

using testing::property_node;
using testing::subnode_of;
using testing::table_node;

// Values inline, in the heap and in subnodes.
std::vector<LogicalProperty> message_properties() {
    // Sizes matter here: 24, 4, 8, 6,000 and 0 bytes. The body is too large for a heap item and
    // goes to a subnode, which the kMissingValue case removes. Text lengths are written as 2 * n
    // to keep whole UTF-16 units.
    return {
        {pattern(2 * 12, 1), kPidTagSubject, kPtUnicode},
        {u32_le_bytes(7), kPidTagImportance, kPtLong},
        {pattern(8, 2), kPidTagClientSubmitTime, kPtSysTime},
        {pattern(6000, 3), kPidTagBody, kPtUnicode},
        {Bytes{}, kPidTagHtml, kPtBinary},
    };
}

// Two recipient rows, one with a cell kept in a subnode of the table.
EncodedNode recipient_table() {
    std::vector<LogicalRow> rows;
    // The address of 6,000 bytes is the cell that moves to a subnode of the table;
    // kBrokenRecipientCell depends on it being that large.
    rows.emplace_back(1, Cells{u32_le_bytes(1), pattern(2 * 4, 4), pattern(2 * 3000, 5)});
    rows.emplace_back(2, Cells{u32_le_bytes(2), std::nullopt, pattern(2 * 5, 6)});
    return table_node(
        {make_property_tag(kPidTagRecipientType, kPtLong), make_property_tag(kPidTagDisplayName, kPtUnicode),
         make_property_tag(kPidTagEmailAddress, kPtUnicode)},
        rows);
}

// A message of the given parts: `edit` changes its node (and its subnodes)
// before it is written.
struct MessageParts {
    // The default initialisers build a complete message with two recipients, so a case below
    // changes only the part it is about.
    EncodedNode node = property_node(message_properties());
    std::optional<EncodedNode> recipients = recipient_table();
    std::vector<std::pair<NodeId, EncodedNode>> attachments;
};

// Takes the parts by value and empties them: the encoded nodes are moved into the result, not
// copied.
OutputNode message_node(MessageParts parts, NodeId nid) {
    OutputNode node;
    node.data = std::move(parts.node.data);
    node.subnodes = std::move(parts.node.subnodes);
    if (parts.recipients) {
        node.subnodes.push_back(subnode_of(std::move(*parts.recipients), nid::kRecipientTableSubnode));
    }
    for (auto& [subnode, encoded] : parts.attachments) node.subnodes.push_back(subnode_of(std::move(encoded), subnode));
    // The node's own value subnodes come first and the table and attachments are appended after
    // them, so the list is out of NID order until sorted. In kWhole the body's 0x803F belongs
    // between the attachments 0x8025 and 0x8045.
    std::sort(node.subnodes.begin(), node.subnodes.end(),
              [](const SubnodeSpec& a, const SubnodeSpec& b) { return a.nid < b.nid; });
    node.nid = nid;
    node.parent_nid = nid::kIpmSubtree;
    return node;
}

// Returns a reference into node.subnodes so a case can damage the entry in place. It is valid only
// until that vector grows or is reordered.
SubnodeSpec& subnode(OutputNode& node, NodeId nid) {
    for (SubnodeSpec& s : node.subnodes)
        if (s.nid == nid) return s;
    throw std::invalid_argument("no such subnode");
}

// Unscoped and based on NodeId, so the names pass directly as NIDs. The type takes the low five
// bits, so the next message is 0x20 further on, and each value keeps type 4.
enum Message : NodeId {
    kWhole = 0x200024,
    kTable = 0x200044,
    kForeign = 0x200064,
    kRecipientsAsProperties = 0x200084,
    kRecipientsForeign = 0x2000A4,
    kMissingValue = 0x2000C4,
    kBrokenRecipientCell = 0x2000E4,
    kBrokenAttachment = 0x200104,
    kNoSubnodes = 0x200124,
};

PstFile build_store() {
    std::vector<OutputNode> nodes;
    {
        MessageParts parts;
        // The data of 5,000 bytes is too large for the heap, so this attachment has a subnode of
        // its own for the subnode map comparison.
        parts.attachments.emplace_back(kAttachment,
                                       property_node({{u32_le_bytes(1), kPidTagAttachMethod, kPtLong},
                                                      {pattern(5000, 7), kPidTagAttachDataBinary, kPtBinary},
                                                      {pattern(2 * 5, 8), kPidTagAttachFilename, kPtUnicode}}));
        parts.attachments.emplace_back(kTableAttachment,
                                       table_node({make_property_tag(kPidTagDisplayName, kPtUnicode)}, {}));
        nodes.push_back(message_node(std::move(parts), kWhole));
    }
    {
        std::vector<LogicalRow> rows;
        rows.emplace_back(1, Cells{u32_le_bytes(1)});
        rows.emplace_back(2, Cells{u32_le_bytes(2)});
        MessageParts parts;
        // The message node itself is a table of two rows. Two are needed so that a limit of one
        // row fails inside the table, before the content is refused as a message.
        parts.node = table_node({make_property_tag(kPidTagImportance, kPtLong)}, rows);
        nodes.push_back(message_node(std::move(parts), kTable));
    }
    {
        OutputNode node = message_node(MessageParts{}, kForeign);
        // The fourth byte of the heap header is its type. The signature before it stays valid, so
        // the heap is accepted and only its kind is refused.
        node.data[0][3] = kForeignHeap;
        nodes.push_back(std::move(node));
    }
    {
        MessageParts parts;
        // A property context under the recipient table's NID: it yields no rows, and neither way
        // of reading treats it as a failure.
        parts.recipients = property_node({{pattern(2 * 3, 9), kPidTagDisplayName, kPtUnicode}});
        nodes.push_back(message_node(std::move(parts), kRecipientsAsProperties));
    }
    {
        OutputNode node = message_node(MessageParts{}, kRecipientsForeign);
        subnode(node, nid::kRecipientTableSubnode).data[0][3] = kForeignHeap;
        nodes.push_back(std::move(node));
    }
    {
        // The body's subnode gone: a value the property context names.
        OutputNode node = message_node(MessageParts{}, kMissingValue);
        // Without attachments, the only subnodes besides the table are those holding values. The
        // node's data is untouched, so the property context still refers to what is erased here.
        std::erase_if(node.subnodes, [](const SubnodeSpec& s) { return s.nid != nid::kRecipientTableSubnode; });
        nodes.push_back(std::move(node));
    }
    {
        // The first row's cell kept in a subnode of the table gone.
        OutputNode node = message_node(MessageParts{}, kBrokenRecipientCell);
        // The table's heap keeps its reference to the long address, so the table opens and the
        // failure comes only when the first row's cell is read.
        subnode(node, nid::kRecipientTableSubnode).children.clear();
        nodes.push_back(std::move(node));
    }
    {
        MessageParts parts;
        OutputNode node = message_node(std::move(parts), kBrokenAttachment);
        // With every byte 0xEE the heap signature is wrong too, which is what the expected error
        // reports.
        node.subnodes.emplace_back(kAttachment, DataChunks{Bytes(64, 0xEE)});  // after the table, as NIDs go
        nodes.push_back(std::move(node));
    }
    {
        MessageParts parts;
        // Six bytes fit in the heap and the recipients are dropped, so this node has no subnodes
        // at all.
        parts.node = property_node({{pattern(2 * 3, 10), kPidTagSubject, kPtUnicode}});
        parts.recipients.reset();
        nodes.push_back(message_node(std::move(parts), kNoSubnodes));
    }
    return testing::open_written_nodes(std::move(nodes));
}

const PstFile& store() {
    static const PstFile file = build_store();
    return file;
}

// The node read whole as a logical node (the reference).
ContentResult<LogicalNodeRead> logical_read(const PstFile& file, BlockId bid_data, BlockId bid_sub,
                                            const ReaderLimits& limits) {
    // Returns the error at once if the blocks or the subnode tree cannot be read. The blocks are
    // then moved on into the content reader.
    KV_TRY_ASSIGN(NodeParts parts, read_node_parts(file, bid_data, bid_sub));
    return read_logical_content(ReadContext(file, limits), std::move(parts.blocks), parts.subnodes);
}

template <class R>
std::string text_of(const R& r) {
    // Code and text are both kept, because not every text carries its code: the PST-X008 message
    // does not, while PST-M001 then appears twice.
    return r ? std::string("ok") : std::string(r.error().code()) + " " + r.error().to_string();
}

// The message read whole through the model, every part of it: "ok",
// "table" (a message that is no property context), or the first failure.
std::string model_read(NodeId nid, const ReaderLimits& limits) {
    // The order of the steps is part of the test: message, values, recipient rows, then
    // attachments. With several damages the first one met decides the result, so reference_read
    // must go the same way.
    auto message = StoreMessage::read_whole(ReadContext(store(), limits), nid);
    if (!message) return text_of(message);
    if (!*message) return "table";
    if (auto values = (*message)->read_values(); !values) return text_of(values);
    // The rows are dropped; the visit is made only to reach a failure in one of them.
    if (auto rows = (*message)->visit_recipient_rows([](auto, auto) {}); !rows) return text_of(rows);
    for (const SubnodeEntry& e : (*message)->subnodes()) {
        // Passes over the recipient table, already read above, and the subnodes that only hold
        // values, such as 0x803F with type 0x1F.
        if (nid::type_of(e.nid) != nid::kTypeAttachment) continue;
        if (auto attachment = WholeAttachment::read(ReadContext(store(), limits), e); !attachment)
            return text_of(attachment);
    }
    return "ok";
}

// The same message read whole as logical nodes, in the same order.
std::string reference_read(NodeId nid, const ReaderLimits& limits) {
    const NodeEntry* entry = find_node(store(), nid);
    // logical_read starts from block IDs and cannot report a missing node, so the model's error is
    // built here by hand.
    if (entry == nullptr) return text_of(ContentStatus(std::unexpected(FormatError::node_not_found(nid, "message"))));
    auto node = logical_read(store(), entry->bid_data, entry->bid_sub, limits);
    if (!node) return text_of(node);
    if (!node->node.is_properties()) return "table";
    const SubnodeMap subnodes = read_subnode_tree(store(), entry->bid_sub).value_or(SubnodeMap{});
    for (const SubnodeEntry& e : subnodes) {
        // One loop covers both kinds. The table's NID is lower than the attachments', so its
        // failure comes first, as in model_read.
        if (e.nid != nid::kRecipientTableSubnode && nid::type_of(e.nid) != nid::kTypeAttachment) continue;
        if (auto read = logical_read(store(), e.bid_data, e.bid_sub, limits); !read) return text_of(read);
    }
    return "ok";
}

TEST(StoreMessageWhole, ValuesRowsAndAttachmentsAsTheLogicalNodesHoldThem) {
    const ReaderLimits limits = standard_reader_limits();
    auto message = StoreMessage::read_whole(ReadContext(store(), limits), kWhole);
    ASSERT_TRUE(message) << message.error().to_string();
    ASSERT_TRUE(message->has_value());
    const NodeEntry* entry = find_node(store(), kWhole);
    auto reference = logical_read(store(), entry->bid_data, entry->bid_sub, limits);
    ASSERT_TRUE(reference) << reference.error().to_string();

    auto values = (*message)->read_values();
    ASSERT_TRUE(values) << values.error().to_string();
    for (const LogicalProperty& p : *reference->node.properties()) {
        const PropertyValues::Value* v = values->find(p.prop_id);
        ASSERT_NE(v, nullptr) << p.prop_id;
        EXPECT_EQ(v->prop_type, p.prop_type);
        // A span has no equality operator, so its bytes are copied into a vector to compare them.
        const std::span<const uint8_t> bytes = values->bytes(*v);
        EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), p.value) << p.prop_id;
    }
    EXPECT_EQ(values->find(kPidTagSenderName), nullptr);
    // A value kept in a subnode is moved out, and then empty.
    const PropertyValues::Value* body = values->find(kPidTagBody);
    // Must follow the loop above, which still needs the body's bytes. The same Value pointer is
    // used again afterwards to show what is left behind.
    EXPECT_EQ(values->take(*body), pattern(6000, 3));
    EXPECT_TRUE(values->bytes(*body).empty());

    const SubnodeEntry* table_entry = (*message)->subnodes().find(nid::kRecipientTableSubnode);
    auto table = logical_read(store(), table_entry->bid_data, table_entry->bid_sub, limits);
    ASSERT_TRUE(table && table->node.is_table());
    std::vector<uint32_t> columns;
    std::vector<Cells> rows;
    // Copies a cell into bytes of its own and keeps an absent cell absent. Generic so that it
    // takes the visitor's cells as well as those of the reference table.
    const auto owned = [](const auto& cell) {
        return cell ? std::optional<Bytes>(Bytes(cell->begin(), cell->end())) : std::nullopt;
    };
    auto visited =
        (*message)->visit_recipient_rows([&](std::span<const TableColumn> cs, std::span<const CellValue> cells) {
            // The columns arrive with every row, so the list is started afresh each time;
            // otherwise two rows would leave six tags instead of three.
            columns.clear();
            for (const TableColumn& c : cs) columns.push_back(c.tag);
            Cells row;
            for (const CellValue& cell : cells) row.push_back(owned(cell));
            rows.push_back(std::move(row));
        });
    ASSERT_TRUE(visited) << visited.error().to_string();
    EXPECT_EQ(columns, table->node.table()->columns);
    ASSERT_EQ(rows.size(), table->node.table()->rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
        const LogicalRow& want = table->node.table()->rows[r];
        ASSERT_EQ(rows[r].size(), want.cell_count());
        for (size_t c = 0; c < rows[r].size(); ++c) EXPECT_EQ(rows[r][c], owned(want.cell(c)));
    }

    // The attachment whole, with its whole subnode map; a table passed over.
    const SubnodeEntry* attachment_entry = (*message)->subnodes().find(kAttachment);
    auto attachment = WholeAttachment::read(ReadContext(store(), limits), *attachment_entry);
    ASSERT_TRUE(attachment && attachment->has_value());
    EXPECT_EQ((*attachment)->nid(), kAttachment);
    EXPECT_EQ((*attachment)->subnodes(), read_subnode_tree(store(), attachment_entry->bid_sub).value());
    auto attachment_reference = logical_read(store(), attachment_entry->bid_data, attachment_entry->bid_sub, limits);
    for (const LogicalProperty& p : *attachment_reference->node.properties()) {
        const PropertyValues::Value* v = (*attachment)->values().find(p.prop_id);
        ASSERT_NE(v, nullptr);
        const std::span<const uint8_t> bytes = (*attachment)->values().bytes(*v);
        EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), p.value);
    }
    auto table_attachment =
        WholeAttachment::read(ReadContext(store(), limits), *(*message)->subnodes().find(kTableAttachment));
    ASSERT_TRUE(table_attachment);
    // A table under an attachment NID is a success holding nothing, which is why model_read still
    // answers "ok" for kWhole.
    EXPECT_FALSE(table_attachment->has_value());
}

TEST(StoreMessageWhole, FailsWhereTheWholeReadFailsWithItsError) {
    ReaderLimits standard = standard_reader_limits();
    ReaderLimits tight_values = standard;
    // 24 + 8 + 6,000 = 6,032: the four-byte importance is kept inline and not counted, and the
    // empty HTML adds nothing. The body alone would just fit, so the limit is seen to apply to the
    // sum.
    tight_values.max_node_bytes = 6000;  // the subject, the time and the body take 6,032
    ReaderLimits one_row = standard;
    one_row.max_table_rows = 1;
    struct Case {
        NodeId nid;
        // A reference, so the limits must outlive the cases; that is why they are named locals and
        // not temporaries.
        const ReaderLimits& limits;
        std::string result;
    };
    // The missing body and the missing recipient cell both name 0x803F, since the message and its
    // table number their subnodes separately.
    const std::vector<Case> cases = {
        {kWhole, standard, "ok"},
        {kNoSubnodes, standard, "ok"},
        {kRecipientsAsProperties, standard, "ok"},  // no rows, no failure
        {0x999, standard, "PST-M001 PST-M001: message node 0x999 not found"},
        {kTable, standard, "table"},
        {kTable, one_row, "PST-N011 PST-N011: more than 1 table rows"},  // read whole before it is refused
        {kForeign, standard, "PST-X008 cannot copy: heap type 0xB5, expected a property or table context"},
        {kRecipientsForeign, standard, "PST-X008 cannot copy: heap type 0xB5, expected a property or table context"},
        {kWhole, tight_values, "PST-N018 PST-N018: values of one node of 6032 bytes exceeds limit 6000"},
        {kWhole, one_row, "PST-N011 PST-N011: more than 1 table rows"},
        {kMissingValue, standard, "PST-L006 PST-L006: value reference 0x803F: no such subnode"},
        {kBrokenRecipientCell, standard, "PST-L006 PST-L006: value reference 0x803F: no such subnode"},
        {kBrokenAttachment, standard, "PST-L001 PST-L001: invalid heap: signature 0xEE, expected 0xEC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("0x{:X}", c.nid));
        const std::string reference = reference_read(c.nid, c.limits);
        // The reference is held to the written text first and the model to the reference after it,
        // so a failure shows which of the two changed.
        EXPECT_EQ(reference, c.result);
        EXPECT_EQ(model_read(c.nid, c.limits), reference);
    }
}

TEST(StoreMessageWhole, BlocksHandedBackAreReadInto) {
    const NodeEntry* entry = find_node(store(), kWhole);
    auto plain = read_node_parts(store(), entry->bid_data, entry->bid_sub);
    ASSERT_TRUE(plain);
    Bytes spare;
    // Enough capacity for the node's block without growing; a reallocation would change the
    // address compared at the end.
    spare.reserve(16 * 1024);
    // Taken before the moves: moving a vector hands over its buffer, so the address stays the same
    // all the way into the reader.
    const uint8_t* storage = spare.data();
    std::vector<Bytes> kept;
    kept.push_back(std::move(spare));
    // Has to come before the reusing read, which draws on the blocks kept here.
    keep_node_blocks(std::move(kept));
    auto reused = read_node_parts_reusing(store(), entry->bid_data, entry->bid_sub);
    ASSERT_TRUE(reused);
    // The reused buffer must give the same size and content as a fresh read.
    EXPECT_EQ(reused->blocks, plain->blocks);
    EXPECT_EQ(reused->subnodes, plain->subnodes);
    // With a single block there is no doubt which one received the spare buffer.
    ASSERT_EQ(reused->blocks.size(), 1u);
    EXPECT_EQ(reused->blocks[0].data(), storage);
}

}  // namespace
}  // namespace kelvane
