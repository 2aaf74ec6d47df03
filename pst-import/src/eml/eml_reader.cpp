/*
 * Turns the raw bytes of one Internet message into a PlanMessage for the store builder, with notes
 * on whatever was lost or guessed on the way. read_eml_message refuses blank input and input
 * without a plausible header block; after that, problems only add notes and leave fields empty or
 * best-effort. The sender, recipients, dates and identifiers come from the root part's header,
 * while read_bodies and read_attachments walk the MIME parts and append to the same message and
 * notes. The parsed parts are views into the caller's bytes, so everything kept is copied into the
 * result. import_eml_bytes files that result under the folder and the imported list, or records
 * the refusal as a skipped input.
 */
#include "kelvane/pst-import/eml_reader.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

#include "kelvane/pst-format/le/ascii.hpp"
#include "kelvane/pst-format/le/utf16.hpp"
#include "kelvane/pst-format/le/utf8.hpp"
#include "kelvane/pst-format/le/white_space.hpp"
#include "kelvane/pst-import/mime/charsets.hpp"
#include "kelvane/pst-import/mime/message_headers.hpp"

namespace kelvane {
namespace {

using mime::MimeMessage;
using mime::MimePart;
using mime::PartKind;

// The names of which at least one must head a message.
constexpr std::array<std::string_view, 12> kKnownHeaders = {
    "To",         "Cc",          "Date",         "From",         "Sender",       "Subject",
    "Received",   "Message-ID",  "Return-Path",  "Content-Type", "Delivered-To", "MIME-Version"};

void note(std::vector<ImportNote>& notes, std::string_view code, std::string_view message) {
    notes.push_back(ImportNote{std::string(code), std::string(message)});
}

// True for zero bytes as well, so an empty file and one holding only line ends get the same
// refusal.
bool only_blank(std::string_view bytes) {
    for (const char c : bytes) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
    return true;
}

// The MIME parser accepts almost any bytes, so this decides whether they are a message at all. A
// single field name with a blank, control or non-ASCII byte rejects the whole block: prose such as
// "Hello world: x" fails on the blank in its name. At least one name must also be in
// kKnownHeaders, in any ASCII case.
bool has_message_header_block(const mime::HeaderBlock& header) {
    if (header.fields.empty()) return false;
    bool known = false;
    for (const mime::HeaderField& f : header.fields) {
        if (f.name.empty()) return false;
        for (const char c : f.name) {
            const auto b = static_cast<uint8_t>(c);
            if (b < 0x21 || b > 0x7E || c == ':') return false;
        }
        for (const std::string_view k : kKnownHeaders) known = known || ascii_iequals(f.name, k);
    }
    return known;
}

// The FILETIME of a parsed Date, or nothing when it is out of the accepted
// ranges or does not fit.
std::optional<uint64_t> sent_time_of(const mime::MimeDateTime& d) {
    // The zone is checked as written as well as in total, because +0099 and +0139 both come to 99
    // minutes and only the first is impossible. The day is held to 31 whatever the month.
    if (d.year < 1900 || d.year > 3000 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31 || d.hour > 23 ||
        d.minute > 59 || d.second > 59 || d.zone_hours_written > 23 || d.zone_minutes_written > 59 ||
        d.zone_minutes > 23 * 60 + 59 || d.zone_minutes < -(23 * 60 + 59)) {
        return std::nullopt;
    }
    // The written time is local, so the eastward offset is subtracted to reach UTC: 2 January 1970
    // 01:00 +0200 gives 86400 + 3600 - 7200 = 82800, which is 23:00 on 1 January.
    const int64_t seconds = mime::days_from_civil(d.year, d.month, d.day) * 86400 + d.hour * 3600 + d.minute * 60 +
                            d.second - int64_t{d.zone_minutes} * 60;
    return filetime_from_unix_seconds(seconds);
}

// A group counts through its first member, and groups without members are passed over. The pointer
// leads into `header` and is valid only while that list lives unchanged; null means no mailbox was
// found.
const mime::Mailbox* first_mailbox(const std::optional<std::vector<mime::AddressEntry>>& header) {
    if (!header) return nullptr;
    for (const mime::AddressEntry& e : *header) {
        if (const auto* m = std::get_if<mime::Mailbox>(&e)) return m;
        const auto& g = std::get<mime::AddressGroup>(e);
        if (!g.members.empty()) return &g.members.front();
    }
    return nullptr;
}

// The comparison is exact, which works because the part's type and subtype are already lower case.
// An absent or unlisted type gives ".bin".
std::string_view extension_for(const std::optional<std::string>& mime_type) {
    if (!mime_type) return ".bin";
    static constexpr std::pair<std::string_view, std::string_view> kExtensions[] = {
        {"image/png", ".png"},      {"image/gif", ".gif"},   {"image/jpeg", ".jpg"},
        {"text/html", ".html"},     {"text/plain", ".txt"},  {"text/calendar", ".ics"},
        {"application/pdf", ".pdf"}};
    for (const auto& [type, ext] : kExtensions) {
        if (*mime_type == type) return ext;
    }
    return ".bin";
}

// The parts that become attachments: the attachment list, and the media
// parts (image, audio, video) that the body lists hold but the attachment
// list does not (an image shown inside a multipart/mixed body). Document
// order.
std::vector<uint32_t> attachment_parts(const MimeMessage& msg) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < msg.parts.size(); ++i) {
        const MimePart& p = msg.parts[i];
        // read_bodies takes only text and HTML parts, so a part of kind `other` that sits in a
        // body list alone would be lost if it were not picked up here.
        const bool media_in_body = (p.in_text_body || p.in_html_body) && !p.in_attachments &&
                                   p.kind == PartKind::other;
        if (p.in_attachments || media_in_body) out.push_back(i);
    }
    return out;
}

