#include "kelvane/pst-export/message/read_export_message.hpp"

#include <fmt/format.h>

#include <utility>

#include "kelvane/pst-export/lzfu/lzfu.hpp"
#include "kelvane/pst-export/message/export_address.hpp"
#include "kelvane/pst-export/message/export_properties.hpp"
#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/catalog/property_types.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/le/white_space.hpp"
#include "kelvane/pst-format/ltp/node_values.hpp"
#include "kelvane/pst-format/ltp/property_values.hpp"
#include "kelvane/pst-format/ltp/table_context.hpp"
#include "kelvane/pst-format/messaging/store_message.hpp"
#include "kelvane/pst-format/messaging/subject_marker.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-import/msg_conversion.hpp"
#include "message/export_values.hpp"

namespace kelvane {
namespace {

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
            return "an attached message (the EML and MBOX formats do not carry attached messages; the .msg format "
                   "does)";
        case kAttachOle:
            return "an OLE object";
        default:
            return "unknown attachment method";
    }
}

void convert_properties(PropertyValues& p, ExportMessage& out, const ReaderLimits& limits) {
    if (auto message_class = find_string_property(p, kPidTagMessageClass)) {
        out.message_class = std::move(*message_class);
    }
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
    std::optional<std::string> address = choose_internet_address(find_string_property(p, kPidTagSenderAddressType),
                                                                 find_string_property(p, kPidTagSenderEmailAddress),
                                                                 find_string_property(p, kPidTagSenderSmtpAddress));
    if (!address) {
        address = choose_internet_address(find_string_property(p, kPidTagSentRepresentingAddressType),
                                          find_string_property(p, kPidTagSentRepresentingEmailAddress),
                                          find_string_property(p, kPidTagSentRepresentingSmtpAddress));
    }
    // A plain address is kept as it is, and raises no note.
    std::optional<std::string> email =
        address && is_plain_address(*address) ? std::move(address) : validate_export_address(address, "sender", out.notes);
    if (sender_name || email) {
        if (!email) {
            out.notes.push_back(
                {kNoteNameOnly, "sender has no Internet address (Exchange only); exported with the name only"});
        }
        out.sender = ExportAddress{sender_name.value_or(std::string()), std::move(email)};
    }

    if (auto html = take_binary_property(p, kPidTagHtml)) {
        out.html =
            ExportHtmlBody{std::move(*html), find_long_property(p, kPidTagInternetCodepage).value_or(kCodepageUtf8)};
    }
    // Clients that keep the message as RTF (often HTML wrapped in RTF) may
    // store a plain body of only blanks and line ends beside it: that holds
    // no text, so the RTF body travels as well.
    const bool has_text = out.body && !trim_white_space(*out.body).empty();
    if (!has_text && !out.html) {
        const PropertyValues::Value* compressed = p.find(kPidTagRtfCompressed);
        if (compressed != nullptr && compressed->prop_type == kPtBinary) {
            if (auto rtf = decompress_lzfu(p.bytes(*compressed), limits.max_node_bytes)) {
                out.rtf = std::move(*rtf);
                out.notes.push_back({kNoteRtfOnly, fmt::format("the message has only an RTF body; exported as the "
                                                               "attachment {}",
                                                               kRtfBodyFileName)});
            }
        }
    }
}

// The first column with exactly `tag`, or the column count.
size_t first_column(std::span<const TableColumn> columns, uint32_t tag) {
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i].tag == tag) return i;
    return columns.size();
}

struct TextColumns {
    size_t unicode = 0;
    size_t string8 = 0;
};

TextColumns text_columns(std::span<const TableColumn> columns, uint16_t prop_id) {
    const uint32_t id = static_cast<uint32_t>(prop_id) << 16;
    return {first_column(columns, id | kPtUnicode), first_column(columns, id | kPtString8)};
}

// The columns a recipient row is read from.
struct RecipientColumns {
    explicit RecipientColumns(std::span<const TableColumn> columns)
        : type(columns.size()),
          name(text_columns(columns, kPidTagDisplayName)),
          address_type(text_columns(columns, kPidTagAddressType)),
          address(text_columns(columns, kPidTagEmailAddress)),
          smtp(text_columns(columns, kPidTagSmtpAddress)) {
        // The last column with the type's tag, as a scan that keeps the last match finds it.
        for (size_t i = 0; i < columns.size(); ++i)
            if (columns[i].tag == kTagRecipientType) type = i;
    }
    size_t type;
    TextColumns name, address_type, address, smtp;
};

