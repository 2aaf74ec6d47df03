#pragma once
// UTF-16LE text as PT_UNICODE properties and the name-to-ID map store it, and
// its conversion to and from UTF-8. Zero units are kept as U+0000; no
// terminator is ever stripped or added.
//
// One decoder, two policies: Strict fails on an odd byte count or an unpaired
// surrogate; Lossy never fails (a final odd byte is dropped and every
// unpaired surrogate becomes U+FFFD), for strings that are only shown or
// compared.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-format/format_error.hpp"

namespace kelvane {

// Appends the UTF-8 form of one Unicode scalar value to out.
void append_utf8(std::string& out, uint32_t cp);

enum class Utf16Failure : uint8_t {
    OddLength,          // the byte count is odd
    UnpairedSurrogate,  // a low surrogate without a high one, or a high one not followed by a low one
};

enum class Utf16Policy : uint8_t { Strict, Lossy };

// UTF-16LE bytes (any alignment) to UTF-8 under `policy`; a Lossy decode
// never fails.
[[nodiscard]] std::expected<std::string, Utf16Failure> decode_utf16le_with(std::span<const uint8_t> bytes,
                                                                         Utf16Policy policy);

// The Strict decode.
[[nodiscard]] inline std::expected<std::string, Utf16Failure> utf16le_to_utf8(std::span<const uint8_t> bytes) {
    return decode_utf16le_with(bytes, Utf16Policy::Strict);
}

// The Lossy decode.
[[nodiscard]] std::string decode_utf16le_lossy(std::span<const uint8_t> bytes);

// The string property `prop_id` of node `nid` as UTF-8, or BadProperty
// (PST-M003) "UTF-16 string has an odd number of bytes" / "invalid UTF-16
// (unpaired surrogate)".
[[nodiscard]] FormatResult<std::string> decode_utf16le(uint32_t nid, uint16_t prop_id, std::span<const uint8_t> bytes);

// UTF-8 text as UTF-16LE bytes (code points above U+FFFF as surrogate pairs,
// no terminator), or nothing when the text is not well-formed UTF-8
// (truncated or overlong sequences, encoded surrogates, values above U+10FFFF).
[[nodiscard]] std::optional<std::vector<uint8_t>> encode_utf16le(std::string_view utf8);

}  // namespace kelvane
