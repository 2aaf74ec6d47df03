#pragma once
// The summaries of the messages a contents table lists, read on the calling
// thread or spread over the walk's pool. Both ways give the same summaries
// and the same first error: the steps that change the opened file (the
// subnode tree of each message, which the file remembers and charges) run on
// the calling thread in the table's order; the rest of each message (its data
// tree, heap, property context and the six properties) is read on the
// workers, which only read the file.
#include <span>
#include <vector>

#include "kelvane/pst-format/messaging/node_access.hpp"
#include "kelvane/pst-format/messaging/store_message.hpp"
#include "kelvane/pst-split/mailbox.hpp"

namespace kelvane {

// The summary of one message node. Without `keep_subject` the subject is
// looked up and its type checked as always, but not decoded: the summary has
// no subject.
[[nodiscard]] SplitResult<MessageSummary> summarize_message(const PstFile& file, NodeId nid, bool keep_subject = true);

// The summary of an opened message.
[[nodiscard]] SplitResult<MessageSummary> summarize_node(const StoreMessage& message, bool keep_subject = true);

// The summaries of `messages`, in order; the first failure in that order is
// the error. Without the state's read_summaries, each message is only found
// in the node B-tree (PST-M001, as a read gives it, for the first that is
// not) and its summary
// holds its NID alone.
[[nodiscard]] SplitResult<std::vector<MessageSummary>> summarize_messages(const FolderWalkState& state,
                                                                          std::span<const NodeId> messages);

}  // namespace kelvane
