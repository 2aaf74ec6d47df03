/*
 * Gives access to a stored message, its recipients and its attachments. open and open_parts build
 * a StoreMessage whose accessors read properties and subnodes on demand, with failures while
 * opening tagged with the node ID. read_whole, visit_recipient_rows and WholeAttachment::read form
 * a second path for reading everything: they draw on reused block buffers and hand them back
 * through keep_node_blocks when finished. On that path, a heap of another kind is read or refused
 * by read_other_heap rather than parsed as a property context.
 */
#include "kelvane/pst-format/messaging/store_message.hpp"

#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/catalog/property_types.hpp"
#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/le/utf16.hpp"
#include "kelvane/pst-format/le/utf8.hpp"
#include "kelvane/pst-format/ltp/heap.hpp"
#include "kelvane/pst-format/ltp/subnode_data.hpp"
#include "kelvane/pst-format/messaging/property_getters.hpp"
#include "kelvane/pst-format/messaging/subject_marker.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {
namespace {

constexpr const char* kAttachmentLabel = "attachment";

// A heap that is not the property context a whole reader takes: read whole
// for its outcome when it holds a table (a failure, or content the caller
// passes over or refuses), refused when it holds neither kind. Its blocks are
// kept for the next read when it reads.
ContentStatus read_other_heap(const ReadContext& ctx, HeapOnNode heap, const SubnodeMap& subnodes) {
    if (!is_logical_heap_signature(heap.client_signature())) {
        return std::unexpected(refuse_heap_kind(heap.client_signature()));
    }
    // Must finish before the next line, which moves the blocks out of the heap. On failure the
    // function returns here and the blocks are not kept.
    KV_TRY(read_logical_heap(ctx, heap, subnodes));
    keep_node_blocks(std::move(heap).release_blocks());
    return {};
}

}  // namespace

// The limits are stored with the message, so later reads of its tables and subnodes obey the same
// bounds as the context it was opened with.
FormatResult<StoreMessage> StoreMessage::open(const ReadContext& ctx, NodeId nid) {
    KV_TRY_ASSIGN(NodePropertyContext node, open_node_property_context(ctx.file, nid, node_label::kMessage));
    return StoreMessage(std::move(node), ctx.limits);
}

// Opens a message from block IDs without looking nid up in the file's node list, as an embedded
// message needs, since its blocks are found through an attachment's subnodes. Here nid only
// identifies the node in the result and in errors.
FormatResult<StoreMessage> StoreMessage::open_parts(const ReadContext& ctx, NodeId nid, BlockId bid_data,
                                                    BlockId bid_sub) {
    auto parts = read_node_parts(ctx.file, bid_data, bid_sub);
    if (!parts) return std::unexpected(wrap_in_node(std::move(parts).error(), nid));
    auto heap = open_heap(std::move(parts->blocks), ctx.file.geometry());
    if (!heap) return std::unexpected(wrap_in_node(std::move(heap).error(), nid));
    // No wrapping is needed here, because open_property_context_of already tags its own errors.
    KV_TRY_ASSIGN(NodePropertyContext node,
                  open_property_context_of(ctx.file, nid, std::move(*heap), std::move(parts->subnodes)));
    return StoreMessage(std::move(node), ctx.limits);
}

std::optional<uint16_t> StoreMessage::stored_type(uint16_t prop_id) const {
    if (const PropertyEntry* entry = node_.properties.find(prop_id)) return entry->prop_type;
    return std::nullopt;
}

FormatResult<std::optional<std::vector<uint8_t>>> StoreMessage::value(uint16_t prop_id, uint16_t prop_type) const {
    return get_property_value(node_, prop_id, prop_type);
}

FormatResult<std::optional<uint32_t>> StoreMessage::long_value(uint16_t prop_id) const {
    return get_optional_long(node_, prop_id);
}

FormatResult<std::optional<uint64_t>> StoreMessage::time_value(uint16_t prop_id) const {
    return get_optional_time(node_, prop_id);
}

FormatResult<std::optional<std::string>> StoreMessage::text(uint16_t prop_id) const {
    return get_optional_text(node_, prop_id);
}

FormatResult<std::optional<std::vector<uint8_t>>> StoreMessage::binary(uint16_t prop_id) const {
    // Also covers absence, since an empty optional never equals kPtBinary. Another stored type
    // thus gives an empty result here, where value() would return an error.
    if (stored_type(prop_id) != kPtBinary) return std::optional<std::vector<uint8_t>>{};
    return get_property_value(node_, prop_id, kPtBinary);
}

