#pragma once
// The mailbox load with its message summaries deferred, for an operation
// that reads every message itself afterwards: the mailbox is listed (the
// folders walked and every check of the full load made, except that each
// listed message is only found in the node B-tree, not read), and the
// reading of each message's summary, with its checks, is left to the
// operation's own pass over its messages, which hands over what it found
// for each message it opened (check over its opened message, then record).
// Settling the load then summarises, with the loader's own step, every
// listed message no record came for (those the pass skipped or did not
// reach), and gives the full load's outcome:
//
//   - every summary read: the mailbox is the full load's, every summary in
//     its place;
//   - any summary failed (recorded or read when settling): the full load
//     runs, over the file opened afresh so that nothing the operation read
//     meanwhile changes it, and its error is the result: the first in the
//     load's order, as if it had run before anything else.
//
// An operation that defers its load settles it before any outcome of its
// own, failures included, so that a store the full load refuses is refused
// with the load's error whatever the operation met first; only a failing
// load pays for the second read.
#include <cstdint>
#include <optional>

#include "kelvane/pst-format/flat_id_map.hpp"
#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-format/messaging/store_message.hpp"
#include "kelvane/pst-format/ndb/read_context.hpp"
#include "kelvane/pst-split/mailbox.hpp"
#include "kelvane/pst-split/split_error.hpp"

namespace kelvane {

class OrderedPool;
struct ListedMailbox;

struct DeferredLoadOptions {
    // As MailboxLoadOptions::keep_subjects: the settled summaries hold their
    // subjects, or none (each subject's type is checked all the same).
    bool keep_subjects = true;
    // The pool the settle reads unrecorded summaries on when the file allows
    // concurrent reads; without one it makes its own.
    OrderedPool* pool = nullptr;
};

// What is left of the load's checks once the mailbox is listed: one slot
// per listed message. It points into the listed mailbox's folders, which
// must stay as they are (the mailbox may move) until it is settled.
class DeferredMessageChecks {
public:
    DeferredMessageChecks() = default;

    // The summary the full load reads of a message, with its checks, over the
    // caller's opened message (the message node, opened as StoreMessage::open
    // or StoreMessage::read_whole opens it). Safe on any thread.
    [[nodiscard]] SplitResult<MessageSummary> check(const StoreMessage& message) const;

    // Keeps the outcome of `check` for listed message `nid`, on the calling
    // thread; the first record of a message stands, and a NID the mailbox
    // does not list is ignored. A message whose opening failed is not
    // recorded: settling reads it with the loader's own step.
    void record(NodeId nid, SplitResult<MessageSummary> outcome);

    // Settles the load over `ctx` (the file the mailbox was listed from,
    // under the load's limits): see the top of this header. The first call
    // decides; later calls give the same outcome without reading anything.
    [[nodiscard]] SplitStatus settle(const ReadContext& ctx, Mailbox& mailbox);

    [[nodiscard]] bool settled() const { return outcome_.has_value(); }
    // Listed messages whose summary was recorded as read, and as failed.
    [[nodiscard]] uint64_t recorded() const { return recorded_; }
    [[nodiscard]] bool any_failed() const { return failed_; }

private:
    friend SplitResult<ListedMailbox> list_mailbox(const ReadContext& ctx, const DeferredLoadOptions& options);

    enum class State : uint8_t { open, read, failed };
    struct Slot {
        MessageSummary* summary = nullptr;  // in the listed mailbox
        State state = State::open;
    };

    FlatIdMap<NodeId, Slot> slots_;
    DeferredLoadOptions options_;
    uint64_t recorded_ = 0;
    bool failed_ = false;
    std::optional<SplitStatus> outcome_;
};

struct ListedMailbox {
    Mailbox mailbox;  // every summary holds its NID alone until settled
    DeferredMessageChecks checks;
};

// Lists the mailbox (load_mailbox with read_summaries false). A listing that
// fails is settled at once: the full load runs over the file opened afresh
// and its error is the result.
[[nodiscard]] SplitResult<ListedMailbox> list_mailbox(const ReadContext& ctx, const DeferredLoadOptions& options = {});

}  // namespace kelvane
