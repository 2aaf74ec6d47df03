#pragma once
// The debug-quoted form of a text, as folder problems show names: enclosed in
// double quotes; '"' and '\' get a backslash; tab, CR, LF and NUL become \t,
// \r, \n and \0; other control characters, characters that are not printable
// (separators other than the blank, format, surrogate, private-use and
// unassigned code points) and characters that extend a grapheme (combining
// marks) become \u{hex} with lower-case hex digits; all else is unchanged.
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// `text` is UTF-8; a byte that does not start a valid sequence is shown as
// \u{fffd}.
std::string quote_debug_text(std::string_view text);

// The debug form of an optional text: None, or Some("...") with the text
// quoted as above.
[[nodiscard]] std::string debug_optional_text(const std::optional<std::string>& text);

}  // namespace kelvane
