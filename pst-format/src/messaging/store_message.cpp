#include "kelvane/pst-format/messaging/store_message.hpp"

#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/catalog/property_types.hpp"
#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/le/utf16.hpp"
#include "kelvane/pst-format/le/utf8.hpp"
#include "kelvane/pst-format/ltp/heap.hpp"
#include "kelvane/pst-format/messaging/property_getters.hpp"
#include "kelvane/pst-format/messaging/subject_marker.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {
namespace {

constexpr const char* kAttachmentLabel = "attachment";

}  // namespace

FormatResult<StoreMessage> StoreMessage::open(const PstFile& file, NodeId nid, const ReaderLimits& limits) {
    KV_TRY_ASSIGN(NodePropertyContext node, open_node_property_context(file, nid, node_label::kMessage));
    return StoreMessage(std::move(node), limits);
}

FormatResult<StoreMessage> StoreMessage::open_parts(const PstFile& file, NodeId nid, BlockId bid_data,
                                                    BlockId bid_sub, const ReaderLimits& limits) {
    auto parts = read_node_parts(file, bid_data, bid_sub);
    if (!parts) return std::unexpected(wrap_in_node(std::move(parts).error(), nid));
    auto heap = open_heap(std::move(parts->blocks), file.geometry());
    if (!heap) return std::unexpected(wrap_in_node(std::move(heap).error(), nid));
    KV_TRY_ASSIGN(NodePropertyContext node,
                  open_property_context_of(file, nid, std::move(*heap), std::move(parts->subnodes)));
    return StoreMessage(std::move(node), limits);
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
    if (stored_type(prop_id) != kPtBinary) return std::optional<std::vector<uint8_t>>{};
    return get_property_value(node_, prop_id, kPtBinary);
}

FormatResult<LogicalNode::Properties> StoreMessage::read_properties() const {
    KV_TRY_ASSIGN(LogicalNodeRead read, read_logical_heap(*node_.file, node_.heap, node_.subnodes, limits_));
    LogicalNode::Properties* properties = read.node.properties();
    internal_check(properties != nullptr, "a property context reads as a property list");
    return std::move(*properties);
}

FormatResult<std::string> StoreMessage::subject() const {
    PropertyViewScratch scratch;
    KV_TRY_ASSIGN(const auto raw, get_property_view(node_, kPidTagSubject, kPtUnicode, scratch));
    if (!raw) return std::string();
    return subject_without_marker(*raw);
}

FormatResult<std::optional<uint64_t>> StoreMessage::first_message_time() const {
    for (const uint16_t prop_id : {kPidTagMessageDeliveryTime, kPidTagClientSubmitTime, kPidTagCreationTime}) {
        KV_TRY_ASSIGN(const auto time, time_value(prop_id));
        if (time) return time;
    }
    return std::optional<uint64_t>{};
}

FormatResult<uint64_t> StoreMessage::message_size() const {
    KV_TRY_ASSIGN(const auto size, long_value(kPidTagMessageSize));
    if (size && static_cast<int32_t>(*size) > 0) return uint64_t{*size};
    return uint64_t{0};
}

FormatResult<std::optional<uint32_t>> StoreMessage::message_flags() const { return long_value(kPidTagMessageFlags); }

FormatResult<bool> StoreMessage::is_read() const {
    KV_TRY_ASSIGN(const auto flags, message_flags());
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
FormatResult<std::optional<std::vector<uint8_t>>> StoreMessage::html_body() const { return binary(kPidTagHtml); }
FormatResult<std::optional<std::vector<uint8_t>>> StoreMessage::rtf_compressed() const {
    return binary(kPidTagRtfCompressed);
}

FormatResult<std::optional<LogicalNodeRead>> StoreMessage::read_subnode(NodeId subnode_nid) const {
    const SubnodeEntry* entry = node_.subnodes.find(subnode_nid);
    if (!entry) return std::optional<LogicalNodeRead>{};
    KV_TRY_ASSIGN(NodeParts parts, read_node_parts(*node_.file, entry->bid_data, entry->bid_sub));
    KV_TRY_ASSIGN(LogicalNodeRead read, read_logical_node(*node_.file, std::move(parts.blocks), parts.subnodes, limits_));
    return std::optional<LogicalNodeRead>{std::move(read)};
}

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

std::vector<NodeId> StoreMessage::attachment_nids() const {
    std::vector<NodeId> out;
    for (const SubnodeEntry& e : node_.subnodes)
        if (nid::type_of(e.nid) == nid::kTypeAttachment) out.push_back(e.nid);
    return out;
}

FormatResult<StoreAttachment> StoreMessage::open_attachment(NodeId attachment_nid) const {
    const SubnodeEntry* entry = node_.subnodes.find(attachment_nid);
    if (!entry) return std::unexpected(FormatError::node_not_found(attachment_nid, kAttachmentLabel));
    KV_TRY_ASSIGN(NodeParts parts, read_node_parts(*node_.file, entry->bid_data, entry->bid_sub));
    KV_TRY_ASSIGN(LogicalNodeRead read, read_logical_node(*node_.file, std::move(parts.blocks), parts.subnodes, limits_));
    return StoreAttachment(*node_.file, attachment_nid, std::move(read), limits_);
}

const LogicalProperty* StoreAttachment::find(uint16_t prop_id) const {
    const LogicalNode::Properties* list = properties();
    return list ? first_property_with_id(*list, prop_id) : nullptr;
}

const LogicalProperty* StoreAttachment::find(uint16_t prop_id, uint16_t prop_type) const {
    const LogicalNode::Properties* list = properties();
    return list ? first_property_with_tag(*list, prop_id, prop_type) : nullptr;
}

std::optional<uint32_t> StoreAttachment::method() const {
    const LogicalProperty* p = find(kPidTagAttachMethod, kPtLong);
    if (!p || p->value.size() < 4) return std::nullopt;
    return read_u32_le(p->value, 0);
}

const LogicalProperty* StoreAttachment::data() const { return find(kPidTagAttachDataBinary, kPtBinary); }

FormatResult<std::optional<StoreMessage>> StoreAttachment::open_embedded_message() const {
    // PidTagAttachDataObject shares its ID with PidTagAttachDataBinary.
    const LogicalProperty* object = find(kPidTagAttachDataBinary, kPtObject);
    if (!object || object->value.size() < 4) return std::optional<StoreMessage>{};
    const NodeId nid = read_u32_le(object->value, 0);
    const SubnodeEntry* entry = read_.remaining.find(nid);
    if (!entry) return std::unexpected(FormatError::bad_value_reference(nid, "no such subnode"));
    KV_TRY_ASSIGN(StoreMessage message, StoreMessage::open_parts(*file_, nid, entry->bid_data, entry->bid_sub, limits_));
    return std::optional<StoreMessage>{std::move(message)};
}

}  // namespace kelvane
