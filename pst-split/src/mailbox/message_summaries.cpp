#include "mailbox/message_summaries.hpp"

#include <optional>
#include <utility>

#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"

namespace kelvane {
namespace {

// One message as a worker leaves it: the error of the steps before its
// subnode tree, or the tree still to be read on the calling thread (with the
// maps the worker read ahead) and the summary read over those maps. Without
// a summary (the worker could not read the tree), the calling thread reads
// the message again itself.
struct PreparedMessage {
    NodeId nid = 0;
    std::optional<SplitError> early;
    BlockId bid_sub = 0;
    SubnodePrefetch prefetched;
    // The message's subnode map once the calling thread has read it: kept
    // here so that the worker that reuses the slot frees it.
    SubnodeMap tree;
    // The worker's summary, or the error it met reading it; neither when the
    // calling thread must read the message itself.
    std::optional<MessageSummary> summary;
    std::optional<SplitError> summary_error;
};

PreparedMessage prepare_message(const PstFile& file, NodeId nid) {
    PreparedMessage p;
    p.nid = nid;
    auto node = open_node_data_heap(file, nid, node_label::kMessage);
    if (!node) {
        p.early = SplitError(wrap_in_node(std::move(node).error(), nid));
        return p;
    }
    p.bid_sub = node->bid_sub;
    SubnodeMap subnodes;
    if (p.bid_sub != 0) {
        p.prefetched = prefetch_subnode_trees(file, p.bid_sub, file.limits.max_subnodes);
        auto top = p.prefetched.find(p.bid_sub);
        if (top == p.prefetched.end() || !top->second) return p;
        subnodes = *top->second;
    }
    auto opened = open_property_context_of(file, nid, std::move(node->heap), std::move(subnodes));
    if (!opened) {
        p.summary_error = SplitError(std::move(opened).error());
    } else if (auto summary = summarize_node(StoreMessage(std::move(*opened), file.limits))) {
        p.summary = std::move(*summary);
    } else {
        p.summary_error = std::move(summary).error();
    }
    return p;
}

// The calling thread's part, in the table's order.
SplitResult<MessageSummary> finish_message(const PstFile& file, PreparedMessage& p) {
    if (p.early) return std::unexpected(std::move(*p.early));
    if (p.bid_sub != 0) {
        auto tree = read_subnode_tree(file, p.bid_sub, &p.prefetched);
        if (!tree) return std::unexpected(SplitError(wrap_in_node(std::move(tree).error(), p.nid)));
        p.tree = std::move(*tree);
    }
    if (p.summary_error) return std::unexpected(std::move(*p.summary_error));
    if (p.summary) return std::move(*p.summary);
    return summarize_message(file, p.nid);
}

}  // namespace

SplitResult<MessageSummary> summarize_node(const StoreMessage& message) {
    MessageSummary summary;
    summary.nid = message.nid();
    // Each later time is read only when the earlier ones gave nothing.
    KV_TRY_ASSIGN(summary.date, message.first_message_time());
    KV_TRY_ASSIGN(summary.size, message.message_size());
    KV_TRY_ASSIGN(summary.read, message.is_read());
    KV_TRY_ASSIGN(summary.subject, message.subject());
    return summary;
}

SplitResult<MessageSummary> summarize_message(const PstFile& file, NodeId nid) {
    KV_TRY_ASSIGN(const StoreMessage message, StoreMessage::open(file, nid, file.limits));
    return summarize_node(message);
}

SplitResult<std::vector<MessageSummary>> summarize_messages(const FolderWalkState& state,
                                                            std::span<const NodeId> messages) {
    std::vector<MessageSummary> out;
    out.reserve(messages.size());
    std::optional<SplitError> failure;
    const auto keep = [&](SplitResult<MessageSummary> summary) {
        if (!summary) {
            failure = std::move(summary).error();
            return false;
        }
        out.push_back(std::move(*summary));
        return true;
    };
    if (!state.pool) {
        for (const NodeId nid : messages) {
            if (!keep(summarize_message(state.file, nid))) return std::unexpected(std::move(*failure));
        }
        return out;
    }
    const PstFile& file = state.file;
    const bool done = state.pool->run<PreparedMessage>(
        messages.size(), [&](std::size_t i) { return prepare_message(file, messages[i]); },
        [&](std::size_t, PreparedMessage& p) { return keep(finish_message(file, p)); });
    if (!done) return std::unexpected(std::move(*failure));
    return out;
}

}  // namespace kelvane
