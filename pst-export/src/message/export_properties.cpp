/*
 * Converts raw property bytes to text, 32-bit numbers and times, giving nothing for an unsuitable
 * type or too few bytes. text_value copies pure ASCII UTF-16 directly and leaves other text to
 * decode_export_text, so both paths must agree on trailing NULs and empty results.
 */
#include "kelvane/pst-export/message/export_properties.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kelvane/pst-export/common/export_text.hpp"
#include "kelvane/pst-format/catalog/property_types.hpp"
#include "kelvane/pst-format/le.hpp"

namespace kelvane {
std::optional<std::string> text_value(uint16_t prop_type, std::span<const uint8_t> bytes) {
    if (prop_type != kPtUnicode) return decode_export_text(prop_type, bytes);
    const size_t units = bytes.size() / 2;  // an odd last byte is dropped
    const uint8_t* const in = bytes.data();
    // Every unit below U+0080? Four units at a time, then the rest.
    size_t i = 0;
    for (; i + 4 <= units; i += 4) {
        uint64_t word;
        std::memcpy(&word, in + 2 * i, 8);
        // The mask covers bits 7 to 15 of each little-endian unit: "A" (41 00) passes, while
        // U+00E9 (E9 00) sets bit 7 and sends the whole value to the general decoder.
        if ((word & 0xFF80FF80FF80FF80ull) != 0) return decode_export_text(prop_type, bytes);
    }
    for (; i < units; ++i) {
        if (in[2 * i] >= 0x80 || in[2 * i + 1] != 0) return decode_export_text(prop_type, bytes);
    }
    // Then each unit is its low byte; trailing U+0000 removed.
    size_t length = units;
    while (length > 0 && in[2 * (length - 1)] == 0) --length;
    if (length == 0) return std::nullopt;
    std::string text(length, '\0');
    char* const out = text.data();
    size_t k = 0;
#if defined(__SSE2__)
    for (; k + 16 <= length; k += 16) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * k));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * k + 16));
        // Packing saturates to 0..255, but the units are all below 0x80 by now, so each keeps its
        // value. Sixteen units, 32 bytes, become 16 characters.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(low, high));
    }
#endif
    // Copies the tail of fewer than 16 characters, or the whole text where SSE2 is not available.
    for (; k < length; ++k) out[k] = static_cast<char>(in[2 * k]);
    return text;
}

std::optional<uint32_t> long_value(uint16_t prop_type, std::span<const uint8_t> bytes) {
    // Bytes beyond the first four are ignored rather than refused.
    if (prop_type != kPtLong || bytes.size() < 4) return std::nullopt;
    return load_u32_le(bytes.data());
}

std::optional<uint64_t> time_value(uint16_t prop_type, std::span<const uint8_t> bytes) {
    if (prop_type != kPtSysTime || bytes.size() < 8) return std::nullopt;
    const uint64_t time = load_u64_le(bytes.data());
    // A zero time counts as absent, so a caller trying several time properties moves on to the
    // next.
    if (time == 0) return std::nullopt;
    return time;
}

std::optional<std::string> table_string_cell(std::span<const std::optional<std::span<const uint8_t>>> cells,
                                             size_t unicode_column, size_t string8_column) {
    // A Unicode cell that is present decides the result even when its text is empty; the 8-bit
    // column is used only when that cell is missing. An index at or past the end stands for a
    // column the table lacks.
    if (unicode_column < cells.size() && cells[unicode_column]) return text_value(kPtUnicode, *cells[unicode_column]);
    if (string8_column < cells.size() && cells[string8_column]) return text_value(kPtString8, *cells[string8_column]);
    return std::nullopt;
}

}  // namespace kelvane
