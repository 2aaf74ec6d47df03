/*
 * Renders UTF-8 text as a quoted, escaped string for debug output. quote_debug_text takes one code
 * point at a time from next_code_point, which also moves the shared index. Special and unprintable
 * characters become escapes, and the rest is copied byte for byte.
 */
#include "kelvane/pst-format/le/debug_quote.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <cstdint>

namespace kelvane {
namespace {

// Decodes one UTF-8 sequence at `i`; returns the code point and advances `i`,
// or returns -1 (advancing one byte) for an invalid sequence.
int32_t next_code_point(std::string_view s, size_t& i) {
    // The caller must ensure i < s.size(). Each path advances i, so the quoting loop ends.
    const auto b0 = static_cast<uint8_t>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    size_t len = 0;
    uint32_t cp = 0;
    // Smallest code point allowed for this length, used to reject overlong forms: C1 81 decodes to
    // 0x41, below 0x80.
    uint32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return -1;
    }
    if (i + len > s.size()) {
        ++i;
        return -1;
    }
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<uint8_t>(s[i + k]);
        // Only the lead byte is skipped, so in C3 41 the letter A survives after one replacement
        // escape.
        if ((b & 0xC0) != 0x80) {
            ++i;
            return -1;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return -1;
    }
    i += len;
    return static_cast<int32_t>(cp);
}

bool is_printable(UChar32 c) {
    // The ASCII space is the one separator kept; a no-break space is escaped.
    if (c == 0x20) return true;
    switch (u_charType(c)) {
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED: return false;
        default: return true;
    }
}

}  // namespace

std::string quote_debug_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    size_t i = 0;
    while (i < text.size()) {
        const size_t start = i;
        const int32_t c = next_code_point(text, i);
        switch (c) {
            case -1: out += "\\u{fffd}"; continue;
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || !is_printable(c)) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    out.push_back('"');
    return out;
}

std::string debug_optional_text(const std::optional<std::string>& text) {
    return text ? fmt::format("Some({})", quote_debug_text(*text)) : std::string("None");
}

}  // namespace kelvane
