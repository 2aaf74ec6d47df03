/*
 * Writes a mail message with its bodies and attachments as one MIME text. write_mime_message
 * builds the content from the inside out: the text and HTML bodies first, then a "related" wrapper
 * for inline attachments, then a "mixed" wrapper for the others, each wrapper used only when it
 * has something to hold. Each step yields a MimePart whose headers end in CRLF without the blank
 * line, which the container or the final message adds. The headers of the outermost part are
 * written last among the message headers, directly before the body.
 */
#include "kelvane/pst-export/mime/mime_writer.hpp"

#include <array>

#include "kelvane/pst-export/mime/base64.hpp"
#include "kelvane/pst-export/mime/charsets.hpp"
#include "kelvane/pst-export/mime/header_text.hpp"
#include "kelvane/pst-export/mime/mime_date.hpp"
#include "kelvane/pst-format/le/ascii.hpp"
#include "kelvane/pst-format/le/white_space.hpp"
#include "kelvane/pst-reader/file/sha256.hpp"

namespace kelvane::export_mime {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";
// RFC 6838 section 4.2: type and subtype names are at most 127 characters.
constexpr size_t kMaxMimeNameChars = 127;
// RFC 5322 section 2.1.1 for the body lines of a 7bit part.
constexpr size_t kMaxBodyLine = 998;

std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// RFC 6838 restricted-name characters after the first: letters, digits and
// ! # $ & + - . ^ _
bool is_restricted_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxMimeNameChars) return false;
    for (const char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' ||
                        c == '#' || c == '$' || c == '&' || c == '+' || c == '-' || c == '.' || c == '^' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Decides whether text can go out as 7bit. Only a CRLF pair starts a new line, so a lone CR or LF
// counts toward the length, and the 999th character of a line makes the text fail.
bool is_seven_bit_text(std::string_view text) {
    size_t line = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<uint8_t>(text[i]);
        if (b == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            line = 0;
            ++i;
            continue;
        }
        if (!(b == 0x09 || b == 0x0A || b == 0x0D || (b >= 0x20 && b <= 0x7E))) return false;
        if (++line > kMaxBodyLine) return false;
    }
    return true;
}

// The Content-ID written for a stored one: "<" and ">" stripped from both
// ends; nothing when what remains is empty, holds a byte outside 0x21..0x7E
// or an angle bracket, or would make the header line too long.
std::optional<std::string_view> usable_content_id(std::string_view id) {
    while (!id.empty() && (id.front() == '<' || id.front() == '>')) id.remove_prefix(1);
    while (!id.empty() && (id.back() == '<' || id.back() == '>')) id.remove_suffix(1);
    // The fixed text is 14 characters, so an identifier may have at most kMaxHeaderLine - 14.
    if (id.empty() || id.size() + std::string_view("Content-ID: <>").size() > kMaxHeaderLine) return std::nullopt;
    for (const char c : id) {
        const auto b = static_cast<uint8_t>(c);
        if (b < 0x21 || b > 0x7E || c == '<' || c == '>') return std::nullopt;
    }
    return id;
}

void append_address_header(std::string& out, std::string_view name, const std::vector<ExportAddress>& list) {
    if (list.empty()) return;
    out += name;
    out += ": ";
    for (size_t i = 0; i < list.size(); ++i) {
        // The comma has to come before the fold, and the space after CRLF marks the next line as
        // part of the same header.
        if (i > 0) out += ",\r\n ";
        out += format_mime_address(list[i]);
    }
    out += "\r\n";
}

// Hands out a new delimiter for each multipart level, ending in _1, _2 and so on. Nested levels
// must not share one, or the inner end would be read as the outer. The underscore is not in the
// base64 alphabet, so a base64 body cannot contain a delimiter.
class Boundaries {
public:
    explicit Boundaries(std::string stem) : stem_(std::move(stem)) {}
    std::string next() { return "=_pst_" + stem_ + "_" + std::to_string(++counter_); }

private:
    std::string stem_;
    unsigned counter_ = 0;
};

}  // namespace

std::string normalize_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32 + 2);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            // Skips the LF of a pair so that it counts once: "\r\n" gives one line break, while
            // "\r\r\n" gives two.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += "\r\n";
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Derives the stem from the subject, date and plain body, so the same message gets the same
// boundaries in every export. A missing date is hashed as 0. The first 8 digest bytes make 16 hex
// digits.
std::string mime_boundary_stem(const ExportMessage& message) {
    Sha256 sha;
    sha.begin();
    sha.update(as_bytes(message.subject));
    std::array<uint8_t, 8> date{};
    const uint64_t ft = message.date.value_or(0);
    // Lowest byte first by shifting, so the hash does not depend on the byte order of the machine.
    for (size_t i = 0; i < 8; ++i) date[i] = static_cast<uint8_t>(ft >> (8 * i));
    sha.update(date);
    if (message.body) sha.update(as_bytes(*message.body));
    const Sha256Digest digest = sha.end();
    constexpr char kHex[] = "0123456789abcdef";
    std::string stem;
    for (size_t i = 0; i < 8; ++i) {
        stem.push_back(kHex[digest[i] >> 4]);
        stem.push_back(kHex[digest[i] & 15]);
    }
    return stem;
}

