// A PST message node and everything below it (recipient table, attachment
// nodes, attached messages) as a .msg model.
#include "kelvane/pst-export/msg/msg_model_builder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/catalog/property_types.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/ltp/heap.hpp"
#include "kelvane/pst-format/ltp/property_context.hpp"
#include "kelvane/pst-format/messaging/subject_marker.hpp"
#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-writer/logical/logical_node.hpp"

namespace kelvane {
namespace {

// A node's data blocks (none for BID 0) and subnode map (empty for BID 0).
struct NodeContent {
    std::vector<std::vector<uint8_t>> blocks;
    SubnodeMap subnodes;
};

// Fetches the subnode tree before the data blocks, so when both are unreadable the subnode error
// is the one returned.
FormatResult<NodeContent> read_node_content(const PstFile& file, BlockId bid_data, BlockId bid_sub) {
    NodeContent content;
    if (bid_sub != 0) {
        KV_TRY_ASSIGN(content.subnodes, read_subnode_tree(file, bid_sub));
    }
    if (bid_data != 0) {
        KV_TRY_ASSIGN(content.blocks, read_data_tree_blocks(file, bid_data));
    }
    return content;
}

// The recipient table's rows, each row's cells in column order without the
// row ID and row version columns and without absent cells.
WriterResult<std::vector<MsgRecipient>> convert_recipients(MsgModelConversion& c, const SubnodeEntry& table) {
    KV_TRY_ASSIGN(NodeContent content, read_node_content(c.ctx.file, table.bid_data, table.bid_sub));
    // The subnode map goes along with the blocks because a table may keep its rows or large cells
    // in subnodes instead of the heap.
    KV_TRY_ASSIGN(LogicalNodeRead read, read_logical_node_to_copy(c.ctx, std::move(content.blocks), content.subnodes));
    std::vector<MsgRecipient> recipients;
    const LogicalTable* rows = read.node.table();
    // A node that reads as something other than a table yields no recipients rather than an error,
    // unlike convert_msg_property_list, which fails on a node without properties.
    if (rows == nullptr) return recipients;
    recipients.reserve(rows->rows.size());
    for (const LogicalRow& row : rows->rows) {
        MsgRecipient recipient;
        // Bounded by both counts, so a row with fewer cells than the table has columns is not read
        // past its last cell.
        for (std::size_t col = 0; col < rows->columns.size() && col < row.cell_count(); ++col) {
            const uint32_t tag = rows->columns[col];
            const uint16_t id = property_tag_id(tag);
            if (id == kPidTagLtpRowId || id == kPidTagLtpRowVer) continue;
            const std::optional<std::span<const uint8_t>> cell = row.cell(col);
            if (!cell) continue;
            // Named tags in a row go through the same maps as the message's own properties, so a
            // source ID keeps one .msg ID across the whole model. The result is empty for
            // PT_OBJECT and for a named ID the source map lacks.
            KV_TRY_ASSIGN(std::optional<MsgProperty> prop, convert_msg_property(c, id, property_tag_type(tag), *cell));
            if (prop) recipient.properties.push_back(std::move(*prop));
        }
        // Added even when no cell survived, so recipients and table rows match one to one.
        recipients.push_back(std::move(recipient));
    }
    return recipients;
}

// The NID of the message an attachment holds: PidTagAttachMethod 5 and a
// PT_OBJECT PidTagAttachDataObject whose value is the NID itself or a heap
// item that starts with it. Anything else: no attached message.
std::optional<NodeId> attached_message_nid(const HeapOnNode& heap, const PropertyContext& pc) {
    const PropertyEntry* method = pc.find(kPidTagAttachMethod);
    // PidTagAttachDataBinary and PidTagAttachDataObject share one property ID; only the PT_OBJECT
    // type check further down tells them apart.
    const PropertyEntry* object = pc.find(kPidTagAttachDataBinary);
    if (method == nullptr || object == nullptr) return std::nullopt;
    if (method->prop_type != kPtLong || method->value != kAttachMethodEmbeddedMessage) return std::nullopt;
    if (object->prop_type != kPtObject) return std::nullopt;
    if (hnid_is_subnode(object->value)) return object->value;
    // A heap ID that does not resolve, or an item under 4 bytes, means no attached message rather
    // than a failed conversion.
    auto item = resolve_heap_id(heap, object->value);
    if (!item || item->size() < 4) return std::nullopt;
    return read_u32_le(*item, 0);
}

// The bytes a subject's prefix marker ([MS-OXCMSG] 2.2.1.46: U+0001 and the
// character giving the prefix's length) takes at the start of a stored
// PT_UNICODE or PT_STRING8 value; 0 without one.
size_t subject_marker_bytes(const MsgBytes& value, uint16_t type) {
    // Counts in UTF-16LE bytes. The value 01 00 05 00 52 00 starts with the marker and the length
    // unit 5, so n goes from 2 to 4 and the text begins at "R".
    if (type == kPtUnicode) {
        if (value.size() < 2 || value[0] != 0x01 || value[1] != 0x00) return 0;
        size_t n = 2;
        if (value.size() >= n + 2) {
            const uint16_t unit = static_cast<uint16_t>(value[n] | (value[n + 1] << 8));
            // A length character outside the basic plane is a surrogate pair and must go as a
            // whole, or half a character would lead the subject: 01 00 3D D8 00 DC has the high
            // unit 0xD83D, so n becomes 2 + 4 = 6.
            n += unit >= 0xD800 && unit <= 0xDBFF && value.size() >= n + 4 ? 4 : 2;
        }
        return std::min(n, value.size());
    }
    if (type == kPtString8) {
        return subject_marker_length(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
    }
    return 0;
}

// A .msg file keeps no prefix marker: its PidTagSubject is the subject the
// mail client shows, with the reply or forward prefix and without the marker
// a PST may put before it.
void drop_subject_marker(std::vector<MsgProperty>& properties) {
    for (MsgProperty& p : properties) {
        if (p.id != kPidTagSubject) continue;
        auto* value = std::get_if<MsgBytes>(&p.value);
        if (value == nullptr) continue;
        // A count of 0 erases nothing. Only the marker goes; prefix text such as "RE: " is part of
        // the value and stays.
        const size_t marker = subject_marker_bytes(*value, p.type);
        value->erase(value->begin(), value->begin() + static_cast<std::ptrdiff_t>(marker));
    }
}

// Converts the attachment's properties first and its attached message second. The recursion runs
// through convert_msg_object, which calls back here for each attachment of the nested message.
WriterResult<MsgAttachment> convert_attachment(MsgModelConversion& c, const SubnodeEntry& entry, uint32_t depth) {
    KV_TRY_ASSIGN(NodeContent content, read_node_content(c.ctx.file, entry.bid_data, entry.bid_sub));
    KV_TRY_ASSIGN(HeapOnNode heap, open_heap(std::move(content.blocks), c.ctx.file.geometry()));
    KV_TRY_ASSIGN(const PropertyContext pc, open_property_context(heap));
    // Has to come before release_blocks empties the heap that resolve_heap_id reads. It is also
    // the one place the link to the attached message is picked up, since convert_msg_property
    // drops PT_OBJECT values.
    const std::optional<NodeId> attached = attached_message_nid(heap, pc);
    MsgAttachment attachment;
    KV_TRY_ASSIGN(attachment.properties,
                  convert_msg_property_list(c, std::move(heap).release_blocks(), content.subnodes));
    if (attached) {
        // The NID is looked up among the attachment's own subnodes, not those of the message that
        // holds the attachment. A link without its subnode fails the whole conversion instead of
        // leaving an attachment without content.
        const SubnodeEntry* message = content.subnodes.find(*attached);
        if (message == nullptr)
            return std::unexpected(
                WriterError(FormatError::bad_value_reference(*attached, "attached message subnode missing")));
        KV_TRY_ASSIGN(MsgMessage embedded, convert_msg_object(c, message->bid_data, message->bid_sub, depth + 1));
        // Held by pointer because the types nest: a message holds attachments, and an attachment
        // may hold a message.
        attachment.embedded = std::make_unique<MsgMessage>(std::move(embedded));
    }
    return attachment;
}

}  // namespace

// Serves messages and attachments alike. Properties keep their stored order, and those
// convert_msg_property leaves out are skipped; a conversion error ends the list.
WriterResult<std::vector<MsgProperty>> convert_msg_property_list(MsgModelConversion& conversion,
                                                                 std::vector<std::vector<uint8_t>> blocks,
                                                                 const SubnodeMap& subnodes) {
    KV_TRY_ASSIGN(LogicalNodeRead read, read_logical_node_to_copy(conversion.ctx, std::move(blocks), subnodes));
    const LogicalNode::Properties* stored = read.node.properties();
    if (stored == nullptr) return std::unexpected(WriterError::copy("expected a property context"));
    std::vector<MsgProperty> properties;
    // One extra place for the support mask that may be appended.
    properties.reserve(stored->size() + 1);
    bool has_support_mask = false;
    for (const LogicalProperty& p : *stored) {
        KV_TRY_ASSIGN(std::optional<MsgProperty> converted,
                      convert_msg_property(conversion, p.prop_id, p.prop_type, p.value));
        if (!converted) continue;
        has_support_mask = has_support_mask || converted->id == kPidTagStoreSupportMask;
        properties.push_back(std::move(*converted));
    }
    // The mask tells readers that the strings are Unicode. A stored mask is kept with its own
    // value, so the property is added only when the list has none.
    if (!has_support_mask)
        properties.push_back(
            MsgProperty::make(kPidTagStoreSupportMask, kPtLong, u32_le_bytes(kStoreUnicodeOk), kMsgModelPropertyFlags));
    return properties;
}

// Recursive step for the top message (depth 0) and each attached one (parent's depth + 1). The
// depth is checked before anything is read, which bounds the recursion even if the nodes refer to
// each other in a circle; a message at exactly kMaxMsgAttachedDepth is still converted.
WriterResult<MsgMessage> convert_msg_object(MsgModelConversion& conversion, BlockId bid_data, BlockId bid_sub,
                                            uint32_t depth) {
    if (depth > kMaxMsgAttachedDepth)
        return std::unexpected(WriterError::copy(
            fmt::format("attached messages nested more than {} deep", kMaxMsgAttachedDepth)));
    KV_TRY_ASSIGN(NodeContent content, read_node_content(conversion.ctx.file, bid_data, bid_sub));
    MsgMessage message;
    // Only the blocks are moved out; the subnode map is still needed for the recipient table and
    // the attachments.
    KV_TRY_ASSIGN(message.properties, convert_msg_property_list(conversion, std::move(content.blocks), content.subnodes));
    drop_subject_marker(message.properties);
    if (const SubnodeEntry* table = content.subnodes.find(nid::kRecipientTableSubnode)) {
        KV_TRY_ASSIGN(message.recipients, convert_recipients(conversion, *table));
    }
    // Attachments come out in the map's iteration order. The depth is passed unchanged because
    // convert_attachment adds the 1.
    for (const SubnodeEntry& entry : content.subnodes) {
        if (nid::type_of(entry.nid) != nid::kTypeAttachment) continue;
        KV_TRY_ASSIGN(MsgAttachment attachment, convert_attachment(conversion, entry, depth));
        message.attachments.push_back(std::move(attachment));
    }
    return message;
}

// One MsgModelConversion spans the top message and everything nested in it, so named IDs are
// numbered once per model. The index may be null; lookups then go to the name map directly.
WriterResult<MsgModel> build_msg_model(const ReadContext& ctx, const NameToIdMap& names, NodeId message_nid,
                                       const NamedPropertyIndex* index) {
    const NodeEntry* node = find_node(ctx.file, message_nid);
    if (node == nullptr) return std::unexpected(WriterError(FormatError::node_not_found(message_nid, "message")));
    MsgModelConversion conversion(ctx, names, index);
    KV_TRY_ASSIGN(MsgMessage message, convert_msg_object(conversion, node->bid_data, node->bid_sub, 0));
    MsgModel model;
    model.message = std::move(message);
    // Taken only after the whole tree is converted, because recipients, attachments and nested
    // messages add to the same map. Only the top message receives it.
    model.message.named_properties = std::move(conversion.msg_names);
    model.dropped_named_values = conversion.dropped_named_values;
    return model;
}

}  // namespace kelvane
