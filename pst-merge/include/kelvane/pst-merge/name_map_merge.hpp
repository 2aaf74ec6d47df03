#pragma once
// The named-property maps of several stores merged into the map of one
// output store. The base (the first map) keeps its numbering; every named
// property of a later input that the base lacks gets the next free ID, in
// order of first appearance. Each input gets a table from its own IDs to the
// output's.
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "kelvane/pst-format/messaging/name_to_id_map.hpp"
#include "kelvane/pst-writer/ltp/writer_error.hpp"

namespace kelvane {

// An input's named-property ID (0x8000 + its property index) to the output's.
using NamedIdTable = std::map<uint16_t, uint16_t>;

struct MergedNameMap {
    NameToIdMap name_map;             // the output's map; the base's bucket count
    std::vector<NamedIdTable> remaps;  // one per map, in order; [0] is the base's identity table
};

// Fails with the copy error (PST-X008): "no name maps to merge" (no maps),
// "named property 0x{:04X} has an unknown GUID index" (an entry of a later
// map whose GUID index resolves to nothing), "more than 32,767 distinct named
// properties across the inputs" (a new key past property index 0x7FFE).
[[nodiscard]] WriterResult<MergedNameMap> merge_name_maps(std::span<const NameToIdMap> maps);

// Equal bucket counts, equal GUID lists, and entries equal one by one (GUID
// index, property index, name).
[[nodiscard]] bool name_maps_equal(const NameToIdMap& a, const NameToIdMap& b);

}  // namespace kelvane
