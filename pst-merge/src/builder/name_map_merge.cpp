/*
 * Folds the named-property maps of several inputs into one, and gives each input a table from its
 * own property IDs to the output's. The first map is the base: it is copied whole and its IDs map
 * to themselves. Properties of later maps are matched by GUID and name through one shared index,
 * and take either the ID already there or the next free one. The tables come back in input order,
 * so a table's position is that of its map.
 */
#include "kelvane/pst-merge/name_map_merge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <unordered_map>

#include "kelvane/pst-format/catalog/guids.hpp"

namespace kelvane {
namespace {

// Added to 0x8000 this gives 0xFFFE, so 0xFFFF is never handed out as a new ID.
constexpr uint16_t kMaxPropertyIndex = 0x7FFE;

// The GUID a map's GUID index names, or nothing (index 0, or past the list).
std::optional<PropertySetGuid> resolve_guid(const NameToIdMap& map, uint16_t guid_index) {
    if (guid_index == 1) return kPsMapi;
    if (guid_index == 2) return kPsPublicStrings;
    // Index 3 is the first listed GUID: with two listed, 3 and 4 resolve and 5 does not. Testing
    // for less than 3 first keeps the subtraction from wrapping.
    if (guid_index < 3 || size_t{guid_index} - 3 >= map.guids.size()) return std::nullopt;
    return map.guids[guid_index - 3];
}

// A named property's identity as one byte string: the GUID, a kind byte and
// the name (the number little-endian, or the text's bytes). Equal strings are
// equal keys; a numeric name never equals a string name.
std::string key_of(const PropertySetGuid& guid, const NamedPropertyEntry& entry) {
    std::string key(guid.begin(), guid.end());
    if (const uint32_t* lid = std::get_if<uint32_t>(&entry.name)) {
        key.push_back('\0');
        for (int i = 0; i < 4; ++i) key.push_back(static_cast<char>(*lid >> (8 * i)));
    } else {
        key.push_back('\1');
        key.append(std::get<std::string>(entry.name));
    }
    return key;
}

uint16_t property_id_of(const NamedPropertyEntry& entry) { return static_cast<uint16_t>(0x8000u + entry.property_index); }

}  // namespace

WriterResult<MergedNameMap> merge_name_maps(std::span<const NameToIdMap> maps) {
    if (maps.empty()) return std::unexpected(WriterError::copy("no name maps to merge"));
    const NameToIdMap& base = maps.front();
    MergedNameMap result;
    result.name_map = base;

    std::unordered_map<std::string, uint16_t> index;
    index.reserve(base.entries.size() * 2);
    uint32_t next_index = 0;
    NamedIdTable base_table;
    for (const NamedPropertyEntry& entry : base.entries) {
        // One past the highest index rather than the entry count, so gaps cannot cause a clash:
        // indexes 0, 1 and 7 give 8.
        next_index = std::max<uint32_t>(next_index, uint32_t{entry.property_index} + 1);
        base_table.emplace_hint(base_table.end(), property_id_of(entry), property_id_of(entry));
        // A base entry whose GUID does not resolve keeps its ID but cannot be matched by later
        // inputs. If two base entries share a key, the first one's ID stands.
        if (auto guid = resolve_guid(base, entry.guid_index)) index.emplace(key_of(*guid, entry), property_id_of(entry));
    }
    result.remaps.push_back(std::move(base_table));

    for (size_t m = 1; m < maps.size(); ++m) {
        const NameToIdMap& input = maps[m];
        NamedIdTable table;
        for (const NamedPropertyEntry& entry : input.entries) {
            const auto guid = resolve_guid(input, entry.guid_index);
            if (!guid) {
                return std::unexpected(WriterError::copy(
                    fmt::format("named property 0x{:04X} has an unknown GUID index", property_id_of(entry))));
            }
            std::string key = key_of(*guid, entry);
            uint16_t output_id = 0;
            // The index also holds what earlier inputs added, so a property missing from the base
            // but used by two inputs gets one ID.
            if (auto found = index.find(key); found != index.end()) {
                output_id = found->second;
            } else {
                // Only a new name needs a free index; known names still resolve when the range is
                // full.
                if (next_index > kMaxPropertyIndex) {
                    return std::unexpected(
                        WriterError::copy("more than 32,767 distinct named properties across the inputs"));
                }
                uint16_t guid_index = 0;
                if (*guid == kPsMapi) {
                    guid_index = 1;
                } else if (*guid == kPsPublicStrings) {
                    guid_index = 2;
                } else {
                    auto& guids = result.name_map.guids;
                    auto at = std::find(guids.begin(), guids.end(), *guid);
                    // The insertion may move the list, so the position is taken from the iterator
                    // it returns.
                    if (at == guids.end()) at = guids.insert(guids.end(), *guid);
                    guid_index = static_cast<uint16_t>(3 + (at - guids.begin()));
                }
                const auto property_index = static_cast<uint16_t>(next_index++);
                result.name_map.entries.push_back(NamedPropertyEntry{entry.name, guid_index, property_index});
                output_id = static_cast<uint16_t>(0x8000u + property_index);
                index.emplace(std::move(key), output_id);
            }
            table[property_id_of(entry)] = output_id;
        }
        result.remaps.push_back(std::move(table));
    }
    return result;
}

bool name_maps_equal(const NameToIdMap& a, const NameToIdMap& b) {
    // Entry order counts: the same properties listed in another order compare unequal.
    return a.bucket_count == b.bucket_count && a.guids == b.guids && a.entries == b.entries;
}

}  // namespace kelvane
