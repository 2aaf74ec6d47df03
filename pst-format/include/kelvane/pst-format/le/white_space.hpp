#pragma once
// Trimming of Unicode White_Space characters at both ends of a UTF-8 text.
#include <cstdint>
#include <string_view>

namespace kelvane {

// The part of `text` without leading and trailing characters of the Unicode
// White_Space property. Bytes that are not well-formed UTF-8 are not white
// space and stop the trim where they stand.
// True for the characters of the Unicode White_Space property: U+0009 to
// U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
[[nodiscard]] constexpr bool is_white_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace kelvane
