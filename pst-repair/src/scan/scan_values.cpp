/*
 * Reads text properties, collects the named property IDs a name map defines, and builds a check
 * that rejects other IDs.
 */
#include <fmt/format.h>

#include "kelvane/pst-format/catalog/property_types.hpp"
#include "kelvane/pst-format/le/utf16.hpp"
#include "kelvane/pst-format/messaging/property_getters.hpp"
#include "kelvane/pst-repair/scan/damage_scan.hpp"

namespace kelvane {

std::optional<std::string> read_unicode_property(const NodePropertyContext& context, uint16_t prop_id) {
    auto value = get_property_value(context, prop_id, kPtUnicode);
    // Either layer being empty gives nullopt, so callers cannot tell the two cases apart.
    if (!value || !*value) return std::nullopt;
    return decode_utf16le_lossy(**value);
}

std::set<uint16_t> defined_named_ids(const NameToIdMap& map) {
    std::set<uint16_t> ids;
    // Indexes above 0x7FFF are skipped: counted from the first named ID, 0x8000, they would wrap
    // past 16 bits.
    for (const NamedPropertyEntry& e : map.entries)
        if (e.property_index <= 0x7FFF) ids.insert(static_cast<uint16_t>(kFirstNamedPropertyId + e.property_index));
    return ids;
}

NamedIdRemap require_named_property(std::set<uint16_t> defined) {
    // The closure owns the set, and accepted IDs pass through unchanged.
    return [defined = std::move(defined)](uint16_t prop_id) -> WriterResult<uint16_t> {
        if (defined.contains(prop_id)) return prop_id;
        return std::unexpected(
            WriterError::copy(fmt::format("named property 0x{:04X} is not defined by the name map", prop_id)));
    };
}

}  // namespace kelvane
