#pragma once
// Base64 encoding (RFC 4648 section 4, standard alphabet, "=" padding) for
// MIME bodies and encoded words. Decoding lives with the import's MIME
// parser (kelvane/pst-import/mime/transfer_encoding.hpp).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelvane::mime {

// The base64 text of `bytes` on one line, without line breaks; the empty
// input gives the empty text.
[[nodiscard]] std::string encode_base64(std::span<const uint8_t> bytes);
[[nodiscard]] std::string encode_base64(std::string_view bytes);

// The base64 text of `bytes` cut into lines of 76 characters (the last one
// shorter), every line, the last included, ended by CR LF (RFC 2045 section
// 6.8); the empty input gives the empty text.
[[nodiscard]] std::string encode_base64_lines(std::span<const uint8_t> bytes);
[[nodiscard]] std::string encode_base64_lines(std::string_view bytes);

// Appends the lines of encode_base64_lines(bytes) to `out`.
void append_base64_lines(std::string& out, std::span<const uint8_t> bytes);

}  // namespace kelvane::mime
