#pragma once
// The node rules both forms of the part writer share.
#include <optional>
#include <unordered_map>
#include <vector>

#include "kelvane/pst-split/part_content.hpp"

namespace kelvane::part_rules {

// The node as stored.
[[nodiscard]] SplitResult<std::optional<OutputNode>> raw_copy(const PstFile& source, NodeId nid);

// An encoded object under the entry's NID and parent.
[[nodiscard]] SplitResult<std::optional<OutputNode>> encode_as(LogicalObject object, const NodeEntry& entry);

// A folder or search folder whose counts differ: its property context with
// the content and unread counts of the part.
[[nodiscard]] SplitResult<std::optional<OutputNode>> rewrite_folder(const PartContent& content, const NodeEntry& entry,
                                                                    const FolderCounts& counts);
// The same over the folder's object already decoded (a copy the rewrite takes).
[[nodiscard]] SplitResult<std::optional<OutputNode>> rewrite_folder(const NodeEntry& entry, const FolderCounts& counts,
                                                                    LogicalObject object);

// A hierarchy table with the count cells of every row whose folder's counts
// differ replaced; the node as stored when no cell changed. `object` is the
// table decoded.
[[nodiscard]] SplitResult<std::optional<OutputNode>> update_hierarchy(const PartContent& content,
                                                                      const NodeEntry& entry,
                                                                      const LogicalObject& object);

// The message store with the content's store name as its display name.
[[nodiscard]] SplitResult<std::optional<OutputNode>> rename_store(const PartContent& content, const NodeEntry& entry);
// The same over the store's object already decoded (a copy the rename takes).
[[nodiscard]] SplitResult<std::optional<OutputNode>> rename_store(const PartContent& content, const NodeEntry& entry,
                                                                  LogicalObject object);

// The shape refusals (PST-S001).
SplitError not_a_table(const char* what, NodeId nid);

// Whether a contents or search contents node holds rows to filter: its heap
// is a table context (or a property context, which the caller refuses). A
// heap of another kind (the mail client keeps one under the search contents
// NID of its "All Messages" search folder) lists no rows the part writer
// knows, and the node is copied as stored.
[[nodiscard]] SplitResult<bool> holds_filterable_heap(const PstFile& source, NodeId nid);

// The row IDs of a table node in table order, or nothing when the source has
// no such node.
[[nodiscard]] SplitResult<std::optional<std::vector<NodeId>>> table_row_ids(const ReadContext& ctx, NodeId table);

// Message NID -> read flag over every folder of the mailbox.
std::unordered_map<NodeId, bool> mailbox_read_flags(const Mailbox& mailbox);

// The rows of a search contents table (`ids`, in table order) that list a
// normal message, with the message's read flag.
std::vector<SearchRow> message_search_rows(const std::vector<NodeId>& ids,
                                           const std::unordered_map<NodeId, bool>& read_flags);

// The folder rule: counts that differ from the source's.
const FolderCounts* differing_counts(const PartContent& content, NodeId folder);

}  // namespace kelvane::part_rules
