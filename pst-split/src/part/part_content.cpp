// The per-entry form of the part writer and the folder counts of a part.
#include <unordered_map>

#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-split/part_content.hpp"
#include "common/folder_visit.hpp"
#include "part/part_rules.hpp"

namespace kelvane {
namespace {

// Adds an entry only for a search folder whose table exists, is filterable and yields row ids. A
// missing entry therefore means the rows are unknown, while an entry with no rows means an empty
// folder; count_folder treats the two differently. A read failure ends the whole walk, whereas an
// unfilterable table is just passed over.
SplitStatus collect_search_rows(const ReadContext& ctx, const MailboxFolder& folder,
                                const std::unordered_map<NodeId, bool>& flags, SearchFolderRows& out, uint64_t level) {
    internal_check(level < folder_visit::kMaxTreeLevels, "mailbox folder tree deeper than a walk builds");
    const NodeId table = nid::search_contents_table(folder.nid);
    if (folder.is_search_folder && find_node(ctx.file, table)) {
        KV_TRY_ASSIGN(const bool filterable, part_rules::holds_filterable_heap(ctx.file, table));
        if (filterable) {
            KV_TRY_ASSIGN(const auto ids, part_rules::table_row_ids(ctx, table));
            if (ids) out[folder.nid] = part_rules::message_search_rows(*ids, flags);
        }
    }
    for (const MailboxFolder& child : folder.children) {
        KV_TRY(collect_search_rows(ctx, child, flags, out, level + 1));
    }
    return {};
}

// A normal folder is counted from its message summaries, a search folder from its collected rows.
// For example, five messages, two of them unread, with three in the part, one of those unread,
// give in_source 5, unread_in_source 2, in_part 3 and unread_in_part 1.
void count_folder(const MailboxFolder& folder, const std::set<NodeId>& messages, const SearchFolderRows& search_rows,
                  FolderCountMap& counts) {
    FolderCounts c;
    bool counted = false;
    if (!folder.is_search_folder) {
        counted = true;
        for (const MessageSummary& m : folder.messages) {
            ++c.in_source;
            if (!m.read) ++c.unread_in_source;
            if (messages.contains(m.nid)) {
                ++c.in_part;
                if (!m.read) ++c.unread_in_part;
            }
        }
    } else if (const auto rows = search_rows.find(folder.nid); rows != search_rows.end()) {
        counted = true;
        for (const SearchRow& row : rows->second) {
            ++c.in_source;
            if (!row.read) ++c.unread_in_source;
            if (messages.contains(row.message)) {
                ++c.in_part;
                if (!row.read) ++c.unread_in_part;
            }
        }
    }
    // A search folder without collected rows gets no entry at all, rather than zeros that would
    // read as an empty folder.
    if (counted) counts[folder.nid] = c;
}

// A contents or search contents table with the rows of messages outside the
// part dropped; the node as stored when none was dropped.
SplitResult<std::optional<OutputNode>> filter_table(const PartContent& content, const NodeEntry& entry) {
    KV_TRY_ASSIGN(const bool filterable, part_rules::holds_filterable_heap(content.source, entry.nid));
    if (!filterable) return part_rules::raw_copy(content.source, entry.nid);
    auto object = load_logical_object(content.context(), entry.nid);
    if (!object) return std::unexpected(SplitError(object.error()));
    LogicalTable* table = object->node.table();
    if (!table) return std::unexpected(part_rules::not_a_table("table node", entry.nid));
    const size_t before = table->rows.size();
    retain_part_rows(table->rows, content.messages);
    // Relies on retain_part_rows only removing rows: equal sizes then prove the table unchanged.
    // Ten rows before and ten after give the raw copy, ten and seven a newly encoded table.
    if (table->rows.size() == before) return part_rules::raw_copy(content.source, entry.nid);
    return part_rules::encode_as(std::move(*object), entry);
}

}  // namespace

SplitResult<SearchFolderRows> collect_search_folder_rows(const ReadContext& ctx, const Mailbox& mailbox) {
    // Built once for the whole mailbox, because a search table's row ids are matched with read
    // flags of messages that sit in other folders.
    const std::unordered_map<NodeId, bool> flags = part_rules::mailbox_read_flags(mailbox);
    SearchFolderRows rows;
    KV_TRY(collect_search_rows(ctx, mailbox.root_folder, flags, rows, 0));
    return rows;
}

// Entries are assigned, not added to: a folder counted again replaces its earlier counts, and
// other entries in the caller's map stay.
void count_part_folder_messages(const MailboxFolder& folder, const std::set<NodeId>& messages,
                                const SearchFolderRows& search_rows, FolderCountMap& counts) {
    folder_visit::visit_folders(folder, [&](const MailboxFolder& f) {
        count_folder(f, messages, search_rows, counts);
        return true;
    });
}

// With an empty message set the part's counts are all zero and only the source's are filled;
// PartSourceIndex::build uses it so, and part_counts adds each part's share on top.
FolderCountMap collect_part_folder_counts(const Mailbox& mailbox, const std::set<NodeId>& messages,
                                          const SearchFolderRows& search_rows) {
    FolderCountMap counts;
    count_part_folder_messages(mailbox.root_folder, messages, search_rows, counts);
    return counts;
}

// There are three outcomes: a node to write, an empty optional for a node the part leaves out, or
// an error.
SplitResult<std::optional<OutputNode>> write_part_content(const PartContent& content, const NodeEntry& entry) {
    const NodeId id = entry.nid;
    // Tested before the type switch, so that no case below can copy these two nodes.
    if (id == kPartDroppedNodeE01 || id == kPartDroppedNodeEE1) return std::optional<OutputNode>{};
    switch (nid::type_of(id)) {
        case nid::kTypeNormalMessage:
            if (!content.messages.contains(id)) return std::optional<OutputNode>{};
            return part_rules::raw_copy(content.source, id);
        case nid::kTypeNormalFolder:
        case nid::kTypeSearchFolder:
            // A null result means the folder needs no new counts, and its node is copied without
            // being decoded.
            if (const FolderCounts* counts = part_rules::differing_counts(content, id)) {
                return part_rules::rewrite_folder(content, entry, *counts);
            }
            return part_rules::raw_copy(content.source, id);
        case nid::kTypeHierarchyTable: {
            auto object = load_logical_object(content.context(), id);
            if (!object) return std::unexpected(SplitError(object.error()));
            return part_rules::update_hierarchy(content, entry, *object);
        }
        case nid::kTypeContentsTable:
        case nid::kTypeSearchContentsTable: return filter_table(content, entry);
        default: break;
    }
    // Reached only by types the switch does not handle. Without a store_name the message store is
    // copied like any other node.
    if (id == nid::kMessageStore && content.store_name) return part_rules::rename_store(content, entry);
    return part_rules::raw_copy(content.source, id);
}

NodeItem<SplitError> PartContentSource::next_node() {
    const NodeMap& map = content_.source.node_map;
    while (next_ < map.size()) {
        // The position advances before the entry is written, so a call after a failure goes on
        // with the next entry.
        const NodeEntry& entry = map[next_++];
        KV_TRY_ASSIGN(std::optional<OutputNode> produced, write_part_content(content_, entry));
        // An empty optional returned from here would read as the end of the nodes, so left-out
        // entries are skipped inside the loop. With three entries and the second left out, the
        // calls give the first, the third, then the end.
        if (produced) return produced;
    }
    return std::optional<OutputNode>{};
}

}  // namespace kelvane
