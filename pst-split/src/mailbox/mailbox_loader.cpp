#include <optional>

#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/messaging/message_store.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-split/mailbox.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"

namespace kelvane {

std::vector<NodeId> collect_unlisted_message_nids(const PstFile& file,
                                                  const FlatIdMap<NodeId, NodeId>& message_folders) {
    std::vector<NodeId> unlisted;
    for (const NodeEntry& entry : file.node_map) {
        if (nid::type_of(entry.nid) == nid::kTypeNormalMessage && !message_folders.contains(entry.nid)) {
            unlisted.push_back(entry.nid);
        }
    }
    return unlisted;
}

SplitResult<Mailbox> load_mailbox(const ReadContext& ctx) { return load_mailbox(ctx, MailboxLoadOptions{}); }

SplitResult<Mailbox> load_mailbox(const ReadContext& ctx, const MailboxLoadOptions& options) {
    FolderWalkState state(ctx);
    state.keep_subjects = options.keep_subjects;
    state.take_messages = options.take_messages;
    state.read_summaries = options.read_summaries;
    state.take_subnode_tree = options.take_subnode_tree;
    std::size_t messages = 0;
    for (const NodeEntry& entry : ctx.file.node_map) messages += nid::type_of(entry.nid) == nid::kTypeNormalMessage;
    state.message_folders.reserve(messages);
    std::optional<OrderedPool> pool;
    if (ctx.file.byte_source.concurrent_reads()) {
        if (!options.pool) pool.emplace(default_pool_workers());
        state.pool = options.pool ? options.pool : &*pool;
    }
    KV_TRY_ASSIGN(auto store, open_message_store(ctx.with_pool(state.pool), &state.kept_row_ids));
    KV_TRY_ASSIGN(auto root, walk_folder(state, nid::kRootFolder, 0));
    // Every listed NID is a normal message whose node was read (or, without
    // summaries, found) above, each listed once: when as many are listed as the node map holds, none is
    // left out, and the node map need not be searched for one.
    if (state.message_folders.size() != messages) {
        std::vector<NodeId> unlisted = collect_unlisted_message_nids(ctx.file, state.message_folders);
        if (!unlisted.empty()) return std::unexpected(SplitError::unlisted(std::move(unlisted)));
    }
    Mailbox mailbox{store.display_name, std::move(root), store.ipm_subtree_nid, MessageStore{}};
    mailbox.store = std::move(store);
    return mailbox;
}

}  // namespace kelvane
