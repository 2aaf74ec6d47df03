#include "kelvane/pst-format/messaging/name_to_id_map_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <cstring>
#include <memory>
#include <optional>

#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/ltp/property_context.hpp"
#include "kelvane/pst-format/ltp/subnode_data.hpp"
#include "kelvane/pst-format/messaging/nameid.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {
namespace {

FormatError map_problem(uint16_t prop_id, std::string message) {
    return FormatError::bad_property(nid::kNameToIdMap, prop_id, std::move(message));
}

// Lenient: records the problem and lets the read go on. Strict: the problem
// is the error.
[[nodiscard]] FormatStatus note_map_problem(bool lenient, FormatError problem, ProblemList& problems) {
    if (!lenient) return std::unexpected(std::move(problem));
    problems.push_back(std::move(problem));
    return {};
}


// Property 0x0001: the count, nothing when missing, or the read's error.
[[nodiscard]] FormatResult<std::optional<uint32_t>> read_bucket_count(const NodePropertyContext& node) {
    KV_TRY_ASSIGN(const auto value, read_pc_property_value(node, kPidTagNameidBucketCount));
    if (value.size() < 4) return std::optional<uint32_t>{};
    return std::optional<uint32_t>{read_u32_le(value, 0)};
}

}  // namespace

[[nodiscard]] FormatResult<std::vector<uint8_t>> read_pc_property_value(const NodePropertyContext& node, uint16_t prop_id) {
    const PropertyEntry* entry = node.properties.find(prop_id);
    if (!entry) return std::vector<uint8_t>{};
    const StoredValue stored = take_inline_property_value(*entry);
    if (stored.is_inline()) return std::vector<uint8_t>(stored.bytes().begin(), stored.bytes().end());
    const SubnodeBinding binding{node.subnodes, *node.file};
    KV_TRY_ASSIGN(auto value, read_hnid_value(node.heap, stored.hnid(),
                                              [&binding](uint32_t nid) { return read_subnode_data(binding, nid); }));
    if (!value) return std::vector<uint8_t>{};
    return std::move(*value);
}

[[nodiscard]] FormatResult<NameToIdMapRead> read_name_to_id_map(const PstFile& file, bool lenient) {
    // The node, its heap and subnode map, and its property context; their
    // errors come back as they are, without a node context.
    KV_TRY_ASSIGN(auto opened, open_node_heap(file, nid::kNameToIdMap, kNameToIdMapLabel));
    KV_TRY_ASSIGN(auto properties, open_property_context(opened.heap));
    const NodePropertyContext node{std::move(opened.heap), &file, std::move(opened.subnodes), std::move(properties),
                                   nid::kNameToIdMap};

    NameToIdMapRead result;
    ProblemList& problems = result.problems;
    NameToIdMap& map = result.map;

    // Bucket count.
    if (auto count = read_bucket_count(node); !count) {
        KV_TRY(note_map_problem(lenient, std::move(count).error(), problems));
        map.bucket_count = kDefaultNameIdBucketCount;
    } else if (!*count) {
        KV_TRY(note_map_problem(lenient, map_problem(kPidTagNameidBucketCount, "missing bucket count"), problems));
        map.bucket_count = kDefaultNameIdBucketCount;
    } else {
        map.bucket_count = **count;
    }

    // GUID stream.
    bool guids_usable = false;
    if (auto guids = read_pc_property_value(node, kPidTagNameidStreamGuid); !guids) {
        KV_TRY(note_map_problem(lenient, std::move(guids).error(), problems));
    } else if (guids->size() % 16 != 0) {
        KV_TRY(note_map_problem(
            lenient, map_problem(kPidTagNameidStreamGuid, fmt::format("{} bytes, not a multiple of 16", guids->size())),
            problems));
    } else {
        guids_usable = true;
        map.guids.resize(guids->size() / 16);
        if (!guids->empty()) std::memcpy(map.guids.data(), guids->data(), guids->size());
    }

    // Entry stream: unusable means no map.
    KV_TRY_ASSIGN(const auto entries, read_pc_property_value(node, kPidTagNameidStreamEntry));
    if (entries.size() % 8 != 0) {
        return std::unexpected(
            map_problem(kPidTagNameidStreamEntry, fmt::format("{} bytes, not a multiple of 8", entries.size())));
    }

    // String stream.
    std::vector<uint8_t> strings;
    bool strings_usable = false;
    if (auto read = read_pc_property_value(node, kPidTagNameidStreamString); !read) {
        KV_TRY(note_map_problem(lenient, std::move(read).error(), problems));
    } else {
        strings = std::move(*read);
        strings_usable = true;
    }

    // The decoded names are charged by their stored (UTF-16) length, so the
    // text kept stays in proportion to the string stream.
    const uint64_t record_count = entries.size() / 8;
    map.entries.reserve(static_cast<size_t>(std::min<uint64_t>(record_count, kMaxNameIdEntries)));
    auto seen = std::make_unique<std::bitset<kMaxNameIdEntries>>();
    const uint64_t name_budget = strings_usable ? 2 * uint64_t(strings.size()) + 65536 : 0;
    uint64_t names_total = 0;

    for (uint64_t i = 0; i < record_count; ++i) {
        const std::span<const uint8_t> record = std::span<const uint8_t>(entries).subspan(i * 8, 8);
        const uint32_t property_id = read_u32_le(record, 0);
        const uint16_t guid_and_kind = read_u16_le(record, 4);
        const bool is_string = (guid_and_kind & 1) != 0;
        const uint16_t guid_index = guid_and_kind >> 1;
        const uint16_t property_index = read_u16_le(record, 6);

        if (property_index > 0x7FFE) {
            return std::unexpected(map_problem(kPidTagNameidStreamEntry,
                                               fmt::format("property index 0x{:X} out of range", property_index)));
        }
        if (guid_index >= 3) {
            if (!guids_usable) continue;
            if (size_t(guid_index - 3) >= map.guids.size()) {
                KV_TRY(note_map_problem(
                    lenient,
                    map_problem(kPidTagNameidStreamEntry, fmt::format("GUID index {} beyond the GUID stream", guid_index)),
                    problems));
                continue;
            }
        }
        NamedPropertyEntry entry;
        entry.guid_index = guid_index;
        entry.property_index = property_index;
        if (is_string) {
            if (!strings_usable) continue;
            auto name = read_nameid_string(strings, property_id);
            if (!name) {
                KV_TRY(note_map_problem(lenient, std::move(name).error(), problems));
                continue;
            }
            names_total += read_u32_le(strings, property_id);
            if (names_total > name_budget) {
                return std::unexpected(map_problem(kPidTagNameidStreamString,
                                                   "names decoded exceed the string stream (strings reused)"));
            }
            entry.name = std::move(*name);
        } else {
            entry.name = property_id;
        }
        if (seen->test(property_index)) {
            return std::unexpected(map_problem(kPidTagNameidStreamEntry,
                                               fmt::format("property ID 0x{:04X} mapped twice", 0x8000u + property_index)));
        }
        seen->set(property_index);
        map.entries.push_back(std::move(entry));
    }
    return result;
}

[[nodiscard]] FormatResult<NameToIdMap> read_name_to_id_map_strict(const PstFile& file) {
    KV_TRY_ASSIGN(auto read, read_name_to_id_map(file, false));
    return std::move(read.map);
}

}  // namespace kelvane