// Plain text parts are joined in document order, whereas only the first HTML part is kept and
// later ones leave a note.
void read_bodies(const MimeMessage& msg, PlanMessage& m, std::vector<ImportNote>& notes) {
    bool have_text = false;
    // A part is taken by its own kind, whichever list holds it. A part that
    // the lists copied into the other one (the copy marker: its alternative
    // lacked the other kind) is still its own kind's body: otherwise a
    // multipart/alternative with a single part would lose its only body.
    for (const MimePart& p : msg.parts) {
        if (!(p.in_text_body || p.in_html_body)) continue;
        if (p.kind == PartKind::html) {
            if (m.html_body) {
                note(notes, kImportNoteSeveralHtmlBodies, "several HTML body parts; only the first is kept as the HTML body");
                continue;
            }
            const mime::PartText text = mime::decode_part_text(p);
            // The bytes stored are the decoded UTF-8 text, not the part's original charset.
            m.html_body = std::vector<uint8_t>(text.text.begin(), text.text.end());
            continue;
        }
        if (p.kind != PartKind::text) continue;
        // Kind `text` covers other text types too, such as text/calendar, which must not be mixed
        // into the plain body. A part without a valid Content-Type counts as text/plain and
        // passes.
        if (p.content_type && !(p.type == "text" && p.subtype == "plain")) continue;
        const mime::PartText text = mime::decode_part_text(p);
        // A flag is used instead of testing for an empty body, so an empty first part still gets
        // its separator: "" and "b" give "\r\nb".
        if (have_text) m.text_body += "\r\n";
        m.text_body += text.text;
        have_text = true;
        if (text.problem()) note(notes, kImportNoteDecodingProblems, "text body had decoding problems; best-effort text kept");
    }
}

void read_attachments(const MimeMessage& msg, PlanMessage& m, std::vector<ImportNote>& notes) {
    uint64_t n = 0;
    for (const uint32_t index : attachment_parts(msg)) {
        const MimePart& p = msg.parts[index];
        // Named attachments are counted too, so a generated number is the position among all
        // attachments: an unnamed one after a named one becomes "attachment-2".
        ++n;
        PlanAttachment a;
        // Left unset when the part has no valid Content-Type, even though its effective type is
        // then text/plain; a generated name therefore ends in ".bin".
        if (p.content_type) a.mime_type = p.mime_type();
        const std::optional<std::string> own_name = p.name();
        if (p.kind == PartKind::message) {
            note(notes, kImportNoteMessageAsFile, "attached message stored as an .eml file attachment, not as an embedded message");
            // attached_bytes is already transfer-decoded, so it must not go through
            // decode_part_body again.
            a.data.assign(p.attached_bytes.begin(), p.attached_bytes.end());
            if (own_name) {
                a.file_name = *own_name;
            } else if (p.attached_subject) {
                a.file_name = name_attached_eml(*p.attached_subject) + ".eml";
            } else {
                a.file_name = "message-" + std::to_string(n) + ".eml";
            }
        } else {
            const mime::DecodedBody body = mime::decode_part_body(p);
            a.data.assign(body.bytes.begin(), body.bytes.end());
            if (body.problem) note(notes, kImportNoteDecodingProblems, "attachment had decoding problems; best-effort bytes kept");
            if (own_name) {
                a.file_name = *own_name;
            } else {
                note(notes, kImportNoteFileNameGenerated, "attachment without a file name; a name was generated");
                a.file_name = "attachment-" + std::to_string(n) + std::string(extension_for(a.mime_type));
            }
        }
        if (p.content_id) a.content_id = strip_angle_brackets(*p.content_id);
        // The inline mark alone is not enough: without a Content-ID the part is kept as an
        // ordinary attachment.
        a.is_inline = p.content_id.has_value() && p.inline_mark;
        m.attachments.push_back(std::move(a));
    }
}

}  // namespace