// Reads the heap as a full property list on each call; nothing is cached in the message.
FormatResult<LogicalNode::Properties> StoreMessage::read_properties() const {
    KV_TRY_ASSIGN(LogicalNodeRead read, read_logical_heap(context(), node_.heap, node_.subnodes));
    LogicalNode::Properties* properties = read.node.properties();
    // node_ was opened as a property context, so any other kind of content here is an internal
    // fault, not a file error.
    internal_check(properties != nullptr, "a property context reads as a property list");
    return std::move(*properties);
}

// An absent subject gives an empty string, but one stored under a type other than PT_UNICODE is an
// error. The raw bytes are borrowed, and the marker is stripped into a new string before scratch
// goes away.
FormatResult<std::string> StoreMessage::subject() const {
    PropertyViewScratch scratch;
    KV_TRY_ASSIGN(const auto raw, get_property_view(node_, kPidTagSubject, kPtUnicode, scratch));
    if (!raw) return std::string();
    return subject_without_marker(*raw);
}

// Tries delivery, submit and creation time in that order. A stored zero counts as absent, so a
// message with delivery time 0 and a submit time yields the submit time. A read error ends the
// search instead of moving on to the next property.
FormatResult<std::optional<uint64_t>> StoreMessage::first_message_time() const {
    for (const uint16_t prop_id : {kPidTagMessageDeliveryTime, kPidTagClientSubmitTime, kPidTagCreationTime}) {
        KV_TRY_ASSIGN(const auto time, time_value(prop_id));
        if (time) return time;
    }
    return std::optional<uint64_t>{};
}

FormatResult<uint64_t> StoreMessage::message_size() const {
    KV_TRY_ASSIGN(const auto size, long_value(kPidTagMessageSize));
    // The size is a signed 32-bit value held in an unsigned one. 0xFFFFFFFF is -1 and gives 0, as
    // do a zero and an absent size.
    if (size && static_cast<int32_t>(*size) > 0) return uint64_t{*size};
    return uint64_t{0};
}

FormatResult<std::optional<uint32_t>> StoreMessage::message_flags() const { return long_value(kPidTagMessageFlags); }

FormatResult<bool> StoreMessage::is_read() const {
    KV_TRY_ASSIGN(const auto flags, message_flags());
    // A message without flags counts as unread.
    return flags && (*flags & kMsgFlagRead) != 0;
}

FormatResult<std::optional<std::string>> StoreMessage::sender_name() const { return text(kPidTagSenderName); }
FormatResult<std::optional<std::string>> StoreMessage::sender_address_type() const {
    return text(kPidTagSenderAddressType);
}
FormatResult<std::optional<std::string>> StoreMessage::sender_email_address() const {
    return text(kPidTagSenderEmailAddress);
}
FormatResult<std::optional<std::string>> StoreMessage::sender_smtp_address() const {
    return text(kPidTagSenderSmtpAddress);
}
FormatResult<std::optional<std::string>> StoreMessage::sent_representing_name() const {
    return text(kPidTagSentRepresentingName);
}
FormatResult<std::optional<std::string>> StoreMessage::body() const { return text(kPidTagBody); }
// An HTML body stored under a type other than PT_BINARY is reported as absent, as binary() does.
FormatResult<std::optional<std::vector<uint8_t>>> StoreMessage::html_body() const { return binary(kPidTagHtml); }
// Returns the stored bytes as they are; decompression is left to the caller.
FormatResult<std::optional<std::vector<uint8_t>>> StoreMessage::rtf_compressed() const {
    return binary(kPidTagRtfCompressed);
}

// A subnode that is not listed gives an empty optional, while one that is listed but cannot be
// read gives an error. The content may be of any logical kind, so callers have to check which one
// they got.
FormatResult<std::optional<LogicalNodeRead>> StoreMessage::read_subnode(NodeId subnode_nid) const {
    const SubnodeEntry* entry = node_.subnodes.find(subnode_nid);
    if (!entry) return std::optional<LogicalNodeRead>{};
    KV_TRY_ASSIGN(NodeParts parts, read_node_parts(*node_.file, entry->bid_data, entry->bid_sub));
    KV_TRY_ASSIGN(LogicalNodeRead read, read_logical_node(context(), std::move(parts.blocks), parts.subnodes));
    return std::optional<LogicalNodeRead>{std::move(read)};
}

// Separates three cases: no such subnode gives an empty optional, a subnode holding something else
// gives bad_node, and a table is moved out of the read result.
FormatResult<std::optional<LogicalTable>> StoreMessage::read_table_subnode(NodeId subnode_nid) const {
    KV_TRY_ASSIGN(auto read, read_subnode(subnode_nid));
    if (!read) return std::optional<LogicalTable>{};
    LogicalTable* table = read->node.table();
    if (!table) return std::unexpected(FormatError::bad_node(subnode_nid, "not a table context"));
    return std::optional<LogicalTable>{std::move(*table)};
}

