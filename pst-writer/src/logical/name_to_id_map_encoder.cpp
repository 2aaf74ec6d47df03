/*
 * Serializes a name-to-ID map as a property list: bucket count, GUID stream, entry stream, string
 * stream and one property per non-empty hash bucket. Each named property adds one record to the
 * entry stream, in map order, and a second to its bucket; string names also go to the string
 * stream.
 */
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-writer/logical/name_to_id_map_encoder.hpp"

#include <string>
#include <variant>

#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/le/utf16.hpp"
#include "kelvane/pst-format/ltp/property_context.hpp"
#include "kelvane/pst-format/messaging/name_to_id_map_reader.hpp"
#include "kelvane/pst-format/messaging/nameid.hpp"

namespace kelvane {
namespace {

void append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

}  // namespace

// Zero would leave no bucket to choose, and a count above the limit is replaced by the default
// rather than clamped.
uint32_t normalize_nameid_bucket_count(uint32_t count) {
    return count == 0 || count > kMaxNameIdBucketCount ? kDefaultNameIdBucketCount : count;
}

// Bucket n becomes the property with ID base + n, and the map's order makes the indexes ascend.
// The streams are moved out, so the map is cleared afterwards.
void collect_bucket_properties(std::map<uint32_t, std::vector<uint8_t>>& buckets,
                               std::vector<LogicalProperty>& properties) {
    for (auto& [index, stream] : buckets) {
        properties.push_back(LogicalProperty{std::move(stream), static_cast<uint16_t>(kPidTagNameidBucketBase + index),
                                             kPtBinary});
    }
    buckets.clear();
}

std::vector<LogicalProperty> encode_name_to_id_map(const NameToIdMap& map) {
    const uint32_t bucket_count = normalize_nameid_bucket_count(map.bucket_count);
    std::vector<uint8_t> entry_stream;
    entry_stream.reserve(map.entries.size() * 8);
    std::vector<uint8_t> string_stream;
    std::map<uint32_t, std::vector<uint8_t>> buckets;

    for (const NamedPropertyEntry& entry : map.entries) {
        uint32_t property_id = 0;
        uint32_t hash = 0;
        uint8_t kind = 0;
        if (const auto* number = std::get_if<uint32_t>(&entry.name)) {
            // A numeric name serves as both the entry's ID and its hash, and adds nothing to the
            // string stream.
            property_id = *number;
            hash = *number;
        } else {
            const std::string& name = std::get<std::string>(entry.name);
            auto utf16 = encode_utf16le(name);
            // Names come from strict decoding or from callers that hold UTF-8.
            internal_check(utf16.has_value(), "named property with a name that is not UTF-8");
            // The 8 covers at most three bytes of padding and the four-byte length, so the offset
            // below cannot wrap.
            internal_check(utf16->size() <= UINT32_MAX && string_stream.size() <= UINT32_MAX - 8 - utf16->size(),
                           "string stream of the name-to-ID map beyond 4 GiB");
            while (string_stream.size() % 4 != 0) string_stream.push_back(0);
            // The entry refers to the offset of the length prefix. A first name of three ASCII
            // letters takes 4 + 6 bytes at offset 0; two bytes of padding then put the next at 12.
            property_id = static_cast<uint32_t>(string_stream.size());
            append_u32_le(string_stream, static_cast<uint32_t>(utf16->size()));
            append(string_stream, *utf16);
            hash = compute_nameid_hash(name);
            kind = 1;
        }
        append(entry_stream, pack_nameid_entry(property_id, kind, entry.guid_index, entry.property_index));
        const uint32_t bucket = compute_nameid_bucket(entry, bucket_count);
        // The bucket record can differ from the entry record only in its first field, which holds
        // a string's hash instead of its offset.
        append(buckets[bucket], pack_nameid_entry(hash, kind, entry.guid_index, entry.property_index));
    }

    std::vector<LogicalProperty> properties;
    properties.reserve(4 + buckets.size());
    std::vector<uint8_t> count_bytes;
    append_u32_le(count_bytes, bucket_count);
    properties.push_back(LogicalProperty{std::move(count_bytes), kPidTagNameidBucketCount, kPtLong});
    std::vector<uint8_t> guid_stream;
    guid_stream.reserve(map.guids.size() * 16);
    for (const auto& guid : map.guids) append(guid_stream, guid);
    properties.push_back(LogicalProperty{std::move(guid_stream), kPidTagNameidStreamGuid, kPtBinary});
    properties.push_back(LogicalProperty{std::move(entry_stream), kPidTagNameidStreamEntry, kPtBinary});
    properties.push_back(LogicalProperty{std::move(string_stream), kPidTagNameidStreamString, kPtBinary});
    collect_bucket_properties(buckets, properties);
    return properties;
}

}  // namespace kelvane
