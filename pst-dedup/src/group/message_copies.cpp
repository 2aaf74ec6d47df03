/*
 * Holds encoded copies of message nodes in a record store and hands them back by NID. A copy goes
 * in by two steps: put appends its bytes and returns a place, and keep later ties that place to a
 * NID, so a place that was not kept is not found. finish closes the writing side and orders the
 * index; before it take gives nothing, and after it put gives nothing.
 */
#include "kelvane/pst-dedup/group/message_copies.hpp"

#include <algorithm>

#include "kelvane/pst-format/le.hpp"

namespace kelvane {

std::vector<uint8_t> encode_message_copy(const OutputNode& node) {
    std::vector<uint8_t> out;
    append_u32_le(out, node.nid);
    append_u32_le(out, node.parent_nid);
    append_node_record(out, node.data, node.subnodes);
    return out;
}

std::optional<OutputNode> decode_message_copy(std::span<const uint8_t> bytes) {
    // The first 8 bytes are the header, nid at 0 and parent_nid at 4; the node record begins at 8.
    if (bytes.size() < 8) return std::nullopt;
    auto streams = read_node_record(bytes.subspan(8));
    if (!streams) return std::nullopt;
    OutputNode node;
    node.nid = read_u32_le(bytes, 0);
    node.parent_nid = read_u32_le(bytes, 4);
    node.data = std::move(streams->data);
    node.subnodes = std::move(streams->subnodes);
    return node;
}

std::optional<MessageCopies::Place> MessageCopies::put(const OutputNode& node) {
    if (!records_.keeping() || finished_) return std::nullopt;
    const std::vector<uint8_t> record = encode_message_copy(node);
    if (record.size() > kLargestRecord) return std::nullopt;
    return records_.append(record);
}

void MessageCopies::keep(NodeId nid, Place place) { places_.emplace_back(nid, place); }

void MessageCopies::finish() {
    records_.finish();
    finished_ = true;
    // Both unique, which drops only adjacent equals, and the binary search in take rely on this
    // order.
    std::sort(places_.begin(), places_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // A message kept twice keeps its first place.
    places_.erase(std::unique(places_.begin(), places_.end(),
                              [](const auto& a, const auto& b) { return a.first == b.first; }),
                  places_.end());
}

std::optional<OutputNode> MessageCopies::take(NodeId nid) const {
    if (!finished_) return std::nullopt;
    const auto at = std::lower_bound(places_.begin(), places_.end(), nid,
                                     [](const auto& p, NodeId n) { return p.first < n; });
    if (at == places_.end() || at->first != nid) return std::nullopt;
    std::optional<OutputNode> node;
    if (!records_.read(at->second, [&](std::span<const uint8_t> bytes) { node = decode_message_copy(bytes); })) {
        return std::nullopt;
    }
    // The record carries its own NID, so one that decodes but belongs to another message is
    // refused.
    if (!node || node->nid != nid) return std::nullopt;
    return node;
}

}  // namespace kelvane
