#pragma once
// Strict UTF-8 decoding one step at a time, and the lossy copy built on it.
// Well-formed means [Unicode] Table 3-7: no overlong forms, no encoded
// surrogates, nothing above U+10FFFF. A byte run that is not well-formed is
// reported as its maximal subpart (the longest prefix of a well-formed
// sequence, at least one byte), so that callers can treat it byte by byte or
// as one replaced unit.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelvane {

struct Utf8Step {
    int32_t scalar = -1;  // the decoded scalar value, or -1 for an ill-formed run
    uint32_t length = 0;  // bytes consumed: the sequence, or the ill-formed run (at least 1)
};

// Decodes the sequence that starts at `pos` (pos < text.size()).
Utf8Step decode_utf8_step(std::string_view text, size_t pos);

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Appends `text` to `out` with every ill-formed run (maximal subpart) replaced
// by one U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view text);

// `bytes` as UTF-8 text, each ill-formed run replaced as by append_utf8_lossy.
[[nodiscard]] std::string decode_utf8_lossy(std::span<const uint8_t> bytes);
// The same over the bytes of a text (a path as the system gives it, say).
[[nodiscard]] std::string decode_utf8_lossy(std::string_view text);

}  // namespace kelvane
