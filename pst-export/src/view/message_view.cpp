/*
 * Reads one message into the form a viewer shows, and hands out the bytes of a single attachment.
 * read_view_message checks the nid, reads the message and records its attachment objects in the
 * OpenFile; make_message_view then moves the parts into a view that holds attachment sizes but no
 * data. extract_attachment uses the recorded objects when they belong to the asked message and
 * otherwise reads it whole. Both number the regular attachments first and the RTF body after them.
 */
#include "kelvane/pst-export/view/message_view.hpp"

#include "kelvane/pst-export/message/read_export_message.hpp"
#include "kelvane/pst-export/mime/base64.hpp"
#include "kelvane/pst-export/mime/charsets.hpp"
#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {
namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kFiletimeUnixEpochSeconds = 11'644'473'600;

ViewAddress view_address(ExportAddress address) { return ViewAddress{std::move(address.name), std::move(address.email)}; }

std::vector<ViewAddress> view_addresses(std::vector<ExportAddress> addresses) {
    std::vector<ViewAddress> out;
    out.reserve(addresses.size());
    for (ExportAddress& a : addresses) out.push_back(view_address(std::move(a)));
    return out;
}

}  // namespace

// Both checks come before the read, so a folder's nid or an unknown one is reported as no message,
// not as an unreadable one.
std::expected<ExportMessage, ViewError> read_view_message(OpenFile& file, uint32_t nid) {
    if (nid::type_of(nid) != nid::kTypeNormalMessage || find_node(file.store, nid) == nullptr) {
        return std::unexpected(ViewError::no_message(nid));
    }
    // Filled apart from the file's own record and stored only on success, so a failed read leaves
    // the record of the earlier message in place.
    OpenFile::AttachmentObjects objects{nid, {}};
    auto message = read_export_message(ReadContext(file.store, file.limits), nid, &objects.objects);
    if (!message) return std::unexpected(ViewError::unreadable(nid, message.error().to_string()));
    file.attachment_objects = std::move(objects);
    return std::move(*message);
}

MessageView make_message_view(uint32_t nid, ExportMessage message) {
    MessageView view;
    view.nid = nid;
    view.attachments.reserve(message.attachments.size() + (message.rtf ? 1 : 0));
    for (ExportAttachment& a : message.attachments) {
        // The list's size before the push is the new entry's index, starting at 0. The data's size
        // must be taken here, before the bytes are freed below.
        view.attachments.push_back(ViewAttachment{view.attachments.size(), std::move(a.filename), std::move(a.mime),
                                                  std::move(a.content_id), a.data.size()});
        // The swap gives the memory back at once, where clear() would keep the capacity until the
        // whole message goes.
        std::vector<uint8_t>().swap(a.data);
    }
    if (message.rtf) {
        // The RTF body takes the next index: after two attachments, 0 and 1, it is 2, and
        // extract_attachment answers 2 with the RTF bytes.
        view.attachments.push_back(
            ViewAttachment{view.attachments.size(), kRtfBodyFileName, "application/rtf", std::nullopt, message.rtf->size()});
    }
    view.message_class = std::move(message.message_class);
    view.subject = std::move(message.subject);
    if (message.sender) view.from = view_address(std::move(*message.sender));
    view.to = view_addresses(std::move(message.to));
    view.cc = view_addresses(std::move(message.cc));
    view.bcc = view_addresses(std::move(message.bcc));
    // Whole seconds, with the fraction dropped: 116'444'736'050'000'000 gives 11'644'473'605 and,
    // after the shift, 5.
    if (message.date) view.date = static_cast<int64_t>(*message.date / 10'000'000) - kFiletimeUnixEpochSeconds;
    view.importance = message.importance;
    view.body = std::move(message.body);
    if (message.html) {
        view.html_base64 = mime::encode_base64(message.html->bytes);
        // A code page without a known charset name is labelled utf-8; the bytes themselves are not
        // converted.
        view.html_charset = std::string(mime::charset_name_for_codepage(message.html->codepage).value_or("utf-8"));
    }
    view.rtf_only = message.rtf.has_value();
    view.notes.reserve(message.notes.size());
    for (ExportNote& n : message.notes) view.notes.push_back(ViewNote{std::move(n.code), std::move(n.message)});
    return view;
}

std::expected<MessageView, ViewError> view_message(OpenFile& file, uint32_t nid) {
    KV_TRY_ASSIGN(auto message, read_view_message(file, nid));
    return make_message_view(nid, std::move(message));
}

std::expected<ExtractedAttachment, ViewError> extract_attachment(OpenFile& file, uint32_t nid, uint64_t index) {
    // A regular attachment of the message whose list was read last: its own
    // object, and nothing else of the message, is read. Every other index
    // (the RTF body, or one past the list) reads the message whole.
    const std::optional<OpenFile::AttachmentObjects>& known = file.attachment_objects;
    if (known && known->message == nid && index < known->objects.size()) {
        auto attachment = read_export_attachment(ReadContext(file.store, file.limits), known->objects[index], index);
        if (!attachment) return std::unexpected(ViewError::unreadable(nid, attachment.error().to_string()));
        return ExtractedAttachment{std::move(attachment->filename), std::move(attachment->data)};
    }
    // This read also renews the recorded objects, so the next call for a regular attachment of the
    // same message takes the short way above.
    KV_TRY_ASSIGN(auto message, read_view_message(file, nid));
    std::vector<ExportAttachment>& attachments = message.attachments;
    if (index < attachments.size()) {
        return ExtractedAttachment{std::move(attachments[index].filename), std::move(attachments[index].data)};
    }
    if (message.rtf && index == attachments.size()) return ExtractedAttachment{kRtfBodyFileName, std::move(*message.rtf)};
    return std::unexpected(ViewError::no_attachment(nid, index));
}

}  // namespace kelvane
