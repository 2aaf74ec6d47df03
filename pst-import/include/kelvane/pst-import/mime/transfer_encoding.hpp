#pragma once
// Content-Transfer-Encoding (RFC 2045 section 6): which one a part names and
// the decoding of base64 and quoted-printable bodies. Decoding never fails:
// what cannot be decoded is skipped or kept as it stands, and the result
// says that it happened.
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane::mime {

enum class TransferEncoding : uint8_t {
    identity,          // 7bit, 8bit, binary, or no header at all
    base64,
    quoted_printable,
    unknown,           // any other name; the body is taken as it stands
};

// The encoding a Content-Transfer-Encoding value names (white space and
// comments around the name ignored, any case).
[[nodiscard]] TransferEncoding transfer_encoding_from_value(std::string_view value);

struct DecodedBody {
    std::string bytes;
    bool problem = false;  // something had to be skipped, kept raw or guessed
};

// Base64 (RFC 2045 section 6.8). Line breaks and white space are skipped
// silently; any other byte outside the alphabet is skipped and flagged.
// Decoding ends at the padding; a final group of two or three characters
// without padding is decoded and flagged, a lone final character dropped and
// flagged, and anything but white space after the padding flagged.
[[nodiscard]] DecodedBody decode_base64(std::string_view text);

// Quoted-printable (RFC 2045 section 6.7). "=XX" with hexadecimal digits of
// either case gives the byte; "=" at the end of a line (white space allowed
// after it) joins the lines; white space at the end of a line is removed;
// line ends are kept as they are. An "=" not followed by two hexadecimal
// digits or a line end stays as it is and is flagged.
[[nodiscard]] DecodedBody decode_quoted_printable(std::string_view text);

// The body decoded by the encoding; an unknown encoding gives the bytes
// unchanged with the problem flag.
[[nodiscard]] DecodedBody decode_transfer_encoding(TransferEncoding encoding, std::string_view body);

}  // namespace kelvane::mime
