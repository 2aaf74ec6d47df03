/*
 * Decodes a property context from data blocks and subnode specs held in memory into a map keyed by
 * property ID. Values stored in the entry are copied directly; the rest are resolved through the
 * heap or, by NID, through a reader over the subnode list. read_listed_subnode_data offers the
 * same NID lookup for a single subnode.
 */
#include "kelvane/pst-writer/logical/property_map.hpp"

#include <algorithm>
#include <utility>

#include "kelvane/pst-format/ltp/heap.hpp"
#include "kelvane/pst-format/ltp/property_context.hpp"

namespace kelvane {
namespace {

std::vector<uint8_t> join_chunks(const std::vector<std::vector<uint8_t>>& chunks) {
    std::size_t total = 0;
    for (const auto& c : chunks) total += c.size();
    std::vector<uint8_t> out;
    out.reserve(total);
    for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
    return out;
}

FormatError no_such_subnode(uint32_t nid) { return FormatError::bad_value_reference(nid, "no such subnode"); }

}  // namespace

// The data chunks are joined into one buffer. If the NID occurs twice the first wins, and an
// unlisted NID is an error, not an empty result.
[[nodiscard]] FormatResult<std::vector<uint8_t>> read_listed_subnode_data(std::span<const SubnodeSpec> subnodes, uint32_t nid) {
    for (const SubnodeSpec& s : subnodes) {
        if (s.nid == nid) return join_chunks(s.data);
    }
    return std::unexpected(no_such_subnode(nid));
}

[[nodiscard]] WriterResult<PropertyMap> read_property_map(std::span<const std::vector<uint8_t>> data,
                                            std::span<const SubnodeSpec> subnodes) {
    // The heap gets its own copy of the blocks, so the caller's data stays untouched.
    auto heap = open_heap_standard(std::vector<std::vector<uint8_t>>(data.begin(), data.end()));
    if (!heap) return std::unexpected(WriterError(std::move(heap).error()));
    auto pc = open_property_context(*heap);
    if (!pc) return std::unexpected(WriterError(std::move(pc).error()));

    // First match by NID, without a scan of the list per reference.
    std::vector<std::pair<uint32_t, std::size_t>> index;
    index.reserve(subnodes.size());
    for (std::size_t i = 0; i < subnodes.size(); ++i) index.emplace_back(subnodes[i].nid, i);
    // Stability keeps equal NIDs in list order, so lower_bound lands on the one that
    // read_listed_subnode_data would return.
    std::stable_sort(index.begin(), index.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const SubnodeReader reader = [&](uint32_t nid) -> FormatResult<std::vector<uint8_t>> {
        auto it = std::lower_bound(index.begin(), index.end(), nid,
                                   [](const auto& e, uint32_t n) { return e.first < n; });
        if (it == index.end() || it->first != nid) return std::unexpected(no_such_subnode(nid));
        return join_chunks(subnodes[it->second].data);
    };

    PropertyMap map;
    for (const PropertyEntry& entry : *pc) {
        const StoredValue stored = take_inline_property_value(entry);
        std::vector<uint8_t> value;
        if (stored.is_inline()) {
            value.assign(stored.bytes().begin(), stored.bytes().end());
        } else {
            auto resolved = read_hnid_value(*heap, stored.hnid(), reader);
            if (!resolved) return std::unexpected(WriterError(std::move(resolved).error()));
            // A reference that resolves to no value leaves an empty one, and the property is still
            // listed.
            if (*resolved) value = std::move(**resolved);
        }
        // A repeated property ID overwrites the earlier entry.
        map.insert_or_assign(entry.prop_id, PropertyMapValue{entry.prop_type, std::move(value)});
    }
    return map;
}

}  // namespace kelvane
