#include "kelvane/pst-split/deferred_load.hpp"

#include <utility>
#include <vector>

#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"
#include "kelvane/pst-split/mailbox_listing.hpp"
#include "mailbox/message_summaries.hpp"

namespace kelvane {
namespace {

// A tree from the walk is at most 65 levels deep (mailbox_listing.cpp).
constexpr uint64_t kMaxTreeLevels = kMaxFolderDepth + 1;

template <class Folder, class F>
void for_each_summary(Folder& folder, F&& visit, uint64_t level = 0) {
    internal_check(level < kMaxTreeLevels, "mailbox folder tree deeper than a walk builds");
    for (auto& message : folder.messages) visit(message);
    for (auto& child : folder.children) for_each_summary(child, visit, level + 1);
}

// The full load over the bytes of `ctx`'s file opened afresh (the subnode
// trees it charged and the failures it remembers start empty, as they did
// when the load would have run first): its error, or nothing when it loads,
// each of its summaries then handed to `take`.
template <class Take>
std::optional<SplitError> fresh_full_load(const ReadContext& ctx, const DeferredLoadOptions& options, Take&& take) {
    auto fresh = open_pst(ctx.file.byte_source.sharing_windows(), ctx.file.limits);
    if (!fresh) return SplitError(std::move(fresh).error());
    MailboxLoadOptions full;
    full.keep_subjects = options.keep_subjects;
    full.pool = options.pool;
    auto loaded = load_mailbox(ReadContext(*fresh, ctx.limits), full);
    if (!loaded) return std::move(loaded).error();
    for_each_summary(loaded->root_folder, take);
    return std::nullopt;
}

}  // namespace

SplitResult<MessageSummary> DeferredMessageChecks::check(const StoreMessage& message) const {
    return summarize_node(message, options_.keep_subjects);
}

void DeferredMessageChecks::record(NodeId nid, SplitResult<MessageSummary> outcome) {
    internal_check(!settled(), "a message check recorded after the load was settled");
    Slot* slot = slots_.find(nid);
    if (slot == nullptr || slot->state != State::open) return;
    if (outcome) {
        internal_check(outcome->nid == nid, "a message check recorded under another NID");
        *slot->summary = std::move(*outcome);
        slot->state = State::read;
        ++recorded_;
    } else {
        slot->state = State::failed;
        failed_ = true;
    }
}

SplitStatus DeferredMessageChecks::settle(const ReadContext& ctx, Mailbox& mailbox) {
    if (outcome_) return *outcome_;
    const auto decide = [&](SplitStatus outcome) -> SplitStatus {
        outcome_ = std::move(outcome);
        return *outcome_;
    };
    const auto full_load = [&]() -> SplitStatus {
        // The listing is the full load's, so each of its summaries has its
        // slot; they are taken for the ones the pass recorded too.
        auto error = fresh_full_load(ctx, options_, [&](MessageSummary& summary) {
            if (Slot* slot = slots_.find(summary.nid)) *slot->summary = std::move(summary);
        });
        if (error) return decide(std::unexpected(std::move(*error)));
        return decide({});
    };
    if (failed_) return full_load();

    // The messages no record came for, in the listing's order, summarised as
    // the loader summarises a folder's messages.
    std::vector<NodeId> open;
    for_each_summary(mailbox.root_folder, [&](const MessageSummary& summary) {
        const Slot* slot = slots_.find(summary.nid);
        internal_check(slot != nullptr && slot->summary == &summary, "a settled mailbox is not the one listed");
        if (slot->state == State::open) open.push_back(summary.nid);
    });
    if (!open.empty()) {
        FolderWalkState state(ctx);
        state.keep_subjects = options_.keep_subjects;
        std::optional<OrderedPool> pool;
        if (ctx.file.byte_source.concurrent_reads()) {
            if (!options_.pool) pool.emplace(default_pool_workers());
            state.pool = options_.pool ? options_.pool : &*pool;
        }
        auto summaries = summarize_messages(state, open);
        if (!summaries) return full_load();
        for (MessageSummary& summary : *summaries) {
            Slot* slot = slots_.find(summary.nid);
            *slot->summary = std::move(summary);
            slot->state = State::read;
        }
    }
    return decide({});
}

SplitResult<ListedMailbox> list_mailbox(const ReadContext& ctx, const DeferredLoadOptions& options) {
    MailboxLoadOptions listing;
    listing.keep_subjects = options.keep_subjects;
    listing.read_summaries = false;
    listing.pool = options.pool;
    auto listed = load_mailbox(ctx, listing);
    if (!listed) {
        // The full load fails too, at this failure or at a message before it.
        auto error = fresh_full_load(ctx, options, [](const MessageSummary&) {});
        return std::unexpected(error ? std::move(*error) : std::move(listed).error());
    }
    ListedMailbox out{std::move(*listed), DeferredMessageChecks()};
    out.checks.options_ = options;
    out.checks.slots_.reserve(count_mailbox_messages(out.mailbox));
    for_each_summary(out.mailbox.root_folder, [&](MessageSummary& summary) {
        out.checks.slots_.emplace(summary.nid, DeferredMessageChecks::Slot{&summary});
    });
    return out;
}

}  // namespace kelvane
