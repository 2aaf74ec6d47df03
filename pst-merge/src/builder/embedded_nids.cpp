#include "embedded_nids.hpp"

#include <utility>
#include <vector>

#include "kelvane/pst-format/ndb/subnode_tree.hpp"

namespace kelvane::merge_plan {
namespace {

using PendingTrees = std::vector<std::pair<BlockId, uint32_t>>;

// The entries of one tree at `level`: the NIDs of an allocated type taken,
// the trees nested below them put on `pending`.
void take_entries(std::span<const SubnodeEntry> entries, uint32_t level, std::set<NodeId>& out,
                  PendingTrees& pending) {
    for (const SubnodeEntry& entry : entries) {
        if (is_allocated_type(nid::type_of(entry.nid))) out.insert(entry.nid);
        if (entry.bid_sub != 0 && level < kSubnodeDepthLimit) pending.emplace_back(entry.bid_sub, level + 1);
    }
}

// The trees on `pending`, the last first, each read (or taken from
// `prefetched`) and taken in turn.
MergeStatus take_pending(const PstFile& file, const NodeEntry& node, PendingTrees& pending, std::set<NodeId>& out,
                         SubnodePrefetch* prefetched = nullptr) {
    while (!pending.empty()) {
        const auto [bid, level] = pending.back();
        pending.pop_back();
        auto map = read_subnode_tree(file, bid, prefetched);
        if (!map) return std::unexpected(MergeError(FormatError::in_node(node.nid, std::move(map).error())));
        take_entries(std::span<const SubnodeEntry>(map->begin(), map->end()), level, out, pending);
    }
    return {};
}

}  // namespace

MergeStatus collect_embedded_nids(const PstFile& file, const NodeEntry& node, std::set<NodeId>& out) {
    if (node.bid_sub == 0) return {};
    // The proof of the node's tree bounds the nesting below it; the depth
    // test only keeps this walk from trusting that.
    PendingTrees pending{{node.bid_sub, 1}};
    return take_pending(file, node, pending, out);
}

MergeStatus collect_embedded_nids(const PstFile& file, const NodeEntry& node, std::span<const SubnodeEntry> top,
                                  std::span<const std::pair<BlockId, SubnodeMap>> nested, std::set<NodeId>& out) {
    PendingTrees pending;
    take_entries(top, 1, out, pending);
    if (pending.empty()) return {};
    SubnodePrefetch prefetched;
    for (const auto& [bid, map] : nested) prefetched.emplace(bid, map);
    return take_pending(file, node, pending, out, &prefetched);
}

}  // namespace kelvane::merge_plan
