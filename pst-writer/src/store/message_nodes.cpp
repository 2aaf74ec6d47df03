#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-writer/store/message_nodes.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-writer/ltp/property_context_writer.hpp"
#include "kelvane/pst-writer/ltp/table_context_writer.hpp"
#include "kelvane/pst-writer/store/attachment_extension.hpp"
#include "kelvane/pst-writer/store/property_list.hpp"
#include "kelvane/pst-writer/store/template_columns.hpp"
#include "kelvane/pst-format/le/text_case.hpp"

namespace kelvane {
namespace {


std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += "; ";
        out += parts[i];
    }
    return out;
}

// Replaces the value of the PT_LONG property `id` (present once in the list).
void set_long(std::vector<LogicalProperty>& props, uint16_t id, uint32_t value) {
    for (auto& p : props) {
        if (p.prop_id == id && p.prop_type == kPtLong) {
            p.value = u32_le_bytes(value);
            return;
        }
    }
}

uint32_t capped_size(uint64_t size) { return static_cast<uint32_t>(std::min<uint64_t>(size, kMaxStoredSize)); }

}  // namespace

std::vector<std::string> join_recipient_names(std::span<const PlanRecipient> recipients, uint8_t recipient_type) {
    std::vector<std::string> names;
    for (const auto& r : recipients) {
        if (r.recipient_type == recipient_type) names.push_back(r.display_name);
    }
    return names;
}

[[nodiscard]] WriterResult<std::vector<LogicalRow>> build_recipient_rows(std::span<const PlanRecipient> recipients) {
    std::vector<LogicalRow> rows;
    rows.reserve(recipients.size());
    uint32_t k = 0;
    for (const auto& r : recipients) {
        ++k;
        // The address is upper-cased only when it is UTF-8; otherwise the
        // builder's refusal names the first bad text of the row in list order.
        const auto upper = to_upper_full(r.address);
        const std::string key = "SMTP:" + upper.value_or(std::string());
        PropertyListBuilder b;
        b.long_value(kPidTagRecipientType, r.recipient_type)
            .boolean(kPidTagResponsibility, false)
            .long_value(kPidTagObjectType, 6)
            .text(kPidTagDisplayName, r.display_name)
            .text(kPidTagAddressType, "SMTP")
            .text(kPidTagEmailAddress, r.address)
            .binary(kPidTagSearchKey, std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()))
            .long_value(kPidTagDisplayType, 0)
            .text(kPidTagAddressBookDisplayNamePrintable, r.display_name)
            .boolean(kPidTagSendRichInfo, false);
        KV_TRY_ASSIGN(auto props, std::move(b).take());
        if (!upper) {
            return std::unexpected(WriterError::invalid_input("property 0x3003: text is not valid UTF-8"));
        }
        rows.push_back(build_row_cells(recipient_table_columns(), k, k, props));
    }
    return rows;
}

[[nodiscard]] WriterResult<std::vector<LogicalProperty>> make_attachment_properties(const PlanAttachment& attachment) {
    PropertyListBuilder b;
    b.text(kPidTagDisplayName, attachment.file_name)
        .text(kPidTagAttachFilename, attachment.file_name)
        .text(kPidTagAttachLongFilename, attachment.file_name)
        .long_value(kPidTagAttachSize, 0)
        .long_value(kPidTagAttachMethod, kAttachMethodByValue)
        .long_value(kPidTagRenderingPosition, 0xFFFFFFFF)
        .binary(kPidTagAttachDataBinary, attachment.data);
    if (auto ext = attachment_extension(attachment.file_name)) b.text(kPidTagAttachExtension, *ext);
    if (attachment.mime_type) b.text(kPidTagAttachMimeTag, *attachment.mime_type);
    if (attachment.content_id) b.text(kPidTagAttachContentId, *attachment.content_id);
    if (attachment.is_inline) {
        b.long_value(kPidTagAttachFlags, 4);
        b.boolean(kPidTagAttachmentHidden, true);
    }
    KV_TRY_ASSIGN(auto props, std::move(b).take());
    uint64_t size = 0;
    for (const auto& p : props) size += p.value.size();
    set_long(props, kPidTagAttachSize, capped_size(size));
    return props;
}