// Joins finished parts under one boundary. A delimiter counts only at the start of a line, so a
// non-empty part body must end in CRLF; an empty one relies on the blank line after its headers.
// The parts are used up: their bodies are emptied as they are copied.
MimePart write_multipart_body(std::string_view subtype, std::string_view boundary, std::vector<MimePart> parts) {
    MimePart out;
    out.headers = "Content-Type: multipart/";
    out.headers += subtype;
    out.headers += ";\r\n boundary=\"";
    out.headers += boundary;
    out.headers += "\"\r\n";
    size_t size = 0;
    // The 6 is "--", the CRLF after the boundary and the CRLF of the blank line.
    for (const MimePart& p : parts) size += boundary.size() + 6 + p.headers.size() + p.body.size();
    out.body.reserve(size + boundary.size() + 8);
    for (MimePart& p : parts) {
        out.body += "--";
        out.body += boundary;
        out.body += "\r\n";
        out.body += p.headers;
        out.body += "\r\n";
        out.body += p.body;
        // Swapping with an empty string gives back the storage at once, so large attachments are
        // not all held twice until the function returns.
        std::string().swap(p.body);
    }
    out.body += "--";
    out.body += boundary;
    out.body += "--\r\n";
    return out;
}

MimePart write_mime_text_part(std::string_view text) {
    MimePart out;
    std::string normalized = normalize_crlf(text);
    // Tested after normalizing, because the line length is measured between CRLF pairs. The test
    // also admits only ASCII, which makes the us-ascii label true.
    if (is_seven_bit_text(normalized)) {
        out.headers = "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n";
        // Lets a following delimiter start on its own line. Empty text becomes a single CRLF.
        if (!normalized.ends_with("\r\n")) normalized += "\r\n";
        out.body = std::move(normalized);
    } else {
        out.headers = "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n";
        out.body = mime::encode_base64_lines(normalized);
    }
    return out;
}

// Sends the stored bytes unchanged, without converting characters or line breaks, so the charset
// taken from the code page still describes them. For a code page not in the table the label is
// left out rather than guessed.
MimePart write_mime_html_part(const ExportHtmlBody& html) {
    MimePart out;
    if (const auto charset = mime::charset_name_for_codepage(html.codepage)) {
        out.headers = "Content-Type: text/html; charset=";
        out.headers += *charset;
        out.headers += "\r\nContent-Transfer-Encoding: base64\r\n";
    } else {
        out.headers = "Content-Type: text/html\r\nContent-Transfer-Encoding: base64\r\n";
    }
    out.body = mime::encode_base64_lines(html.bytes);
    return out;
}

std::string attachment_mime_type(const std::optional<std::string>& mime) {
    if (!mime) return std::string(kOctetStream);
    const std::string_view t = trim_white_space(*mime);
    const size_t slash = t.find('/');
    if (slash == std::string_view::npos) return std::string(kOctetStream);
    const std::string_view type = t.substr(0, slash);
    const std::string_view subtype = t.substr(slash + 1);
    // A value with parameters, such as "text/plain; charset=x", ends up as octet-stream, since the
    // semicolon and space are not allowed in a name. So does "a/b/c", whose subtype would be
    // "b/c".
    if (!is_restricted_name(type) || !is_restricted_name(subtype)) return std::string(kOctetStream);
    const std::string lower = ascii_lower(type);
    // MIME does not allow base64 on these composite types, and attachments are always written as
    // base64. Lower case serves the comparison only; the type is returned in its stored case.
    if (lower == "message" || lower == "multipart") return std::string(kOctetStream);
    return std::string(t);
}

MimePart write_mime_attachment_part(const ExportAttachment& attachment, bool is_inline) {
    MimePart out;
    out.headers = "Content-Type: ";
    out.headers += attachment_mime_type(attachment.mime);
    out.headers += "; ";
    // The filename goes out twice, here and in Content-Disposition, as some readers look at only
    // one of them.
    out.headers += format_mime_parameter("name", attachment.filename);
    out.headers += "\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: ";
    out.headers += is_inline ? "inline" : "attachment";
    out.headers += "; ";
    out.headers += format_mime_parameter("filename", attachment.filename);
    out.headers += "\r\n";
    if (attachment.content_id) {
        // A stored identifier that cannot be used drops only this header; the attachment is still
        // written.
        if (const auto id = usable_content_id(*attachment.content_id)) {
            out.headers += "Content-ID: <";
            out.headers += *id;
            out.headers += ">\r\n";
        }
    }
    out.body = mime::encode_base64_lines(attachment.data);
    return out;
}

