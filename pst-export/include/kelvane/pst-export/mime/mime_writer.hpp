#pragma once
// The MIME writer: one ExportMessage as an Internet message (RFC 5322 with
// MIME structure, RFC 2045 to RFC 2047 and RFC 2231). A pure function: the
// same record always gives the same bytes, with multipart boundaries derived
// from the message's subject, date and text body. Every line ends in CR LF.
//
// Structure, outermost first: multipart/mixed (when there are regular
// attachments) around multipart/related (when an HTML body has attachments
// with a Content-ID) around multipart/alternative (text and HTML bodies) or
// the single body part. An RTF-only body travels as the attachment
// "message.rtf" (application/rtf).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-export/message/export_message.hpp"

namespace kelvane::export_mime {

// One MIME entity: its header lines (each ending in CR LF, without the empty
// line that closes them) and its encoded body. Every body is empty or ends
// in CR LF.
struct MimePart {
    std::string headers;
    std::string body;
};

// The message bytes.
[[nodiscard]] std::string write_mime_message(const ExportMessage& message);

// A multipart container of `parts` (consumed) with the given subtype
// ("alternative", "related", "mixed") and boundary; no preamble, no epilogue.
[[nodiscard]] MimePart write_multipart_body(std::string_view subtype, std::string_view boundary,
                                            std::vector<MimePart> parts);

// A text/plain part: 7bit us-ascii when the text (line ends made CR LF) is
// plain ASCII in lines of at most 998 bytes, else base64 utf-8.
[[nodiscard]] MimePart write_mime_text_part(std::string_view text);

// A text/html part of the bytes as stored, base64, with the charset of the
// code page when it has a MIME name.
[[nodiscard]] MimePart write_mime_html_part(const ExportHtmlBody& html);

// An attachment part, base64, disposition inline or attachment.
[[nodiscard]] MimePart write_mime_attachment_part(const ExportAttachment& attachment, bool is_inline);

// The MIME type written for a stored one: trimmed of white space and kept
// when it is type "/" subtype of RFC 6838 restricted names (at most 127
// characters each) and the type is not "message" or "multipart" in any case;
// "application/octet-stream" otherwise, and without one.
[[nodiscard]] std::string attachment_mime_type(const std::optional<std::string>& mime);

// Every CR LF, then every other CR, becomes LF; then every LF becomes CR LF.
[[nodiscard]] std::string normalize_crlf(std::string_view text);

// The 16 lower-case hex digits of the first 8 bytes of SHA-256 over the
// subject, the date as 8 little-endian bytes (zeros without one) and the
// text body as stored; boundary k of the message is "=_pst_{stem}_{k}".
[[nodiscard]] std::string mime_boundary_stem(const ExportMessage& message);

}  // namespace kelvane::export_mime