[[nodiscard]] WriterResult<std::vector<LogicalProperty>> make_message_properties(const PlanMessage& message,
                                                                   const RecordKey& record_key, uint32_t nid) {
    std::vector<uint8_t> search_key(record_key.begin(), record_key.begin() + 12);
    const auto nid_bytes = u32_le_bytes(nid);
    search_key.insert(search_key.end(), nid_bytes.begin(), nid_bytes.end());

    const bool has_attachments = !message.attachments.empty();
    const uint32_t flags = (message.read ? kMsgFlagRead : 0) | (has_attachments ? kMsgFlagHasAttach : 0);

    PropertyListBuilder b;
    b.text(kPidTagMessageClass, message.message_class)
        .text(kPidTagSubject, message.subject)
        .text(kPidTagConversationTopic, message.subject)
        .long_value(kPidTagImportance, 1)
        .long_value(kPidTagSensitivity, 0)
        .text(kPidTagSentRepresentingName, message.sender_name)
        .text(kPidTagSentRepresentingAddressType, "SMTP")
        .text(kPidTagSentRepresentingEmailAddress, message.sender_address)
        .text(kPidTagSenderName, message.sender_name)
        .text(kPidTagSenderAddressType, "SMTP")
        .text(kPidTagSenderEmailAddress, message.sender_address)
        .text(kPidTagDisplayBcc, join(join_recipient_names(message.recipients, 3)))
        .text(kPidTagDisplayCc, join(join_recipient_names(message.recipients, 2)))
        .text(kPidTagDisplayTo, join(join_recipient_names(message.recipients, 1)))
        .long_value(kPidTagMessageFlags, flags)
        .long_value(kPidTagMessageSize, 0)
        .long_value(kPidTagMessageStatus, 0)
        .boolean(kPidTagHasAttachments, has_attachments)
        .binary(kPidTagSearchKey, std::move(search_key));

    if (!message.text_body.empty()) b.text(kPidTagNameidBucketBase, message.text_body);
    if (message.sent_time) b.systime(kPidTagClientSubmitTime, *message.sent_time);
    if (message.delivery_time) b.systime(kPidTagMessageDeliveryTime, *message.delivery_time);
    const uint64_t created = message.import_time     ? *message.import_time
                             : message.delivery_time ? *message.delivery_time
                             : message.sent_time     ? *message.sent_time
                                                     : 0;
    b.systime(kPidTagCreationTime, created).systime(kPidTagLastModificationTime, created);
    if (message.html_body) {
        b.binary(kPidTagHtml, *message.html_body).long_value(kPidTagInternetCodepage, 65001).long_value(kPidTagNativeBody, 3);
    } else if (!message.text_body.empty()) {
        b.long_value(kPidTagNativeBody, 1);
    }
    if (message.transport_headers) b.text(kPidTagTransportMessageHeaders, *message.transport_headers);
    if (message.internet_message_id) b.text(kPidTagInternetMessageId, *message.internet_message_id);
    if (message.in_reply_to) b.text(kPidTagInReplyToId, *message.in_reply_to);
    if (message.references) b.text(kPidTagInternetReferences, *message.references);
    return std::move(b).take();
}

[[nodiscard]] WriterResult<EncodedMessage> encode_message_node(const PlanMessage& message, const RecordKey& record_key,
                                                              uint32_t nid, uint32_t folder_nid) {
    KV_TRY_ASSIGN(auto props, make_message_properties(message, record_key, nid));

    std::vector<SubnodeSpec> subnodes;
    subnodes.reserve(message.attachments.size() + 2);

    // Recipient table, also when there is no recipient.
    {
        KV_TRY_ASSIGN(auto rows, build_recipient_rows(message.recipients));
        uint32_t counter = kFirstSubnodeIndex;
        KV_TRY_ASSIGN(auto table, write_table_context(recipient_table_columns(), rows, counter));
        subnodes.emplace_back(nid::kRecipientTableSubnode, std::move(table.data), std::move(table.subnodes));
    }

    // Attachment objects and their table rows.
    std::vector<LogicalRow> attachment_rows;
    attachment_rows.reserve(message.attachments.size());
    for (uint32_t i = 0; i < message.attachments.size(); ++i) {
        KV_TRY_ASSIGN(auto attach_props, make_attachment_properties(message.attachments[i]));
        uint32_t counter = kFirstSubnodeIndex;
        KV_TRY_ASSIGN(auto object, write_property_context(attach_props, counter));
        const uint32_t subnid = attachment_subnode_nid(i);
        subnodes.emplace_back(subnid, std::move(object.data), std::move(object.subnodes));
        attachment_rows.push_back(build_row_cells(attachment_table_columns(), subnid, i + 1, attach_props));
    }
    if (!attachment_rows.empty()) {
        uint32_t counter = kFirstSubnodeIndex;
        KV_TRY_ASSIGN(auto table, write_table_context(attachment_table_columns(), attachment_rows, counter));
        subnodes.emplace_back(nid::kAttachmentTableSubnode, std::move(table.data), std::move(table.subnodes));
    }

    // The size is that of a trial encoding with PidTagMessageSize 0: its own
    // heap blocks and new subnodes, plus the subnodes made above. Measuring
    // them apart gives the sum a trial over a copy of the subnode list would,
    // without copying attachment data.
    {
        uint32_t counter = first_new_subnode_index(subnodes);
        KV_TRY_ASSIGN(auto trial, write_property_context(props, counter));
        const uint64_t size = measure_encoded_size(trial.data, trial.subnodes) + measure_encoded_size({}, subnodes);
        set_long(props, kPidTagMessageSize, capped_size(size));
    }

    KV_TRY_ASSIGN(auto node, encode_property_node(nid, folder_nid, props, std::move(subnodes)));
    return EncodedMessage{std::move(node), std::move(props)};
}

LogicalRow build_contents_row(uint32_t message_nid, uint32_t row_version, std::span<const LogicalProperty> properties) {
    return build_row_cells(contents_table_columns(), message_nid, row_version, properties);
}

}  // namespace kelvane
