#include "kelvane/pst-export/message/read_export_message.hpp"

#include <fmt/format.h>

#include <utility>

#include "kelvane/pst-export/lzfu/lzfu.hpp"
#include "kelvane/pst-export/message/export_address.hpp"
#include "kelvane/pst-export/message/export_properties.hpp"
#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/messaging/node_access.hpp"
#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-import/msg_conversion.hpp"
#include "kelvane/pst-split/mailbox.hpp"
#include "kelvane/pst-writer/logical/logical_node.hpp"

namespace kelvane {
namespace {

using Properties = LogicalNode::Properties;

constexpr uint32_t kTagRecipientType = (static_cast<uint32_t>(kPidTagRecipientType) << 16) | kPtLong;
constexpr uint32_t kCodepageUtf8 = 65001;

// PidTagAttachMethod values besides by value ([MS-OXCMSG] 2.2.2.9).
constexpr int32_t kAttachByReference = 2, kAttachByRefResolve = 3, kAttachByRefOnly = 4, kAttachOle = 6;

// True for the classes whose fields Internet mail carries: IPM.Note and
// IPM.Post and their subclasses, in any ASCII case.
bool is_mail_class(std::string_view message_class) {
    if (message_class.size() < 8) return false;
    std::string head(message_class.substr(0, 8));
    for (char& c : head)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return head == "IPM.NOTE" || head == "IPM.POST";
}

const char* attach_method_reason(int32_t method) {
    switch (method) {
        case kAttachByReference:
        case kAttachByRefResolve:
        case kAttachByRefOnly:
            return "stored by reference (a link to a file elsewhere)";
        case static_cast<int32_t>(kAttachMethodEmbeddedMessage):
            return "an embedded message (not supported yet, R-22)";
        case kAttachOle:
            return "an OLE object";
        default:
            return "unknown attachment method";
    }
}

void convert_properties(Properties& p, ExportMessage& out, const ReaderLimits& limits) {
    if (auto message_class = find_string_property(p, kPidTagMessageClass)) out.message_class = std::move(*message_class);
    out.subject = strip_subject_marker(find_string_property(p, kPidTagSubject).value_or(std::string()));
    for (const uint16_t id : {kPidTagClientSubmitTime, kPidTagMessageDeliveryTime, kPidTagCreationTime}) {
        if (auto time = find_time_property(p, id)) {
            out.date = time;
            break;
        }
    }
    out.delivery_time = find_time_property(p, kPidTagMessageDeliveryTime);
    out.message_id = find_string_property(p, kPidTagInternetMessageId);
    out.in_reply_to = find_string_property(p, kPidTagInReplyToId);
    out.references = find_string_property(p, kPidTagInternetReferences);
    out.importance = find_long_property(p, kPidTagImportance);
    out.body = find_string_property(p, kPidTagBody);

    if (!is_mail_class(out.message_class)) {
        out.notes.push_back({kNoteNotAMailItem,
                             fmt::format("{} item exported as a plain message (its specific fields are not converted)",
                                         out.message_class)});
    }

    std::optional<std::string> sender_name = find_string_property(p, kPidTagSenderName);
    if (!sender_name) sender_name = find_string_property(p, kPidTagSentRepresentingName);
    std::optional<std::string> address =
        choose_internet_address(find_string_property(p, kPidTagSenderAddressType),
                                find_string_property(p, kPidTagSenderEmailAddress),
                                find_string_property(p, kPidTagSenderSmtpAddress));
    if (!address) {
        address = choose_internet_address(find_string_property(p, kPidTagSentRepresentingAddressType),
                                          find_string_property(p, kPidTagSentRepresentingEmailAddress),
                                          find_string_property(p, kPidTagSentRepresentingSmtpAddress));
    }
    std::optional<std::string> email = validate_export_address(address, "sender", out.notes);
    if (sender_name || email) {
        if (!email) {
            out.notes.push_back(
                {kNoteNameOnly, "sender has no Internet address (Exchange only); exported with the name only"});
        }
        out.sender = ExportAddress{sender_name.value_or(std::string()), std::move(email)};
    }

    if (auto html = take_binary_property(p, kPidTagHtml)) {
        out.html = ExportHtmlBody{std::move(*html), find_long_property(p, kPidTagInternetCodepage).value_or(kCodepageUtf8)};
    }
    if (!out.body && !out.html) {
        if (auto compressed = take_binary_property(p, kPidTagRtfCompressed)) {
            if (auto rtf = decompress_lzfu(*compressed, limits.max_node_bytes)) {
                out.rtf = std::move(*rtf);
                out.notes.push_back({kNoteRtfOnly, fmt::format("the message has only an RTF body; exported as the "
                                                               "attachment {}",
                                                               kRtfBodyFileName)});
            }
        }
    }
}

WriterResult<LogicalNode> read_subnode(const PstFile& file, const SubnodeEntry& entry, const ReaderLimits& limits) {
    return read_node_as_logical(file, entry.bid_data, entry.bid_sub, limits);
}

WriterStatus read_recipients(const PstFile& file, const SubnodeMap& subnodes, ExportMessage& out,
                             const ReaderLimits& limits) {
    const SubnodeEntry* entry = subnodes.find(nid::kRecipientTableSubnode);
    if (entry == nullptr) return {};
    auto node = read_subnode(file, *entry, limits);
    if (!node) return std::unexpected(std::move(node).error());
    const LogicalTable* table = node->table();
    if (table == nullptr) return {};

    size_t type_column = table->columns.size();
    for (size_t i = 0; i < table->columns.size(); ++i)
        if (table->columns[i] == kTagRecipientType) type_column = i;

    for (const LogicalRow& row : table->rows) {
        uint32_t type = 1;
        if (type_column < row.cell_count()) {
            if (auto cell = row.cell(type_column); cell && cell->size() >= 4) type = load_u32_le(cell->data());
        }
        std::string name = read_table_string_cell(table->columns, row, kPidTagDisplayName).value_or(std::string());
        const std::optional<std::string> address =
            choose_internet_address(read_table_string_cell(table->columns, row, kPidTagAddressType),
                                    read_table_string_cell(table->columns, row, kPidTagEmailAddress),
                                    read_table_string_cell(table->columns, row, kPidTagSmtpAddress));
        std::optional<std::string> email = validate_export_address(address, fmt::format("recipient {}", name), out.notes);
        if (!email) {
            out.notes.push_back({kNoteNameOnly, fmt::format("recipient {} has no Internet address (Exchange only); "
                                                            "exported with the name only",
                                                            name)});
        }
        ExportAddress recipient{std::move(name), std::move(email)};
        if (type == 2) {
            out.cc.push_back(std::move(recipient));
        } else if (type == 3) {
            out.bcc.push_back(std::move(recipient));
        } else {
            out.to.push_back(std::move(recipient));
        }
    }
    return {};
}

WriterStatus read_attachments(const PstFile& file, const SubnodeMap& subnodes, ExportMessage& out,
                              const ReaderLimits& limits) {
    for (const SubnodeEntry& entry : subnodes) {
        if (nid::type_of(entry.nid) != nid::kTypeAttachment) continue;
        auto node = read_subnode(file, entry, limits);
        if (!node) return std::unexpected(std::move(node).error());
        Properties* a = node->properties();
        if (a == nullptr) continue;

        std::optional<std::string> filename = find_string_property(*a, kPidTagAttachLongFilename);
        if (!filename) filename = find_string_property(*a, kPidTagAttachFilename);
        if (!filename) filename = find_string_property(*a, kPidTagDisplayName);
        if (!filename) filename = fmt::format("attachment-{}", out.attachments.size() + 1);

        const std::optional<uint32_t> method = find_long_property(*a, kPidTagAttachMethod);
        if (method && *method != kAttachMethodByValue) {
            out.notes.push_back({kNoteAttachmentLeftOut,
                                 fmt::format("attachment {} not exported: {}", *filename,
                                             attach_method_reason(static_cast<int32_t>(*method)))});
            continue;
        }
        ExportAttachment attachment;
        attachment.filename = std::move(*filename);
        attachment.mime = find_string_property(*a, kPidTagAttachMimeTag);
        attachment.content_id = find_string_property(*a, kPidTagAttachContentId);
        attachment.data = take_binary_property(*a, kPidTagAttachDataBinary).value_or(std::vector<uint8_t>());
        out.attachments.push_back(std::move(attachment));
    }
    return {};
}

}  // namespace

WriterResult<ExportMessage> read_export_message(const PstFile& file, uint32_t nid, const ReaderLimits& limits) {
    const NodeEntry* entry = find_node(file, nid);
    if (entry == nullptr) return std::unexpected(WriterError(FormatError::node_not_found(nid, node_label::kMessage)));
    const BlockId bid_sub = entry->bid_sub;

    // The node read as read_node_as_logical reads it, keeping its subnode
    // map for the recipient table and the attachments (the same map a second
    // read of the tree would give).
    std::vector<std::vector<uint8_t>> blocks;
    if (entry->bid_data != 0) {
        auto read = read_data_tree_blocks(file, entry->bid_data);
        if (!read) return std::unexpected(WriterError(std::move(read).error()));
        blocks = std::move(*read);
    }
    SubnodeMap subnodes;
    if (bid_sub != 0) {
        auto read = read_subnode_tree(file, bid_sub);
        if (!read) return std::unexpected(WriterError(std::move(read).error()));
        subnodes = std::move(*read);
    }

    ExportMessage out;
    {
        auto node = read_logical_node(file, std::move(blocks), subnodes, limits);
        if (!node) return std::unexpected(std::move(node).error());
        Properties* properties = node->node.properties();
        if (properties == nullptr) {
            return std::unexpected(WriterError::copy(fmt::format("message 0x{:X} is not a property context", nid)));
        }
        convert_properties(*properties, out, limits);
    }

    if (auto status = read_recipients(file, subnodes, out, limits); !status) return std::unexpected(std::move(status).error());
    if (auto status = read_attachments(file, subnodes, out, limits); !status) return std::unexpected(std::move(status).error());
    return out;
}

}  // namespace kelvane
