#include "embedded_nids.hpp"

#include <utility>
#include <vector>

#include "kelvane/pst-format/ndb/subnode_tree.hpp"

namespace kelvane::merge_plan {

bool is_allocated_type(uint32_t type) {
    switch (type) {
        case nid::kTypeNormalFolder:
        case nid::kTypeSearchFolder:
        case nid::kTypeNormalMessage:
        case 0x06:
        case 0x07:
        case 0x08:  // associated message
        case nid::kTypeHierarchyTable:
        case nid::kTypeContentsTable:
        case nid::kTypeAssociatedContentsTable:
        case nid::kTypeSearchContentsTable:
            return true;
        default:
            return false;
    }
}

MergeStatus collect_embedded_nids(const PstFile& file, const NodeEntry& node, std::set<NodeId>& out) {
    if (node.bid_sub == 0) return {};
    // The proof of the node's tree bounds the nesting below it; the depth
    // test only keeps this walk from trusting that.
    std::vector<std::pair<BlockId, uint32_t>> pending{{node.bid_sub, 1}};
    while (!pending.empty()) {
        const auto [bid, level] = pending.back();
        pending.pop_back();
        auto map = read_subnode_tree(file, bid);
        if (!map) return std::unexpected(MergeError(FormatError::in_node(node.nid, std::move(map).error())));
        for (const SubnodeEntry& entry : *map) {
            if (is_allocated_type(nid::type_of(entry.nid))) out.insert(entry.nid);
            if (entry.bid_sub != 0 && level < kSubnodeDepthLimit) pending.emplace_back(entry.bid_sub, level + 1);
        }
    }
    return {};
}

}  // namespace kelvane::merge_plan