FormatResult<std::optional<LogicalTable>> StoreMessage::recipient_table() const {
    return read_table_subnode(nid::kRecipientTableSubnode);
}

FormatResult<std::optional<LogicalTable>> StoreMessage::attachment_table() const {
    return read_table_subnode(nid::kAttachmentTableSubnode);
}

// Picks attachments by the type part of each subnode ID, in the map's order. The attachment table
// is not consulted, so the list does not depend on that table being present or readable.
std::vector<NodeId> StoreMessage::attachment_nids() const {
    std::vector<NodeId> out;
    for (const SubnodeEntry& e : node_.subnodes)
        if (nid::type_of(e.nid) == nid::kTypeAttachment) out.push_back(e.nid);
    return out;
}

// Unlike read_subnode, a missing ID is an error here, since the caller named a particular
// attachment. The whole read result goes into the StoreAttachment, including the subnodes that
// open_embedded_message searches later.
FormatResult<StoreAttachment> StoreMessage::open_attachment(NodeId attachment_nid) const {
    const SubnodeEntry* entry = node_.subnodes.find(attachment_nid);
    if (!entry) return std::unexpected(FormatError::node_not_found(attachment_nid, kAttachmentLabel));
    KV_TRY_ASSIGN(NodeParts parts, read_node_parts(*node_.file, entry->bid_data, entry->bid_sub));
    KV_TRY_ASSIGN(LogicalNodeRead read, read_logical_node(context(), std::move(parts.blocks), parts.subnodes));
    return StoreAttachment(context(), attachment_nid, std::move(read));
}

// Finds the node's blocks and leaves the rest to the overload below, which also serves callers
// that have already read the parts.
ContentResult<std::optional<StoreMessage>> StoreMessage::read_whole(const ReadContext& ctx, NodeId nid) {
    const NodeEntry* entry = find_node(ctx.file, nid);
    if (entry == nullptr) return std::unexpected(FormatError::node_not_found(nid, node_label::kMessage));
    KV_TRY_ASSIGN(NodeParts parts, read_node_parts_reusing(ctx.file, entry->bid_data, entry->bid_sub));
    return read_whole(ctx, nid, std::move(parts));
}

// An empty optional means the node was read without error but holds a table instead of a property
// context. An unknown heap kind is an error.
ContentResult<std::optional<StoreMessage>> StoreMessage::read_whole(const ReadContext& ctx, NodeId nid,
                                                                    NodeParts parts) {
    KV_TRY_ASSIGN(HeapOnNode heap, open_heap(std::move(parts.blocks), ctx.file.geometry()));
    // Decided from the signature before any parsing, so a table in this place is not reported as a
    // broken property context.
    if (heap.client_signature() != kHeapClientPropertyContext) {
        KV_TRY(read_other_heap(ctx, std::move(heap), parts.subnodes));
        return std::optional<StoreMessage>{};
    }
    // Parsed before the heap is moved into the NodePropertyContext below.
    KV_TRY_ASSIGN(PropertyContext properties, open_property_context(heap));
    return std::optional<StoreMessage>(StoreMessage(
        NodePropertyContext{std::move(heap), &ctx.file, std::move(parts.subnodes), std::move(properties), nid},
        ctx.limits));
}

FormatResult<PropertyValues> StoreMessage::read_values() const {
    return PropertyValues::read(node_.heap, node_.properties, context(), node_.subnodes);
}

// Reads the recipient table and passes its rows to visit one at a time. Without a recipient
// subnode it succeeds and visits nothing. If a row fails, the rows before it have already been
// visited, so a visitor must cope with a partial list.
ContentStatus StoreMessage::visit_recipient_rows(const TableRowVisitor& visit) const {
    const SubnodeEntry* entry = node_.subnodes.find(nid::kRecipientTableSubnode);
    if (entry == nullptr) return {};
    const PstFile& file = *node_.file;
    KV_TRY_ASSIGN(NodeParts parts, read_node_parts_reusing(file, entry->bid_data, entry->bid_sub));
    KV_TRY_ASSIGN(HeapOnNode heap, open_heap(std::move(parts.blocks), file.geometry()));
    // Content of another kind visits no rows; its own read decides between success and error.
    if (heap.client_signature() != kHeapClientTableContext) {
        return read_other_heap(context(), std::move(heap), parts.subnodes);
    }
    KV_TRY_ASSIGN(const TableContext table,
                  open_table_context(heap, limits_.max_table_rows, bind_subnode_block_reader(parts.subnodes, file)));

    // From here on, this local hides the context() member function used above. It is built over
    // heap and parts.subnodes, which must stay in place until the loop ends.
    NodeValueContext context(heap, bind_subnode_reader(parts.subnodes, file), limits_);
    const std::span<const TableColumn> columns = table.columns();
    // One buffer is refilled for each row, so a visitor must copy any cells it wants to keep
    // beyond its call.
    RowValues row;
    for (size_t r = 0; r < table.row_count(); ++r) {
        KV_TRY(read_row_values_into(context, table, table.row(r), row));
        visit(columns, row.cells);
    }
    // Released only after the last row, because row values are resolved through the heap. An early
    // error return skips this, and the blocks are not kept.
    keep_node_blocks(std::move(heap).release_blocks());
    return {};
}

