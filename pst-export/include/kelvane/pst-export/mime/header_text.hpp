#pragma once
// Header texts of the MIME writer: RFC 2047 encoded words for unstructured
// text and display names, RFC 2231 parameter values, addresses and groups
// (RFC 5322 section 3.4), and the message identifier headers. Every result
// keeps each header line within RFC 5322's 998 octets where the content can
// be folded at all; a fold is CR LF followed by one space.
#include <optional>
#include <string>
#include <string_view>

#include "kelvane/pst-export/message/export_message.hpp"

namespace kelvane::export_mime {

// Plain printable ASCII up to this many bytes goes into a header unchanged.
inline constexpr size_t kMaxPlainHeaderText = 900;
// The most bytes of one encoded word's text before base64 (72 characters
// with "=?UTF-8?B?" and "?=").
inline constexpr size_t kEncodedWordBytes = 45;
// RFC 5322 section 2.1.1: the most octets of a header line, CR LF excluded.
inline constexpr size_t kMaxHeaderLine = 998;
// A parameter longer than this is cut into RFC 2231 sections. With the
// longest Content-Type that the writer emits (two names of 127 characters
// each) in front of it, a parameter of this size still ends its line within
// kMaxHeaderLine.
inline constexpr size_t kMaxParameterPiece = 700;
// The most characters of the percent-encoded value in one RFC 2231 section.
inline constexpr size_t kParameterSectionChars = 60;

// The text unchanged when it is empty, or at most kMaxPlainHeaderText bytes
// of printable ASCII (0x20..0x7E) without "=?"; otherwise the whole text as
// "=?UTF-8?B?...?=" words over runs of whole UTF-8 characters of at most
// kEncodedWordBytes bytes, joined with CR LF and a space. A text holding "=?"
// is encoded so that no reader takes it for an encoded word of its own.
[[nodiscard]] std::string encode_mime_header_word(std::string_view text);

// A display name as a quoted string (backslash and double quote escaped)
// when it is printable ASCII without "=?" and its quoted form is at most
// kMaxPlainHeaderText bytes; otherwise through encode_mime_header_word.
[[nodiscard]] std::string quote_mime_display_name(std::string_view name);

// The address written for a sender or recipient that has no Internet
// address. From needs a mailbox (RFC 5322 section 3.6.2), and a group
// ("name: ;") would lose the name in every reader that lists mailboxes, so
// the name is kept with this address in the domain reserved as never valid
// (RFC 2606 section 2), which no mail can be delivered to.
inline constexpr std::string_view kNoInternetAddress = "no-address@invalid";

// The Internet address an address is written with: its own, or
// kNoInternetAddress when it has none.
[[nodiscard]] std::string_view written_mime_address(const ExportAddress& address);

// "name <address>", or "<address>" without a name; the address is
// written_mime_address's.
[[nodiscard]] std::string format_mime_address(const ExportAddress& address);

// One MIME parameter: name="value" for printable ASCII without backslash,
// double quote or "=?"; otherwise RFC 2231's name*=UTF-8''%XX form over the
// value's UTF-8 bytes (RFC 5987 attr-chars kept). Either form longer than
// kMaxParameterPiece becomes numbered sections name*0*=UTF-8''..., name*1*=...
// of whole UTF-8 characters, joined with ";" CR LF and a space.
[[nodiscard]] std::string format_mime_parameter(std::string_view name, std::string_view value);

// The line "{name}: {value}\r\n" of Message-ID, In-Reply-To or References,
// or nothing when a byte of the value lies outside 0x20..0x7E. A line over
// kMaxHeaderLine octets is folded between the identifiers (at spaces and
// between "><"); an identifier that alone passes the limit stays whole.
[[nodiscard]] std::optional<std::string> format_message_id_header(std::string_view name, std::string_view value);

}  // namespace kelvane::export_mime
