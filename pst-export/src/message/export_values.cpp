/*
 * Looks up a property by ID among a node's values and passes its type and bytes to the shared
 * converters, so an absent property and an unusable one both give nothing.
 */
#include "message/export_values.hpp"

#include "kelvane/pst-export/message/export_properties.hpp"
#include "kelvane/pst-format/catalog/property_types.hpp"

namespace kelvane {

std::optional<std::string> find_string_property(const PropertyValues& values, uint16_t prop_id) {
    const PropertyValues::Value* v = values.find(prop_id);
    if (v == nullptr) return std::nullopt;
    // Text that is empty without its trailing NULs also gives nothing, so a caller can fall back
    // to another property.
    return text_value(v->prop_type, values.bytes(*v));
}

std::optional<uint32_t> find_long_property(const PropertyValues& values, uint16_t prop_id) {
    const PropertyValues::Value* v = values.find(prop_id);
    if (v == nullptr) return std::nullopt;
    return long_value(v->prop_type, values.bytes(*v));
}

std::optional<uint64_t> find_time_property(const PropertyValues& values, uint16_t prop_id) {
    const PropertyValues::Value* v = values.find(prop_id);
    if (v == nullptr) return std::nullopt;
    return time_value(v->prop_type, values.bytes(*v));
}

std::optional<std::vector<uint8_t>> take_binary_property(PropertyValues& values, uint16_t prop_id) {
    const PropertyValues::Value* v = values.find(prop_id);
    // The type is checked before take, so a value of another type stays in the list.
    if (v == nullptr || v->prop_type != kPtBinary) return std::nullopt;
    return values.take(*v);
}

}  // namespace kelvane
