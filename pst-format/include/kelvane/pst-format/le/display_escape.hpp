#pragma once
// Text from files, stores and messages made safe to show on a terminal.
#include <string>
#include <string_view>

namespace kelvane {

// Copies a UTF-8 text for display. The C0 controls (U+0000 to U+001F, tab,
// line feed and carriage return included), DELETE and the C1 controls (U+007F
// to U+009F), ARABIC LETTER MARK (U+061C), the directional marks (U+200E,
// U+200F), the embedding and override controls (U+202A to U+202E) and the
// isolate controls (U+2066 to U+2069) become "\u{" with the code point in
// lower-case hex without leading zeros and "}" (tab is "\u{9}", RLO
// "\u{202e}"). Every byte of a run that is not well-formed UTF-8 (a stray or
// truncated sequence, an overlong form, an encoded surrogate, a value above
// U+10FFFF) becomes "\x{" with the byte in lower-case hex and "}", one escape
// per byte, so no such byte reaches the terminal. Everything else, the
// backslash included, is copied unchanged.
[[nodiscard]] std::string escape_display_text(std::string_view text);

}  // namespace kelvane
