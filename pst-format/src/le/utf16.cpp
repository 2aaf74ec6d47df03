#include "kelvane/pst-format/le/utf16.hpp"

#include "kelvane/pst-format/le.hpp"

namespace kelvane {

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace {

// Writes the UTF-8 form of `cp` at `p`; returns the end.
inline char* put_utf8(char* p, uint32_t cp) {
    if (cp < 0x80) {
        *p++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *p++ = static_cast<char>(0xC0 | (cp >> 6));
        *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *p++ = static_cast<char>(0xE0 | (cp >> 12));
        *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *p++ = static_cast<char>(0xF0 | (cp >> 18));
        *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return p;
}

}  // namespace

namespace {

// Decodes `units` UTF-16 code units into `out`, which has room for three
// bytes a unit (a surrogate pair gives four for two units); returns the end.
template <class UnitAt>
std::expected<char*, Utf16Failure> decode_units(UnitAt unit_at, size_t units, bool strict, char* p) {
    for (size_t i = 0; i < units; ++i) {
        const uint32_t u = unit_at(i);
        if (u < 0x80) {
            *p++ = static_cast<char>(u);
        } else if (u < 0xD800 || u > 0xDFFF) {
            p = put_utf8(p, u);
        } else if (u <= 0xDBFF && i + 1 < units && unit_at(i + 1) >= 0xDC00 && unit_at(i + 1) <= 0xDFFF) {
            p = put_utf8(p, 0x10000 + ((u - 0xD800) << 10) + (unit_at(i + 1) - 0xDC00));
            ++i;
        } else if (strict) {
            return std::unexpected(Utf16Failure::UnpairedSurrogate);
        } else {
            p = put_utf8(p, 0xFFFD);  // unpaired; the next unit is decoded by itself
        }
    }
    return p;
}

// Texts up to this many units (names, subjects, addresses) are decoded on
// the stack and copied into a string of their exact size, so that a text
// kept for long holds what it needs and not three bytes a unit.
constexpr size_t kStackUnits = 512;

}  // namespace

[[nodiscard]] std::expected<std::string, Utf16Failure> decode_utf16le_with(std::span<const uint8_t> bytes, Utf16Policy policy) {
    const bool strict = policy == Utf16Policy::Strict;
    if (strict && bytes.size() % 2 != 0) return std::unexpected(Utf16Failure::OddLength);
    const size_t units = bytes.size() / 2;
    auto unit_at = [&](size_t i) { return uint32_t{load_u16_le(bytes.data() + 2 * i)}; };
    if (units <= kStackUnits) {
        char buffer[kStackUnits * 3];
        auto end = decode_units(unit_at, units, strict, buffer);
        if (!end) return std::unexpected(end.error());
        return std::string(buffer, static_cast<size_t>(*end - buffer));
    }
    // Larger texts are written in place, then cut to what was written.
    std::string out;
    out.resize(units * 3);
    char* const begin = out.data();
    auto end = decode_units(unit_at, units, strict, begin);
    if (!end) return std::unexpected(end.error());
    out.resize(static_cast<size_t>(*end - begin));
    return out;
}

std::string decode_utf16le_lossy(std::span<const uint8_t> bytes) {
    return *decode_utf16le_with(bytes, Utf16Policy::Lossy);
}

[[nodiscard]] FormatResult<std::string> decode_utf16le(uint32_t nid, uint16_t prop_id, std::span<const uint8_t> bytes) {
    auto text = utf16le_to_utf8(bytes);
    if (text) return std::move(*text);
    return std::unexpected(FormatError::bad_property(nid, prop_id,
                                                     text.error() == Utf16Failure::OddLength
                                                         ? "UTF-16 string has an odd number of bytes"
                                                         : "invalid UTF-16 (unpaired surrogate)"));
}

std::optional<std::vector<uint8_t>> encode_utf16le(std::string_view utf8) {
    // Every sequence gives at most two bytes per byte it has (a four-byte
    // one a surrogate pair), so the buffer is sized once and cut once.
    std::vector<uint8_t> out(utf8.size() * 2);
    uint8_t* w = out.data();
    const auto put = [&w](uint32_t unit) {
        w[0] = static_cast<uint8_t>(unit);
        w[1] = static_cast<uint8_t>(unit >> 8);
        w += 2;
    };
    const size_t n = utf8.size();
    auto byte = [&](size_t i) { return static_cast<uint8_t>(utf8[i]); };
    for (size_t i = 0; i < n;) {
        const uint8_t b0 = byte(i);
        if (b0 < 0x80) {
            put(b0);
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        uint32_t min;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2, cp = b0 & 0x1F, min = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3, cp = b0 & 0x0F, min = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4, cp = b0 & 0x07, min = 0x10000;
        } else {
            return std::nullopt;
        }
        if (n - i < len) return std::nullopt;
        for (size_t k = 1; k < len; ++k) {
            const uint8_t b = byte(i + k);
            if ((b & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        if (cp >= 0x10000) {
            put(0xD800 + ((cp - 0x10000) >> 10));
            put(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            put(cp);
        }
        i += len;
    }
    out.resize(static_cast<size_t>(w - out.data()));
    return out;
}

}  // namespace kelvane