std::string repeated_recipient_field_text(std::string_view field, uint32_t occurrences) {
    return fmt::format("{} header given {} times; the addresses of every occurrence kept", field, occurrences);
}

// The parser runs under the same kEmlMimeLimits, so the number named here is the limit that was
// applied.
std::string parts_left_out_text(uint64_t left_out) {
    return fmt::format("more than {0} MIME parts; the {1} parts after the first {0} were not imported",
                       kEmlMimeLimits.max_parts, left_out);
}

// Strips any run of either bracket from both ends and leaves inner ones alone: "<a@b>" gives
// "a@b", and "<>" gives an empty string.
std::string strip_angle_brackets(std::string_view id) {
    while (!id.empty() && (id.front() == '<' || id.front() == '>')) id.remove_prefix(1);
    while (!id.empty() && (id.back() == '<' || id.back() == '>')) id.remove_suffix(1);
    return std::string(id);
}

std::string_view eml_refusal_code(EmlRefusal refusal) {
    return refusal == EmlRefusal::empty_input ? kSkipEmptyInput : kSkipNoHeaderBlock;
}

std::string_view eml_refusal_text(EmlRefusal refusal) {
    return refusal == EmlRefusal::empty_input ? "empty input" : "no header block: not an RFC 5322 message";
}

std::expected<EmlMessage, EmlRefusal> read_eml_message(std::string_view bytes, std::optional<uint64_t> envelope_time) {
    // Tested before parsing, since blank input would otherwise be reported as lacking a header
    // block.
    if (only_blank(bytes)) return std::unexpected(EmlRefusal::empty_input);
    auto parsed = mime::parse_mime_message(bytes, kEmlMimeLimits);
    if (!parsed) return std::unexpected(EmlRefusal::no_header_block);
    const MimeMessage& msg = *parsed;
    const MimePart& root = msg.root();
    if (!has_message_header_block(root.header)) return std::unexpected(EmlRefusal::no_header_block);

    const mime::MessageHeaders h = mime::read_message_headers(root.header);
    EmlMessage out;
    PlanMessage& m = out.message;
    std::vector<ImportNote>& notes = out.notes;

    // A missing, unreadable or out-of-range date all end as an unset sent_time, so one test below
    // covers the three cases.
    if (h.date) m.sent_time = sent_time_of(*h.date);
    if (!m.sent_time) note(notes, kImportNoteNoDate, "missing or invalid Date header; times left unset");
    // The envelope time wins when the caller has one; otherwise delivery falls back to the sent
    // time, which may itself be unset.
    m.delivery_time = envelope_time ? envelope_time : m.sent_time;

    if (const mime::Mailbox* from = first_mailbox(h.from)) {
        // The address is set first because it stands in for a missing display name.
        m.sender_address = from->address.value_or("");
        m.sender_name = from->display_name.value_or(m.sender_address);
    } else {
        note(notes, kImportNoteNoSenderAddress, "no From address");
    }
    for (auto [header, type] : {std::pair{&h.to, uint8_t{1}}, std::pair{&h.cc, uint8_t{2}}, std::pair{&h.bcc, uint8_t{3}}}) {
        for (PlanRecipient& r : convert_eml_addresses(*header, type)) m.recipients.push_back(std::move(r));
    }
    for (auto [name, fields] : {std::pair{"To", h.to_fields}, std::pair{"Cc", h.cc_fields}, std::pair{"Bcc", h.bcc_fields}}) {
        if (fields > 1) note(notes, kNoteRepeatedRecipientField, repeated_recipient_field_text(name, fields));
    }

    read_bodies(msg, m, notes);
    read_attachments(msg, m, notes);
    if (msg.part_limit_reached) note(notes, kNotePartsLeftOut, parts_left_out_text(msg.parts_left_out));

    // The header offsets are relative to root.bytes. Starting at `begin` leaves out a leading
    // "From " envelope line, and `end` lies after the blank line when one closes the block.
    const std::string_view header_bytes = root.bytes.substr(root.header.begin, root.header.end - root.header.begin);
    bool replaced = false;
    m.transport_headers = mime::decode_utf8_replacing(header_bytes, &replaced);
    if (replaced) note(notes, kImportNoteHeaderNotUtf8, "header block is not valid UTF-8; invalid bytes replaced");

    m.read = true;
    // Without a Status field the message counts as read. With one, a capital R anywhere in it
    // decides: "RO" is read, "O" is unread.
    if (const mime::HeaderField* status = mime::find_last_field(root.header, "status")) {
        m.read = mime::decode_utf8_replacing(status->raw_value).find('R') != std::string::npos;
    }
    m.message_class = "IPM.Note";
    m.subject = h.subject.value_or("");
    // The parsed identifiers have lost their angle brackets, so they are put back here;
    // in_reply_to and references are joined without them.
    if (h.message_id && !h.message_id->empty()) m.internet_message_id = "<" + h.message_id->front() + ">";
    m.in_reply_to = join_with_spaces(h.in_reply_to);
    m.references = join_with_spaces(h.references);
    return out;
}

