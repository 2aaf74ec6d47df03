#pragma once
// Upper-casing of texts for search keys, lower-casing for comparisons that
// ignore case.
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// The full Unicode upper-case mapping of a UTF-8 text, independent of the
// process locale; the mapping may lengthen the text ("ß" becomes "SS").
// Nothing when the text is not well-formed UTF-8.
std::optional<std::string> to_upper_full(std::string_view utf8);

// The full Unicode lower-case mapping, in the same way ("İ" becomes "i̇").
std::optional<std::string> to_lower_full(std::string_view utf8);

}  // namespace kelvane
