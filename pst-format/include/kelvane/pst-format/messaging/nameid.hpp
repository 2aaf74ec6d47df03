#pragma once
// Records and hashing of the name-to-ID map ([MS-PST] 2.4.7): names in the
// string stream, the lookup of a named property by property ID, the 8-byte
// NAMEID record, the hash of a string name and the bucket of an entry.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvane/pst-format/catalog/guids.hpp"
#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/messaging/name_to_id_map.hpp"

namespace kelvane {

// The name at `offset` of the string stream (property 0x0004): a 32-bit
// length and that many bytes of UTF-16LE, at any alignment. Failures are
// BadProperty (PST-M003) of node 0x61, property 0x0004.
[[nodiscard]] FormatResult<std::string> read_nameid_string(std::span<const uint8_t> stream, uint64_t offset);

struct NamedPropertyMatch {
    PropertySetGuid guid;
    const NamedPropertyEntry* entry;  // into the map searched; never null
};

// The first entry, in stored order, whose property index names `prop_id`
// (only its low 16 bits count), with its property set; nothing when no entry
// matches or the first match has a GUID index that names no GUID.
std::optional<NamedPropertyMatch> find_named_property(const NameToIdMap& map, uint32_t prop_id);

// The same lookup in logarithmic time, for callers that look up many
// properties in one map: built once per map, it keeps the first-match rule.
// The map must outlive the index and stay unchanged.
class NamedPropertyIndex {
public:
    explicit NamedPropertyIndex(const NameToIdMap& map);
    std::optional<NamedPropertyMatch> find(uint32_t prop_id) const;

private:
    const NameToIdMap* map_;
    // (property index, position of its first entry), sorted by property index.
    std::vector<std::pair<uint16_t, uint32_t>> first_;
};

// The 8-byte NAMEID record: dwPropertyID, (guid_index × 2 + n) cut to 16
// bits, property index; little-endian. `n` (1 for a string name) must be 0
// or 1 (InternalFault otherwise).
std::array<uint8_t, 8> pack_nameid_entry(uint32_t property_id, uint8_t n, uint16_t guid_index,
                                         uint16_t property_index);

// The CRC-32 (from 0, no complement) of the name as UTF-16LE without
// terminator. The name must be well-formed UTF-8 (InternalFault otherwise).
uint32_t compute_nameid_hash(std::string_view name);

// The bucket of an entry among `bucket_count` buckets (0 counts as 1).
uint32_t compute_nameid_bucket(const NamedPropertyEntry& entry, uint32_t bucket_count);

}  // namespace kelvane
