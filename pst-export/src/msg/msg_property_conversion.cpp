// One stored property as a .msg property: named IDs renumbered through the
// conversion's maps, multi-valued values split, strings trimmed.
#include <fmt/format.h>

#include "kelvane/pst-export/msg/msg_model_builder.hpp"
#include "kelvane/pst-export/msg/multivalue_split.hpp"
#include "kelvane/pst-format/catalog/property_types.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {
namespace {

// Named IDs have the top bit set, and the .msg numbering starts at the same value.
constexpr uint16_t kFirstNamedPropertyId = 0x8000;

// The .msg ID of a named property, or nothing when the source map does not
// define it.
WriterResult<std::optional<uint16_t>> renumber_named_id(MsgModelConversion& c, uint16_t prop_id) {
    // A source ID seen before reuses its number, so repeated properties in recipients or nested
    // messages add no second name.
    if (auto it = c.id_map.find(prop_id); it != c.id_map.end()) return std::optional<uint16_t>(it->second);
    const std::optional<NamedPropertyMatch> match =
        c.source_index ? c.source_index->find(prop_id) : find_named_property(c.source_names, prop_id);
    // The miss is not remembered in id_map, so the counter rises for each value dropped, not once
    // per ID.
    if (!match) {
        ++c.dropped_named_values;
        return std::optional<uint16_t>();
    }
    // IDs past 0xFFFE would wrap into the ordinary property range.
    if (c.msg_names.size() >= kMaxMsgNamedProperties)
        return std::unexpected(WriterError::copy(fmt::format(
            "named property 0x{:04X}: more than {} named properties in one message (a .msg file numbers them "
            "0x8000 to 0xFFFE)",
            prop_id, kMaxMsgNamedProperties)));
    // New IDs are handed out without gaps in order of first use: with three names already stored,
    // the next is 0x8000 + 3 = 0x8003. The size must therefore be read before the new name is
    // inserted.
    const auto new_id = static_cast<uint16_t>(kFirstNamedPropertyId + c.msg_names.size());
    MsgNamedProperty named;
    named.guid = match->guid;
    // A name is either a number or a string, and the .msg name keeps the same kind.
    if (const auto* number = std::get_if<uint32_t>(&match->entry->name))
        named.name = *number;
    else
        named.name = std::get<std::string>(match->entry->name);
    c.msg_names.emplace(new_id, std::move(named));
    c.id_map.emplace(prop_id, new_id);
    return std::optional<uint16_t>(new_id);
}

}  // namespace

// An empty optional means the property is left out and the conversion goes on; an error stops it.
WriterResult<std::optional<MsgProperty>> convert_msg_property(MsgModelConversion& conversion, uint16_t prop_id,
                                                              uint16_t prop_type, std::span<const uint8_t> value) {
    if (prop_type == kPtObject) return std::optional<MsgProperty>();
    uint16_t id = prop_id;
    if ((prop_id & 0x8000) != 0) {
        KV_TRY_ASSIGN(const std::optional<uint16_t> renumbered, renumber_named_id(conversion, prop_id));
        if (!renumbered) return std::optional<MsgProperty>();
        id = *renumbered;
    }
    // The flag stays in the type handed on, and each element is trimmed separately, so one value's
    // trimming cannot shift another's bounds.
    if ((prop_type & kPtMultipleFlag) != 0) {
        auto elements = split_multivalue_property(prop_type, value);
        // The reported tag carries the renumbered ID, which for a named property can differ from
        // the ID in the source file.
        if (!elements)
            return std::unexpected(WriterError::copy(
                fmt::format("multi-valued property 0x{:04X}{:04X}: {}", id, prop_type, elements.error())));
        std::vector<MsgBytes> values;
        values.reserve(elements->size());
        for (std::span<const uint8_t> e : *elements) values.push_back(trim_string_value(e, prop_type));
        return std::optional<MsgProperty>(
            MsgProperty::make_multi(id, prop_type, std::move(values), kMsgModelPropertyFlags));
    }
    return std::optional<MsgProperty>(
        MsgProperty::make(id, prop_type, trim_string_value(value, prop_type), kMsgModelPropertyFlags));
}

}  // namespace kelvane