void import_eml_bytes(ImportDetails& lists, std::string_view bytes, std::optional<uint64_t> envelope_time,
                      const InputOrigin& origin, PlanFolder& folder, std::string_view folder_path) {
    auto read = read_eml_message(bytes, envelope_time);
    if (!read) {
        push_skipped_input(lists, origin.path, origin.index, eml_refusal_code(read.error()),
                           std::string(eml_refusal_text(read.error())));
        return;
    }
    // The entry copies the subject before the message is moved into the folder below; swapping the
    // two steps would read a moved-from message.
    lists.imported.push_back(
        ImportedEntry{origin, std::string(folder_path), read->message.subject, std::move(read->notes)});
    folder.messages.push_back(std::move(read->message));
}

// Groups are flattened into their members and the group name is dropped. Mailboxes without an
// address are left out, and a missing display name is replaced by the address.
std::vector<PlanRecipient> convert_eml_addresses(const std::optional<std::vector<mime::AddressEntry>>& header,
                                                 uint8_t recipient_type) {
    std::vector<PlanRecipient> out;
    if (!header) return out;
    auto add = [&](const mime::Mailbox& m) {
        if (!m.address) return;
        out.push_back(PlanRecipient{m.display_name.value_or(*m.address), *m.address, recipient_type});
    };
    for (const mime::AddressEntry& e : *header) {
        if (const auto* m = std::get_if<mime::Mailbox>(&e)) {
            add(*m);
        } else {
            for (const mime::Mailbox& member : std::get<mime::AddressGroup>(e).members) add(member);
        }
    }
    return out;
}

// An absent list and an empty one both give nothing, so a caller never gets an empty string from a
// header without identifiers.
std::optional<std::string> join_with_spaces(const std::optional<std::vector<std::string>>& ids) {
    if (!ids || ids->empty()) return std::nullopt;
    std::string out;
    for (const std::string& id : *ids) {
        if (!out.empty()) out.push_back(' ');
        out += id;
    }
    return out;
}

// Replaces control characters and the characters listed below with "_", and each ill-formed step
// with U+FFFD, so the result is well-formed UTF-8: "a/b:c" becomes "a_b_c".
std::string filter_import_name_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const Utf8Step step = decode_utf8_step(text, i);
        const int32_t c = step.scalar;
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '*' || c == '/' || c == ':' ||
                   c == '<' || c == '>' || c == '?' || c == '\\' || c == '|') {
            out.push_back('_');
        } else {
            out.append(text.substr(i, step.length));
        }
        i += step.length;
    }
    return out;
}

// Builds the base name, without extension, for an attached message: "Re: plan?" gives "Re_ plan_".
// `name` is a view into `filtered` throughout and is copied only on return.
std::string name_attached_eml(std::string_view subject) {
    const std::string filtered = filter_import_name_chars(subject);
    std::string_view name = trim_white_space(filtered);
    while (!name.empty() && name.front() == '.') name.remove_prefix(1);
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    // At most 120 characters (the text is well-formed UTF-8 here).
    size_t chars = 0;
    size_t cut = 0;
    // Advances by whole characters, so the cut never splits a multi-byte sequence; 120 characters
    // may take up to 480 bytes.
    while (cut < name.size() && chars < 120) {
        cut += decode_utf8_step(name, cut).length;
        ++chars;
    }
    name = name.substr(0, cut);
    // A subject that is empty or only dots leaves nothing, and the fallback keeps the caller from
    // making a bare ".eml".
    return name.empty() ? std::string("message") : std::string(name);
}

}  // namespace kelvane
