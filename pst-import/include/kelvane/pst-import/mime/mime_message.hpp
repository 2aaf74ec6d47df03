#pragma once
// An Internet message (RFC 5322) parsed into its MIME parts (RFC 2045, 2046):
// the part tree in document order, each part with its header fields, its
// content type and disposition, and its raw body; the body lists of RFC 8621
// section 4.1.4 (text body, HTML body, attachments) of the message itself.
//
// The parser works on the caller's bytes without copying them: every view in
// a MimeMessage points into the input (which must outlive it) or into
// buffers the MimeMessage owns (attached messages in a transfer encoding).
// Its work and memory are bounded by the input size, the nesting limit and
// the part limit; it needs no recursion.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-import/mime/charsets.hpp"
#include "kelvane/pst-import/mime/header_block.hpp"
#include "kelvane/pst-import/mime/parameters.hpp"
#include "kelvane/pst-import/mime/transfer_encoding.hpp"

namespace kelvane::mime {

// The largest input the parser takes; a longer one gives no message.
inline constexpr uint64_t kMaxMimeInputBytes = 4294967295;

struct MimeLimits {
    // Multiparts and attached messages are opened while fewer containers than
    // this enclose them; one nested deeper is kept as a single part.
    uint32_t max_depth = 64;
    // Parts are kept until this many exist (the message itself, every
    // container and every leaf count); the rest are only counted.
    uint32_t max_parts = 10000;
    // A limit below 2 counts as 1.
};

enum class PartKind : uint8_t {
    text,       // text/* other than text/html, or no valid Content-Type (outside a digest)
    html,       // text/html
    other,      // any other leaf, and every container that was not opened
    multipart,  // an opened multipart/*
    message,    // message/rfc822 (the default type inside multipart/digest)
};

inline constexpr uint32_t kNoPart = std::numeric_limits<uint32_t>::max();

struct MimePart {
    PartKind kind = PartKind::text;
    uint32_t parent = kNoPart;
    uint32_t depth = 0;       // containers enclosing the part (the message itself: 0)
    std::string_view bytes;   // the whole part: header block and body
    HeaderBlock header;       // offsets relative to `bytes`
    std::string_view body;    // the raw body, before any decoding

    // Present when the part has a Content-Type field naming a valid type and
    // subtype; an invalid one counts as none, and the part is text/plain.
    std::optional<ContentType> content_type;
    std::string type;                          // the effective type and subtype, lower case:
    std::string subtype;                       // the field's, or text/plain (message/rfc822 in a digest)
    std::optional<ContentDisposition> disposition;
    std::optional<std::string> file_name;      // Content-Disposition "filename", trimmed
    std::optional<std::string> type_name;      // Content-Type "name", trimmed (an invalid field's too)
    std::optional<std::string> content_id;     // the Content-ID value, unfolded
    std::optional<std::string> charset;        // the Content-Type "charset" parameter (an invalid field's too)
    TransferEncoding transfer_encoding = TransferEncoding::identity;
    std::vector<uint32_t> children;            // opened containers only

    // Attached messages: the enclosed message's bytes (transfer-decoded) and
    // its decoded Subject, whether or not the message was opened.
    std::string_view attached_bytes;
    std::optional<std::string> attached_subject;
    bool attached_decoding_problem = false;

    // RFC 8621 section 4.1.4, for the parts of the message itself.
    bool in_text_body = false;
    bool in_html_body = false;
    bool in_attachments = false;
    bool copy_marker = false;  // copied into the other body list because its alternative lacked that kind
    bool inline_mark = false;  // an attachment meant to be shown inside the body

    // The part's own name: the file name, or when there is none (or it is
    // empty) the Content-Type name; none when neither is there.
    std::optional<std::string> name() const {
        if (file_name && !file_name->empty()) return file_name;
        if (type_name && !type_name->empty()) return type_name;
        return std::nullopt;
    }
    std::string mime_type() const { return subtype.empty() ? type : type + "/" + subtype; }
};

class MimeMessage {
public:
    MimeMessage() = default;
    MimeMessage(MimeMessage&&) noexcept = default;
    MimeMessage& operator=(MimeMessage&&) noexcept = default;
    MimeMessage(const MimeMessage&) = delete;
    MimeMessage& operator=(const MimeMessage&) = delete;

    std::vector<MimePart> parts;  // document order; parts[0] is the message itself
    std::vector<uint32_t> text_body;
    std::vector<uint32_t> html_body;
    std::vector<uint32_t> attachments;
    bool part_limit_reached = false;
    // The parts past the part limit: not kept, but counted by the same rules
    // (every container and leaf the scan would have added).
    uint64_t parts_left_out = 0;

    const MimePart& root() const { return parts.front(); }

private:
    friend std::optional<MimeMessage> parse_mime_message(std::string_view, const MimeLimits&);
    std::vector<std::shared_ptr<const std::string>> buffers_;
};

// Parses a message. A first line starting with "From " (a mailbox envelope
// line) is not part of the header block. Nothing only for an input longer
// than kMaxMimeInputBytes; any other input gives a message, perhaps one
// without header fields.
[[nodiscard]] std::optional<MimeMessage> parse_mime_message(std::string_view input, const MimeLimits& limits = {});

// A part's body decoded from its transfer encoding.
[[nodiscard]] DecodedBody decode_part_body(const MimePart& part);

struct PartText {
    std::string text;  // UTF-8
    bool transfer_problem = false;
    bool unknown_charset = false;
    bool invalid_bytes = false;
    bool problem() const { return transfer_problem || unknown_charset || invalid_bytes; }
};

// A text or HTML part's body decoded from its transfer encoding and then
// from its charset; without a charset parameter, or with one that no label
// names, as UTF-8.
[[nodiscard]] PartText decode_part_text(const MimePart& part);

}  // namespace kelvane::mime
