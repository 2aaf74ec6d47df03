#include "mailbox/message_summaries.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/messaging/message_read_ahead.hpp"
#include "kelvane/pst-format/messaging/node_access.hpp"
#include "kelvane/pst-format/messaging/property_getters.hpp"
#include "kelvane/pst-format/ndb/node_runs.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"

namespace kelvane {
namespace {

// One message as a worker leaves it (message_read_ahead.hpp): the message
// read ahead, and its summary over the maps read ahead or the error met
// reading it; neither when the calling thread must read the message itself.
struct PreparedMessage {
    MessageReadAhead ahead;
    std::optional<MessageSummary> summary;
    std::optional<SplitError> summary_error;
};

// The blocks a message's summary reads where they lie together: its data
// block, with its subnode tree's block when the two touch. The blocks
// between a message's data block and its subnode tree are mostly its
// attachments', which the summary does not read.
std::optional<FileSpan> summary_blocks_span(const PstFile& file, NodeId nid) {
    const NodeEntry* entry = find_node(file, nid);
    const BlockEntry* data = entry ? find_block(file, entry->bid_data) : nullptr;
    if (!data) return std::nullopt;
    const FormatGeometry& g = file.geometry();
    FileSpan span{data->ib, data->ib + block_slot_size(data->cb, g)};
    if (const BlockEntry* sub = entry->bid_sub != 0 ? find_block(file, entry->bid_sub) : nullptr) {
        const FileSpan tree{sub->ib, sub->ib + block_slot_size(sub->cb, g)};
        if (tree.first == span.end) span.end = tree.end;
        if (tree.end == span.first) span.first = tree.first;
    }
    return span;
}

PreparedMessage prepare_message(const PstFile& file, NodeId nid, bool keep_subject) {
    PreparedMessage p{read_message_ahead(file, nid), std::nullopt, std::nullopt};
    if (p.ahead.message) {
        if (!*p.ahead.message) {
            p.summary_error = SplitError(std::move(*p.ahead.message).error());
        } else if (auto summary = summarize_node(**p.ahead.message, keep_subject)) {
            p.summary = std::move(*summary);
        } else {
            p.summary_error = std::move(summary).error();
        }
        p.ahead.message.reset();
    }
    return p;
}

// The calling thread's part, in the table's order.
SplitResult<MessageSummary> finish_message(const PstFile& file, PreparedMessage& p, bool keep_subject) {
    if (p.ahead.node_error) return std::unexpected(SplitError(wrap_in_node(std::move(*p.ahead.node_error), p.ahead.nid)));
    if (auto proved = prove_message_read_ahead(file, p.ahead); !proved) {
        return std::unexpected(SplitError(wrap_in_node(std::move(proved).error(), p.ahead.nid)));
    }
    if (p.summary_error) return std::unexpected(std::move(*p.summary_error));
    if (p.summary) return std::move(*p.summary);
    return summarize_message(file, p.ahead.nid, keep_subject);
}

// The subnode tree of a message whose summary was taken, handed to the
// state's taker: the map proven for it when it was read ahead, and the maps
// read ahead with it; else none.
void hand_over_subnode_tree(const FolderWalkState& state, NodeId nid, MessageReadAhead* ahead) {
    if (!state.take_subnode_tree) return;
    if (!ahead) {
        const NodeEntry* node = find_node(state.ctx.file, nid);
        state.take_subnode_tree(nid, node ? node->bid_sub : 0, nullptr, nullptr);
        return;
    }
    if (ahead->bid_sub == 0) {
        state.take_subnode_tree(nid, 0, nullptr, nullptr);
        return;
    }
    state.take_subnode_tree(nid, ahead->bid_sub, &ahead->tree, &ahead->prefetched);
}

}  // namespace

SplitResult<MessageSummary> summarize_node(const StoreMessage& message, bool keep_subject) {
    MessageSummary summary;
    summary.nid = message.nid();
    // Each later time is read only when the earlier ones gave nothing.
    KV_TRY_ASSIGN(summary.date, message.first_message_time());
    KV_TRY_ASSIGN(summary.size, message.message_size());
    KV_TRY_ASSIGN(summary.read, message.is_read());
    if (keep_subject) {
        KV_TRY_ASSIGN(summary.subject, message.subject());
    } else {
        PropertyViewScratch scratch;
        KV_TRY(get_property_view(message.node(), kPidTagSubject, kPtUnicode, scratch));
    }
    return summary;
}

SplitResult<MessageSummary> summarize_message(const PstFile& file, NodeId nid, bool keep_subject) {
    KV_TRY_ASSIGN(const StoreMessage message, StoreMessage::open(file, nid));
    return summarize_node(message, keep_subject);
}

SplitResult<std::vector<MessageSummary>> summarize_messages(const FolderWalkState& state,
                                                            std::span<const NodeId> messages) {
    std::vector<MessageSummary> out;
    out.reserve(messages.size());
    if (!state.read_summaries) {
        for (const NodeId nid : messages) {
            if (!find_node(state.ctx.file, nid)) {
                return std::unexpected(SplitError(wrap_in_node(FormatError::node_not_found(nid, node_label::kMessage), nid)));
            }
            MessageSummary listed;
            listed.nid = nid;
            out.push_back(std::move(listed));
        }
        return out;
    }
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
            if (!keep(summarize_message(state.ctx.file, nid, state.keep_subjects))) {
                return std::unexpected(std::move(*failure));
            }
            hand_over_subnode_tree(state, nid, nullptr);
        }
        return out;
    }
    const PstFile& file = state.ctx.file;
    const bool keep_subject = state.keep_subjects;
    // A claim's messages are read in runs (node_runs.hpp) of the blocks
    // their summaries read.
    ClaimRuns runs(messages.size(), state.pool->chunk());
    const auto read_run_ahead = [&](size_t i) {
        runs.read_before(file, i, [&](size_t k) { return summary_blocks_span(file, messages[k]); });
    };
    const bool done = state.pool->run<PreparedMessage>(
        messages.size(),
        [&](std::size_t i) {
            read_run_ahead(i);
            return prepare_message(file, messages[i], keep_subject);
        },
        [&](std::size_t, PreparedMessage& p) {
            if (!keep(finish_message(file, p, keep_subject))) return false;
            hand_over_subnode_tree(state, p.ahead.nid, &p.ahead);
            return true;
        });
    if (!done) return std::unexpected(std::move(*failure));
    return out;
}

}  // namespace kelvane
