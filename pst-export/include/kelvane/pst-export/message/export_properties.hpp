#pragma once
// Property and table-cell lookups of the export conversion. Every lookup
// takes the first property with the ID (a logical node holds each ID once)
// and is lenient: a missing, mistyped or too short value gives no value.
//
// Texts are decoded by decode_export_text (common/export_text.hpp): lossy
// UTF-16LE or lossy UTF-8, trailing U+0000 removed, empty as absent.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvane/pst-format/ltp/logical_values.hpp"

namespace kelvane {

// A value already found by its ID, given as its type and bytes. A text
// (PT_UNICODE or PT_STRING8): what decode_export_text gives, with a shortcut
// for UTF-16 of ASCII only. A PT_LONG of at least 4 bytes: its first 4
// bytes, little-endian. A PT_SYSTIME of at least 8 bytes: its first 8 bytes,
// little-endian; 0 is absent.
[[nodiscard]] std::optional<std::string> text_value(uint16_t prop_type, std::span<const uint8_t> bytes);
[[nodiscard]] std::optional<uint32_t> long_value(uint16_t prop_type, std::span<const uint8_t> bytes);
[[nodiscard]] std::optional<uint64_t> time_value(uint16_t prop_type, std::span<const uint8_t> bytes);

// A text cell of a table row by property ID, over one row's cells as the
// table reader gives them (one per column, absent or bytes), with the
// positions of the first PT_UNICODE and the first PT_STRING8 column of the
// ID (the column count when there is none): the PT_UNICODE column first;
// without that column, or when the row's cell in it is absent, the
// PT_STRING8 column. Decoded as a text value.
[[nodiscard]] std::optional<std::string> table_string_cell(std::span<const std::optional<std::span<const uint8_t>>> cells,
                                                           size_t unicode_column, size_t string8_column);

}  // namespace kelvane
