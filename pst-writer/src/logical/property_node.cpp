/*
 * Builds a property node ready for writing from a property list and subnodes that already exist,
 * and measures encoded nodes. New subnodes are numbered from first_new_subnode_index, so they
 * cannot collide with the existing ones.
 */
#include "kelvane/pst-writer/logical/property_node.hpp"

#include <algorithm>

#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-writer/ltp/property_context_writer.hpp"

namespace kelvane {

uint32_t first_new_subnode_index(std::span<const SubnodeSpec> existing_subnodes) {
    if (existing_subnodes.empty()) return kFirstSubnodeIndex;
    uint32_t highest = 0;
    // The low five bits of a NID are its type, so the shift leaves the index: a highest NID of
    // 0x10025 gives 0x801, and numbering goes on at 0x802 unless kFirstSubnodeIndex is above
    // 0x801.
    for (const auto& s : existing_subnodes) highest = std::max(highest, s.nid >> 5);
    return highest < kFirstSubnodeIndex ? kFirstSubnodeIndex : highest + 1;
}

[[nodiscard]] WriterResult<OutputNode> encode_property_node(uint32_t nid, uint32_t parent_nid,
                                              std::span<const LogicalProperty> properties,
                                              std::vector<SubnodeSpec>&& existing_subnodes) {
    std::vector<SubnodeSpec> existing = std::move(existing_subnodes);
    uint32_t counter = first_new_subnode_index(existing);
    KV_TRY_ASSIGN(EncodedNode encoded, write_property_context(properties, counter));
    OutputNode node;
    node.data = std::move(encoded.data);
    node.subnodes = std::move(encoded.subnodes);
    node.subnodes.reserve(node.subnodes.size() + existing.size());
    for (auto& s : existing) node.subnodes.push_back(std::move(s));
    node.nid = nid;
    node.parent_nid = parent_nid;
    return node;
}

// Counts data bytes only, through all levels of children, without block or tree overhead.
uint64_t measure_encoded_size(const DataChunks& data, std::span<const SubnodeSpec> subnodes) {
    uint64_t total = 0;
    for (const auto& chunk : data) total += chunk.size();
    for (const auto& s : subnodes) total += measure_encoded_size(s.data, s.children);
    return total;
}

}  // namespace kelvane
