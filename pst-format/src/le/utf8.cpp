#include "kelvane/pst-format/le/utf8.hpp"

namespace kelvane {
namespace {

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

Utf8Step decode_utf8_step(std::string_view text, size_t pos) {
    const auto b0 = static_cast<uint8_t>(text[pos]);
    if (b0 < 0x80) return {b0, 1};
    uint32_t need = 0;
    uint32_t cp = 0;
    // The allowed range of the second byte narrows for E0, ED, F0 and F4 so
    // that overlong forms, surrogates and values above U+10FFFF never decode.
    uint8_t lo = 0x80;
    uint8_t hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2, cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3, cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {-1, 1};
    }
    uint32_t len = 1;
    for (uint32_t k = 0; k < need; ++k) {
        if (pos + len >= text.size()) return {-1, len};
        const auto b = static_cast<uint8_t>(text[pos + len]);
        if (k == 0 ? (b < lo || b > hi) : !is_continuation(b)) return {-1, len};
        cp = (cp << 6) | (b & 0x3F);
        ++len;
    }
    return {static_cast<int32_t>(cp), len};
}

bool is_valid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        if (static_cast<uint8_t>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Step step = decode_utf8_step(text, i);
        if (step.scalar < 0) return false;
        i += step.length;
    }
    return true;
}

void append_utf8_lossy(std::string& out, std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const size_t start = i;
        while (i < text.size() && static_cast<uint8_t>(text[i]) < 0x80) ++i;
        out.append(text.substr(start, i - start));
        if (i == text.size()) break;
        const Utf8Step step = decode_utf8_step(text, i);
        if (step.scalar < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(text.substr(i, step.length));
        }
        i += step.length;
    }
}

std::string decode_utf8_lossy(std::span<const uint8_t> bytes) {
    return decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string decode_utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_utf8_lossy(out, text);
    return out;
}

}  // namespace kelvane
