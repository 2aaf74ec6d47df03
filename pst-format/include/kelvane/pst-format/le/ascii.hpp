#pragma once
// ASCII-only case folding and white space, for protocol texts (header names,
// MIME types, labels) whose case rules ignore everything beyond ASCII.
#include <string>
#include <string_view>

namespace kelvane {

[[nodiscard]] constexpr char ascii_to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// `text` with the letters A-Z lowered; every other byte unchanged.
[[nodiscard]] inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_to_lower(c);
    return out;
}

// Equal bytes, the letters A-Z and a-z matched without regard to case.
[[nodiscard]] constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_to_lower(a[i]) != ascii_to_lower(b[i])) return false;
    }
    return true;
}

[[nodiscard]] constexpr bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// Space, tab, LF, FF and CR (the white space of the Encoding Standard and of
// most Internet protocols).
[[nodiscard]] constexpr bool is_ascii_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

[[nodiscard]] constexpr std::string_view trim_ascii_white_space(std::string_view text) {
    while (!text.empty() && is_ascii_white_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_white_space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace kelvane
