#pragma once
// Upper-casing of texts for search keys, lower-casing for comparisons that
// ignore case, and the key of names that must differ whatever letter case
// and normalisation form a file system ignores.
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

// The key under which two names are one for a file system that ignores
// letter case or keeps names in one normalisation form: the full upper-case
// mapping (so that dotless and dotted i meet as well), canonically
// decomposed, case-folded and composed again (NFC). "Straße", "STRASSE" and
// "strasse" have one key; so have "café" precomposed and decomposed.
// Nothing when the text is not well-formed UTF-8.
std::optional<std::string> fold_without_case_or_form(std::string_view utf8);

}  // namespace kelvane
