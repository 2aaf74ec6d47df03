#include "kelvane/pst-format/le/display_escape.hpp"

#include <fmt/format.h>

#include "kelvane/pst-format/le/utf8.hpp"

namespace kelvane {
namespace {

bool needs_escape(int32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string escape_display_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<uint8_t>(text[i]);
        if (b >= 0x20 && b < 0x7F) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        const Utf8Step step = decode_utf8_step(text, i);
        if (step.scalar < 0) {
            for (uint32_t k = 0; k < step.length; ++k) {
                fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}", static_cast<uint8_t>(text[i + k]));
            }
        } else if (needs_escape(step.scalar)) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", step.scalar);
        } else {
            out.append(text.substr(i, step.length));
        }
        i += step.length;
    }
    return out;
}

}  // namespace kelvane
