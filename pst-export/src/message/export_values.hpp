#pragma once
// The export's property rules (export_properties.hpp) over the values of a
// node read whole through the message model (PropertyValues): the first
// property with the ID, lenient about its type and length; a binary value is
// taken out of the list (PropertyValues::take), so that a large one is not
// copied.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvane/pst-format/ltp/property_values.hpp"

namespace kelvane {

[[nodiscard]] std::optional<std::string> find_string_property(const PropertyValues& values, uint16_t prop_id);
[[nodiscard]] std::optional<uint32_t> find_long_property(const PropertyValues& values, uint16_t prop_id);
[[nodiscard]] std::optional<uint64_t> find_time_property(const PropertyValues& values, uint16_t prop_id);
[[nodiscard]] std::optional<std::vector<uint8_t>> take_binary_property(PropertyValues& values, uint16_t prop_id);

}  // namespace kelvane
