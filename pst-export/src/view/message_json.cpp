/*
 * Turns a message view into compact JSON text. message_json makes the writer and passes it to
 * write_message_json, which writes one object and gives the address, attachment and note members
 * to the writer; the smaller functions each write one such value as an object. Keys come out in
 * the order of the calls.
 */
#include "kelvane/pst-export/view/message_view.hpp"

namespace kelvane {

void write_address_json(const ViewAddress& address, JsonWriter& out) {
    out.begin_object();
    out.member_string("name", address.name);
    out.member_optional_string("email", address.email);
    out.end_object();
}

// Carries the size but not the data; index is the number extract_attachment takes to fetch the
// bytes.
void write_attachment_json(const ViewAttachment& attachment, JsonWriter& out) {
    out.begin_object();
    out.member_u64("index", attachment.index);
    out.member_string("filename", attachment.filename);
    out.member_optional_string("mime", attachment.mime);
    out.member_optional_string("content_id", attachment.content_id);
    out.member_u64("size", attachment.size);
    out.end_object();
}

void write_note_json(const ViewNote& note, JsonWriter& out) {
    out.begin_object();
    out.member_string("code", note.code);
    out.member_string("message", note.message);
    out.end_object();
}

void write_message_json(const MessageView& view, JsonWriter& out) {
    out.begin_object();
    out.member_u64("nid", view.nid);
    out.member_string("class", view.message_class);
    out.member_string("subject", view.subject);
    out.member("from", view.from);
    out.member("to", view.to);
    out.member("cc", view.cc);
    out.member("bcc", view.bcc);
    out.member("date", view.date);
    out.member_optional_u64("importance", view.importance);
    out.member_optional_string("body", view.body);
    // The HTML bytes are in the code page that html_charset names and need not be valid UTF-8, so
    // they go out as base64.
    out.member_optional_string("html_base64", view.html_base64);
    out.member_optional_string("html_charset", view.html_charset);
    out.member_bool("rtf_only", view.rtf_only);
    out.member("attachments", view.attachments);
    out.member("notes", view.notes);
    out.end_object();
}

std::string message_json(const MessageView& view) {
    JsonWriter out(JsonStyle::compact);
    write_message_json(view, out);
    return out.take();
}

}  // namespace kelvane
