#pragma once
// Trimming of Unicode White_Space characters at both ends of a UTF-8 text.
#include <string_view>

namespace kelvane {

// The part of `text` without leading and trailing characters of the Unicode
// White_Space property. Bytes that are not well-formed UTF-8 are not white
// space and stop the trim where they stand.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace kelvane