// One row's cells (one per column) into a recipient of `out`.
void convert_recipient(const RecipientColumns& columns, std::span<const CellValue> cells, ExportMessage& out) {
    auto text = [&](const TextColumns& c) { return table_string_cell(cells, c.unicode, c.string8); };
    uint32_t type = 1;
    if (columns.type < cells.size()) {
        if (const CellValue& cell = cells[columns.type]; cell && cell->size() >= 4) type = load_u32_le(cell->data());
    }
    std::string name = text(columns.name).value_or(std::string());
    std::optional<std::string> address =
        choose_internet_address(text(columns.address_type), text(columns.address), text(columns.smtp));
    // A plain address has no white space to trim and raises no note: it is
    // kept as it is, without the label the notes would need.
    std::optional<std::string> email = address && is_plain_address(*address)
                                           ? std::move(address)
                                           : validate_export_address(address, fmt::format("recipient {}", name), out.notes);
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

ContentStatus read_recipients(const StoreMessage& message, ExportMessage& out) {
    // Each row converted once its cells are read; a failure later on fails
    // the message, and what was converted is dropped with it.
    std::optional<RecipientColumns> recipient_columns;
    return message.visit_recipient_rows([&](std::span<const TableColumn> columns, std::span<const CellValue> cells) {
        if (!recipient_columns) recipient_columns.emplace(columns);
        convert_recipient(*recipient_columns, cells, out);
    });
}

// One attachment object converted as the message's list holds it, the
// attachment `position` of that list (the fallback name counts from it);
// nothing when it is passed over: a table, or an attachment not stored by
// value (with its note in `notes`).
ContentResult<std::optional<ExportAttachment>> convert_attachment(const ReadContext& ctx, const SubnodeEntry& entry,
                                                                  size_t position, std::vector<ExportNote>& notes) {
    // A table is passed over.
    KV_TRY_ASSIGN(std::optional<WholeAttachment> whole, WholeAttachment::read(ctx, entry));
    if (!whole) return std::optional<ExportAttachment>{};
    PropertyValues& a = whole->values();

    // A name of only white space names no file (and would not travel:
    // mail readers trim it away and make up a name of their own).
    const auto name = [&](uint16_t id) {
        std::optional<std::string> text = find_string_property(a, id);
        if (text && trim_white_space(*text).empty()) text.reset();
        return text;
    };
    std::optional<std::string> filename = name(kPidTagAttachLongFilename);
    if (!filename) filename = name(kPidTagAttachFilename);
    if (!filename) filename = name(kPidTagDisplayName);
    if (!filename) filename = fmt::format("attachment-{}", position + 1);

    std::optional<ExportAttachment> attachment;
    const std::optional<uint32_t> method = find_long_property(a, kPidTagAttachMethod);
    if (method && *method != kAttachMethodByValue) {
        notes.push_back({kNoteAttachmentLeftOut, fmt::format("attachment {} not exported: {}", *filename,
                                                             attach_method_reason(static_cast<int32_t>(*method)))});
    } else {
        attachment.emplace();
        attachment->filename = std::move(*filename);
        attachment->mime = find_string_property(a, kPidTagAttachMimeTag);
        attachment->content_id = find_string_property(a, kPidTagAttachContentId);
        attachment->data = take_binary_property(a, kPidTagAttachDataBinary).value_or(std::vector<uint8_t>());
    }
    std::move(*whole).keep_blocks();
    return attachment;
}

ContentStatus read_attachments(const StoreMessage& message, ExportMessage& out,
                               std::vector<SubnodeEntry>* attachment_nodes) {
    for (const SubnodeEntry& entry : message.subnodes()) {
        if (nid::type_of(entry.nid) != nid::kTypeAttachment) continue;
        KV_TRY_ASSIGN(std::optional<ExportAttachment> attachment,
                      convert_attachment(ReadContext(message.file(), message.limits()), entry, out.attachments.size(),
                                         out.notes));
        if (!attachment) continue;
        out.attachments.push_back(std::move(*attachment));
        if (attachment_nodes != nullptr) attachment_nodes->push_back(entry);
    }
    return {};
}

}  // namespace

ContentResult<ExportMessage> read_export_message(const ReadContext& ctx, uint32_t nid,
                                                 std::vector<SubnodeEntry>* attachment_nodes,
                                                 const std::function<void(const StoreMessage&)>& opened) {
    // A table, once read whole, fails the message.
    KV_TRY_ASSIGN(std::optional<StoreMessage> message, StoreMessage::read_whole(ctx, nid));
    if (!message) {
        return std::unexpected(ContentError::refused(fmt::format("message 0x{:X} is not a property context", nid)));
    }
    if (opened) opened(*message);
    ExportMessage out;
    {
        KV_TRY_ASSIGN(PropertyValues properties, message->read_values());
        convert_properties(properties, out, ctx.limits);
    }
    KV_TRY(read_recipients(*message, out));
    if (attachment_nodes != nullptr) attachment_nodes->clear();
    KV_TRY(read_attachments(*message, out, attachment_nodes));
    std::move(*message).keep_blocks();
    return out;
}

ContentResult<ExportAttachment> read_export_attachment(const ReadContext& ctx, const SubnodeEntry& attachment,
                                                       size_t position) {
    std::vector<ExportNote> notes;
    KV_TRY_ASSIGN(std::optional<ExportAttachment> converted, convert_attachment(ctx, attachment, position, notes));
    if (!converted) {
        return std::unexpected(ContentError::refused(
            fmt::format("attachment 0x{:X} is not an attachment stored by value", attachment.nid)));
    }
    return std::move(*converted);
}

}  // namespace kelvane