std::string write_mime_message(const ExportMessage& message) {
    Boundaries boundaries(mime_boundary_stem(message));

    std::vector<MimePart> bodies;
    if (message.body) bodies.push_back(write_mime_text_part(*message.body));
    if (message.html) bodies.push_back(write_mime_html_part(*message.html));
    MimePart part;
    if (bodies.empty()) {
        // Without any body an empty text part takes its place, so the steps below always have a
        // part to wrap.
        part = write_mime_text_part("");
    } else if (bodies.size() == 1) {
        part = std::move(bodies.front());
    } else {
        // Alternatives go from plainest to richest, and readers show the last one they support, so
        // the text must stay before the HTML.
        part = write_multipart_body("alternative", boundaries.next(), std::move(bodies));
    }

    // Declared at function level because the lists below keep pointers to it until the parts are
    // written.
    ExportAttachment rtf;
    if (message.rtf) {
        rtf.filename = "message.rtf";
        rtf.mime = "application/rtf";
        rtf.data = *message.rtf;
    }
    std::vector<const ExportAttachment*> inline_list;
    std::vector<const ExportAttachment*> regular_list;
    const auto place = [&](const ExportAttachment& a) {
        // Only an HTML body can refer to an attachment by its identifier, so without one even an
        // attachment that has an identifier goes to the regular list.
        if (message.html && a.content_id) {
            inline_list.push_back(&a);
        } else {
            regular_list.push_back(&a);
        }
    };
    for (const ExportAttachment& a : message.attachments) place(a);
    if (message.rtf) place(rtf);

    if (!inline_list.empty()) {
        std::vector<MimePart> parts;
        parts.reserve(inline_list.size() + 1);
        // The body must come first, since readers take the first part of a "related" group as its
        // root.
        parts.push_back(std::move(part));
        for (const ExportAttachment* a : inline_list) parts.push_back(write_mime_attachment_part(*a, true));
        part = write_multipart_body("related", boundaries.next(), std::move(parts));
    }
    // Wraps whatever has been built so far. Text, HTML, one inline image and one regular file give
    // mixed(related(alternative(text, html), image), file), with boundaries _3, _2 and _1 from the
    // outside in.
    if (!regular_list.empty()) {
        std::vector<MimePart> parts;
        parts.reserve(regular_list.size() + 1);
        parts.push_back(std::move(part));
        for (const ExportAttachment* a : regular_list) parts.push_back(write_mime_attachment_part(*a, false));
        part = write_multipart_body("mixed", boundaries.next(), std::move(parts));
    }

    std::string out;
    out.reserve(part.headers.size() + part.body.size() + 1024);
    if (message.date) {
        out += "Date: ";
        out += format_mime_date(*message.date);
        out += "\r\n";
    }
    if (message.sender) {
        out += "From: ";
        out += format_mime_address(*message.sender);
        out += "\r\n";
    }
    append_address_header(out, "To", message.to);
    append_address_header(out, "Cc", message.cc);
    append_address_header(out, "Bcc", message.bcc);
    // Written even when the subject is empty, unlike Date, From and the address lists, which are
    // left out when absent.
    out += "Subject: ";
    out += encode_mime_header_word(message.subject);
    out += "\r\n";
    // Holds pointers to the fields of the message, so nothing is copied and one loop serves all
    // three headers.
    const std::pair<std::string_view, const std::optional<std::string>*> ids[] = {
        {"Message-ID", &message.message_id},
        {"In-Reply-To", &message.in_reply_to},
        {"References", &message.references},
    };
    for (const auto& [name, value] : ids) {
        if (!*value) continue;
        if (const auto line = format_message_id_header(name, **value)) out += *line;
    }
    // Values other than 0 and 2 write no importance header.
    if (message.importance == 0u) out += "Importance: low\r\n";
    if (message.importance == 2u) out += "Importance: high\r\n";
    // The comparison ignores case, so "IPM.Note" adds no header; another class is written in its
    // stored spelling.
    if (ascii_lower(message.message_class) != "ipm.note") {
        out += "X-PST-Message-Class: ";
        out += encode_mime_header_word(message.message_class);
        out += "\r\n";
    }
    out += "MIME-Version: 1.0\r\n";
    out += part.headers;
    // This blank line ends the message headers, so a new header must be added above it.
    out += "\r\n";
    out += part.body;
    return out;
}

}  // namespace kelvane::export_mime
