/*
 * Resolves property IDs from 0x8000 up to a named-property entry and its GUID, and computes pieces
 * of the name-to-ID map: packed 8-byte entries, name hashes and bucket numbers. A lookup turns the
 * ID into a property index, takes the earliest entry that carries it, then maps that entry's GUID
 * index to a GUID. The linear find_named_property and the sorted NamedPropertyIndex give the same
 * answer for the same map; the second pays for a sort up front.
 */
#include "kelvane/pst-format/messaging/nameid.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kelvane/pst-format/crc.hpp"
#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/le/utf16.hpp"

namespace kelvane {
namespace {


FormatError string_error(std::string detail) {
    return FormatError::bad_property(nid::kNameToIdMap, kPidTagNameidStreamString, std::move(detail));
}

// The property index that names a property ID.
uint16_t index_for(uint32_t prop_id) { return static_cast<uint16_t>(prop_id - 0x8000); }

// GUID indexes 1 and 2 stand for two fixed GUIDs, and 3 onward count into map.guids, so 3 picks
// guids[0]. Index 0, or one past the list, gives nullopt although an entry was found. The match is
// built from the entry's address, so the map's entries must stay in place while it is used.
std::optional<NamedPropertyMatch> resolve(const NameToIdMap& map, const NamedPropertyEntry& entry) {
    if (entry.guid_index == 1) return NamedPropertyMatch{kPsMapi, &entry};
    if (entry.guid_index == 2) return NamedPropertyMatch{kPsPublicStrings, &entry};
    if (entry.guid_index >= 3 && size_t(entry.guid_index - 3) < map.guids.size()) {
        return NamedPropertyMatch{map.guids[entry.guid_index - 3], &entry};
    }
    return std::nullopt;
}

}  // namespace

[[nodiscard]] FormatResult<std::string> read_nameid_string(std::span<const uint8_t> stream, uint64_t offset) {
    const uint64_t size = stream.size();
    // The size test comes first because size - 4 would wrap for a shorter stream. With 10 bytes, 6
    // is the last offset accepted: its length field fills bytes 6 to 9.
    if (size < 4 || offset > size - 4) return std::unexpected(string_error(fmt::format("string offset {} out of range", offset)));
    const uint8_t* p = stream.data() + offset;
    const uint32_t length = load_u32_le(p);
    // Cannot wrap, as offset + 4 <= size holds here. An odd length is refused because UTF-16 units
    // take 2 bytes.
    if (length > size - offset - 4 || length % 2 != 0) {
        return std::unexpected(string_error(fmt::format("string at {} overruns the stream", offset)));
    }
    auto text = utf16le_to_utf8(stream.subspan(offset + 4, length));
    if (!text) return std::unexpected(string_error(fmt::format("string at {} is not valid UTF-16", offset)));
    return std::move(*text);
}

std::optional<NamedPropertyMatch> find_named_property(const NameToIdMap& map, uint32_t prop_id) {
    const uint16_t wanted = index_for(prop_id);
    for (const auto& entry : map.entries) {
        // The first match decides, even when its GUID index does not resolve; a later duplicate is
        // not tried.
        if (entry.property_index == wanted) return resolve(map, entry);
    }
    return std::nullopt;
}

// Keeps a pointer to the map and positions into its entries, so the map must outlive the index and
// its entries must not be reordered.
NamedPropertyIndex::NamedPropertyIndex(const NameToIdMap& map) : map_(&map) {
    internal_check(map.entries.size() <= UINT32_MAX, "name-to-ID map too large to index");
    first_.reserve(map.entries.size());
    for (size_t i = 0; i < map.entries.size(); ++i) first_.emplace_back(map.entries[i].property_index, uint32_t(i));
    // Stable: among equal property indexes the earliest entry comes first and is kept.
    std::stable_sort(first_.begin(), first_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // std::unique keeps the first of each run. Entries with indexes 5, 2, 5 sort to (2,1), (5,0),
    // (5,2), and (5,2) is dropped.
    first_.erase(std::unique(first_.begin(), first_.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                 first_.end());
}

std::optional<NamedPropertyMatch> NamedPropertyIndex::find(uint32_t prop_id) const {
    const uint16_t wanted = index_for(prop_id);
    const auto it = std::lower_bound(first_.begin(), first_.end(), wanted,
                                     [](const auto& item, uint16_t key) { return item.first < key; });
    if (it == first_.end() || it->first != wanted) return std::nullopt;
    return resolve(*map_, map_->entries[it->second]);
}

std::array<uint8_t, 8> pack_nameid_entry(uint32_t property_id, uint8_t n, uint16_t guid_index,
                                         uint16_t property_index) {
    internal_check(n <= 1, "NAMEID N flag must be 0 or 1");
    // The low bit holds n and the upper 15 the GUID index, so guid_index 3 with n 1 packs to 7.
    const uint16_t word = static_cast<uint16_t>(uint32_t(guid_index) * 2 + n);
    std::array<uint8_t, 8> entry{};
    store_u32_le(entry.data(), property_id);
    store_u16_le(entry.data() + 4, word);
    store_u16_le(entry.data() + 6, property_index);
    return entry;
}

uint32_t compute_nameid_hash(std::string_view name) {
    const auto units = encode_utf16le(name);
    // Names must already be valid UTF-8; a bad one is an internal fault, not a FormatError.
    internal_check(units.has_value(), "named-property name is not valid UTF-8");
    return update_crc32(0, *units);
}

// Mixes the ID or the name hash with the GUID index shifted left by one, the low bit set for
// string names. ID 0x10 with GUID index 3 gives 0x10 ^ 6 = 22, which is bucket 2 of 5.
uint32_t compute_nameid_bucket(const NamedPropertyEntry& entry, uint32_t bucket_count) {
    // Avoids a modulo by zero; with no buckets, everything lands in bucket 0.
    const uint32_t count = bucket_count == 0 ? 1 : bucket_count;
    const uint32_t guid_part = uint32_t(entry.guid_index) * 2;
    if (const auto* id = std::get_if<uint32_t>(&entry.name)) return (*id ^ guid_part) % count;
    return (compute_nameid_hash(std::get<std::string>(entry.name)) ^ (guid_part + 1)) % count;
}

}  // namespace kelvane