// Callable only on an rvalue because it empties the heap: afterwards, properties stored there can
// no longer be read from this message.
void StoreMessage::keep_blocks() && { keep_node_blocks(std::move(node_.heap).release_blocks()); }

// Reads an attachment together with all its property values, making the same distinction as
// StoreMessage::read_whole: a table gives an empty optional and an unknown heap kind an error.
ContentResult<std::optional<WholeAttachment>> WholeAttachment::read(const ReadContext& ctx, const SubnodeEntry& entry) {
    KV_TRY_ASSIGN(NodeParts parts, read_node_parts_reusing(ctx.file, entry.bid_data, entry.bid_sub));
    KV_TRY_ASSIGN(HeapOnNode heap, open_heap(std::move(parts.blocks), ctx.file.geometry()));
    if (heap.client_signature() != kHeapClientPropertyContext) {
        KV_TRY(read_other_heap(ctx, std::move(heap), parts.subnodes));
        return std::optional<WholeAttachment>{};
    }
    KV_TRY_ASSIGN(const PropertyContext properties, open_property_context(heap));
    // The values are read while the heap and subnodes are still held here; both are moved into the
    // result on the next line.
    KV_TRY_ASSIGN(PropertyValues values, PropertyValues::read(heap, properties, ctx, parts.subnodes));
    return std::optional<WholeAttachment>(
        WholeAttachment(entry.nid, std::move(heap), std::move(parts.subnodes), std::move(values)));
}

void WholeAttachment::keep_blocks() && { keep_node_blocks(std::move(heap_).release_blocks()); }

// Matches on the ID alone, whatever the type. Null means either no such property or an attachment
// node that is not a property list.
const LogicalProperty* StoreAttachment::find(uint16_t prop_id) const {
    const LogicalNode::Properties* list = properties();
    return list ? first_property_with_id(*list, prop_id) : nullptr;
}

// Needed where one ID is used with two types, as with attachment data, which is either PT_BINARY
// or PT_OBJECT.
const LogicalProperty* StoreAttachment::find(uint16_t prop_id, uint16_t prop_type) const {
    const LogicalNode::Properties* list = properties();
    return list ? first_property_with_tag(*list, prop_id, prop_type) : nullptr;
}

std::optional<uint32_t> StoreAttachment::method() const {
    const LogicalProperty* p = find(kPidTagAttachMethod, kPtLong);
    // A value too short for 4 bytes is treated as absent, not as an error.
    if (!p || p->value.size() < 4) return std::nullopt;
    return read_u32_le(p->value, 0);
}

// Null for an attachment whose data is stored as PT_OBJECT, which is the case
// open_embedded_message handles.
const LogicalProperty* StoreAttachment::data() const { return find(kPidTagAttachDataBinary, kPtBinary); }

FormatResult<std::optional<StoreMessage>> StoreAttachment::open_embedded_message() const {
    // PidTagAttachDataObject shares its ID with PidTagAttachDataBinary.
    const LogicalProperty* object = find(kPidTagAttachDataBinary, kPtObject);
    // No object value, or one too short to hold a node ID, means there is no embedded message to
    // open.
    if (!object || object->value.size() < 4) return std::optional<StoreMessage>{};
    // The first 4 bytes of the object value give the ID of the subnode that holds the message. It
    // is looked up among this attachment's own subnodes, not those of the parent message, and an
    // ID that is not found there is an error.
    const NodeId nid = read_u32_le(object->value, 0);
    const SubnodeEntry* entry = read_.remaining.find(nid);
    if (!entry) return std::unexpected(FormatError::bad_value_reference(nid, "no such subnode"));
    KV_TRY_ASSIGN(StoreMessage message,
                  StoreMessage::open_parts(ReadContext(*file_, limits_), nid, entry->bid_data, entry->bid_sub));
    return std::optional<StoreMessage>{std::move(message)};
}

}  // namespace kelvane
