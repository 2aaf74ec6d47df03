#pragma once
// The op "message" and the attachment bytes behind kv_attachment: one message
// read through the export conversion and shown whole (class, subject,
// addresses, date, importance, bodies, attachment list, notes). Every
// "message" reads and converts the message again; what stays in the OpenFile
// is where the attachments of the message read last are (attachment_objects),
// so that a host fetching every attachment of a message reads each one once,
// not the whole message for each.
//
// Every text shown comes from the file as stored and is untrusted.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kelvane/pst-export/message/export_message.hpp"
#include "kelvane/pst-export/view/open_file.hpp"
#include "kelvane/pst-export/view/view_error.hpp"
#include "kelvane/pst-reader/report/json_writer.hpp"

namespace kelvane {

struct ViewAddress {
    std::string name;
    std::optional<std::string> email;

    friend bool operator==(const ViewAddress&, const ViewAddress&) = default;
};

struct ViewAttachment {
    uint64_t index = 0;
    std::string filename;
    std::optional<std::string> mime;
    std::optional<std::string> content_id;
    uint64_t size = 0;

    friend bool operator==(const ViewAttachment&, const ViewAttachment&) = default;
};

struct ViewNote {
    std::string code;
    std::string message;

    friend bool operator==(const ViewNote&, const ViewNote&) = default;
};

struct MessageView {
    uint32_t nid = 0;
    std::string message_class;
    std::string subject;
    std::optional<ViewAddress> from;
    std::vector<ViewAddress> to, cc, bcc;
    std::optional<int64_t> date;          // Unix seconds
    std::optional<uint32_t> importance;
    std::optional<std::string> body;
    std::optional<std::string> html_base64;
    std::optional<std::string> html_charset;
    bool rtf_only = false;
    std::vector<ViewAttachment> attachments;  // an RTF-only body last, as "message.rtf"
    std::vector<ViewNote> notes;

    friend bool operator==(const MessageView&, const MessageView&) = default;
};

// The attachment's file name and bytes.
struct ExtractedAttachment {
    std::string file_name;
    std::vector<uint8_t> bytes;
};

// The message `nid` converted, its attachment objects kept as the file's
// attachment_objects. A NID that is no normal message (type 4) of the node
// map is NoMessage; a conversion failure is Unreadable with the conversion
// error's text.
[[nodiscard]] std::expected<ExportMessage, ViewError> read_view_message(OpenFile& file, uint32_t nid);

[[nodiscard]] std::expected<MessageView, ViewError> view_message(OpenFile& file, uint32_t nid);

// The view of a converted message (consumed: the record's texts move over).
[[nodiscard]] MessageView make_message_view(uint32_t nid, ExportMessage message);

// Attachment `index` of the message's list; one past the regular ones is
// the RTF-only body as "message.rtf". Any other index is NoAttachment. A
// regular attachment of the message whose list was read last is read alone,
// from its own object; otherwise the message is read whole (and its list
// kept), as "message" reads it.
[[nodiscard]] std::expected<ExtractedAttachment, ViewError> extract_attachment(OpenFile& file, uint32_t nid,
                                                                               uint64_t index);

// {"nid","class","subject","from","to","cc","bcc","date","importance","body",
// "html_base64","html_charset","rtf_only","attachments","notes"}, in this order.
void write_message_json(const MessageView& view, JsonWriter& out);
// {"name","email"}.
void write_address_json(const ViewAddress& address, JsonWriter& out);
// {"index","filename","mime","content_id","size"}.
void write_attachment_json(const ViewAttachment& attachment, JsonWriter& out);
// {"code","message"}.
void write_note_json(const ViewNote& note, JsonWriter& out);
// The same writers as overloads of write_json, for lists and absent values.
inline void write_json(JsonWriter& out, const ViewAddress& address) { write_address_json(address, out); }
inline void write_json(JsonWriter& out, const ViewAttachment& attachment) { write_attachment_json(attachment, out); }
inline void write_json(JsonWriter& out, const ViewNote& note) { write_note_json(note, out); }

[[nodiscard]] std::string message_json(const MessageView& view);

}  // namespace kelvane
