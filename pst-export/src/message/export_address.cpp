/*
 * Decides whether stored address text can be exported as a bare address. validate_export_address
 * tries the trimmed text first, then the part between angle brackets, with is_plain_address as the
 * test for both. It adds a note when it has to extract the address or give it up.
 */
#include "kelvane/pst-export/message/export_address.hpp"

#include <fmt/format.h>

#include "kelvane/pst-export/common/export_text.hpp"

namespace kelvane {
namespace {

// The second range covers U+007F and the C1 controls up to U+009F.
constexpr bool is_control(int32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

constexpr bool is_special(int32_t c) {
    switch (c) {
        case '<': case '>': case '(': case ')': case '[': case ']':
        case ',': case ';': case ':': case '\\': case '"':
            return true;
        default:
            return false;
    }
}

}  // namespace

bool is_plain_address(std::string_view text) {
    size_t at_count = 0;
    for (size_t pos = 0; pos < text.size();) {
        if (const auto b = static_cast<uint8_t>(text[pos]); b < 0x80) {
            // ASCII: white space and control characters are all at or below
            // U+0020, or U+007F.
            if (b <= 0x20 || b == 0x7F || is_special(b)) return false;
            if (b == '@') ++at_count;
            ++pos;
            continue;
        }
        const Utf8Step step = decode_utf8_step(text, pos);
        const int32_t c = step.scalar;
        // Bytes that give a negative scalar refuse the whole text, and do so before the casts and
        // range tests see the value.
        if (c < 0 || is_white_space(static_cast<uint32_t>(c)) || is_control(c) || is_special(c)) return false;
        if (c == '@') ++at_count;
        pos += step.length;
    }
    // Empty text fails on the count, so front and back are not called on it. "a@b" passes; "@b",
    // "a@" and "a@b@c" do not.
    return at_count == 1 && text.front() != '@' && text.back() != '@';
}

std::optional<std::string> validate_export_address(const std::optional<std::string>& address, std::string_view label,
                                                   std::vector<ExportNote>& notes) {
    // An absent address adds no note here; the caller decides how to report it.
    if (!address) return std::nullopt;
    const std::string_view trimmed = trim_white_space(*address);
    if (is_plain_address(trimmed)) return std::string(trimmed);
    // "Ann <a@b>" fails the test above because of its space and brackets, then yields "a@b" with a
    // note. The closing bracket is searched for only after the opening one, so the length passed
    // to substr cannot wrap.
    if (const size_t open = trimmed.find('<'); open != std::string_view::npos) {
        if (const size_t close = trimmed.find('>', open + 1); close != std::string_view::npos) {
            const std::string_view inner = trim_white_space(trimmed.substr(open + 1, close - open - 1));
            if (is_plain_address(inner)) {
                notes.push_back({kNoteAddressRewritten, fmt::format("{}: stored address is not a plain address; exported as <{}>",
                                                         label, inner)});
                return std::string(inner);
            }
        }
    }
    notes.push_back({kNoteAddressRewritten, fmt::format("{}: stored address is not an address; exported with the name only", label)});
    return std::nullopt;
}

}  // namespace kelvane
