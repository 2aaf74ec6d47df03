#include "kelvane/pst-format/messaging/message_read_ahead.hpp"

#include <utility>

#include "kelvane/pst-format/messaging/node_access.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {

MessageReadAhead read_message_ahead(const PstFile& file, NodeId nid) {
    MessageReadAhead ahead;
    ahead.nid = nid;
    auto node = open_node_data_heap(file, nid, node_label::kMessage);
    if (!node) {
        ahead.node_error = std::move(node).error();
        return ahead;
    }
    ahead.bid_sub = node->bid_sub;
    SubnodeMap subnodes;
    if (ahead.bid_sub != 0) {
        ahead.prefetched = prefetch_subnode_trees(file, ahead.bid_sub, file.limits.max_subnodes);
        const auto top = ahead.prefetched.find(ahead.bid_sub);
        if (top == ahead.prefetched.end() || !top->second) return ahead;
        subnodes = *top->second;
    }
    auto opened = open_property_context_of(file, nid, std::move(node->heap), std::move(subnodes));
    if (ahead.bid_sub != 0) ahead.proof = prove_subnode_tree_ahead(file, ahead.bid_sub, ahead.prefetched);
    if (opened) {
        ahead.message.emplace(StoreMessage(std::move(*opened), file.limits));
    } else {
        ahead.message.emplace(std::unexpected(std::move(opened).error()));
    }
    return ahead;
}

FormatStatus prove_message_read_ahead(const PstFile& file, MessageReadAhead& ahead) {
    if (ahead.node_error || ahead.bid_sub == 0) return {};
    KV_TRY_ASSIGN(ahead.tree, read_subnode_tree(file, ahead.bid_sub, ahead.proof, &ahead.prefetched));
    return {};
}

}  // namespace kelvane
