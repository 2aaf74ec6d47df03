#pragma once
// encode_name_to_id_map: a NameToIdMap as the property list of the map node
// (NID 0x61, [MS-PST] 2.4.7): the bucket count, the GUID, entry and string
// streams, and one hash-bucket stream 0x1000 + b for every bucket b that
// holds an entry. The property-context writer lays the list out.
#include <cstdint>
#include <map>
#include <vector>

#include "kelvane/pst-format/messaging/name_to_id_map.hpp"
#include "kelvane/pst-writer/ltp/logical_values.hpp"

namespace kelvane {

// Bucket counts the encoder writes: 1 .. 0xF000, so that every bucket's
// property ID 0x1000 + b stays within 16 bits.
inline constexpr uint32_t kMaxNameIdBucketCount = 0xF000;

// The count the encoder writes for `count`: the count itself when it lies in
// 1 .. 0xF000, else the standard 251.
uint32_t normalize_nameid_bucket_count(uint32_t count);

// Appends, for each bucket in ascending index order, the PT_BINARY property
// 0x1000 + index (cut to 16 bits) holding that bucket's stream; the streams
// are moved out of `buckets`.
void collect_bucket_properties(std::map<uint32_t, std::vector<uint8_t>>& buckets,
                               std::vector<LogicalProperty>& properties);

// The map's properties in ascending ID order: 0x0001 (PT_LONG, the
// normalised bucket count), 0x0002, 0x0003 and 0x0004 (PT_BINARY, present
// also when empty), then the non-empty buckets. Entries are written as they
// are, in list order; every string name gets its own string entry, at an
// offset that is a multiple of 4. It cannot fail.
std::vector<LogicalProperty> encode_name_to_id_map(const NameToIdMap& map);

}  // namespace kelvane
