#pragma once
// The elements of a multi-valued property value as a PST stores it
// ([MS-PST] 2.3.3.4.2): fixed-size types back to back, variable-size types
// (strings, binaries, ...) as a count, an offset table and the element bytes.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace kelvane {

// The element size of a fixed-size multi-valued type (the bit 0x1000 is
// ignored): 2, 4, 8, 1 or 16 bytes; 0 for the variable-size types.
[[nodiscard]] std::size_t multivalue_element_size(uint16_t prop_type);

// The elements of `value` as views into it, in stored order. A malformed value
// fails with a detail text: "{} bytes is not a multiple of {}" (fixed size),
// "offset table runs past the value", "{} values in {} bytes" or
// "value at {}..{} outside {} bytes" (variable size). An empty value has no
// elements.
[[nodiscard]] std::expected<std::vector<std::span<const uint8_t>>, std::string> split_multivalue_property(
    uint16_t prop_type, std::span<const uint8_t> value);

}  // namespace kelvane
