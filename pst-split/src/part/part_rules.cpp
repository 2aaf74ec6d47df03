/*
 * Turns source nodes into the output nodes of a part, changing only folder counts and the store's
 * display name. An edit runs through three stages: the node is decoded into a LogicalObject,
 * values are replaced in it, and encode_as packs the result under the source node's identity. A
 * hierarchy table in which no row needs new counts skips the last stage and goes through raw_copy.
 * The functions keep no state between calls, and failures to load, decode or encode come back as a
 * SplitError. The remaining helpers answer questions about table rows, read flags and counts.
 */
#include "part/part_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/le/utf16.hpp"
#include "kelvane/pst-format/le/utf8.hpp"
#include "kelvane/pst-format/messaging/node_access.hpp"
#include "kelvane/pst-writer/logical/encode_logical_node.hpp"
#include "common/folder_visit.hpp"

namespace kelvane::part_rules {
namespace {

constexpr uint8_t kTableContextSignature = 0x7C;
constexpr uint8_t kPropertyContextSignature = 0xBC;
// A tag joins property ID and type, so column_of finds a count column only when both match.
constexpr PropertyTag kContentCountTag = make_property_tag(kPidTagContentCount, kPtLong);
constexpr PropertyTag kContentUnreadCountTag = make_property_tag(kPidTagContentUnreadCount, kPtLong);

// Little-endian whatever the host: 300 becomes 2C 01 00 00.
std::vector<uint8_t> u32_value(uint32_t v) {
    std::vector<uint8_t> bytes(4);
    store_u32_le(bytes.data(), v);
    return bytes;
}

// Reports no error: text that does not encode is converted lossily and tried again, and if that
// fails too the value is empty.
std::vector<uint8_t> utf16_of(const std::string& text) {
    if (auto encoded = encode_utf16le(text)) return std::move(*encoded);
    std::string lossy;
    append_utf8_lossy(lossy, text);
    return encode_utf16le(lossy).value_or(std::vector<uint8_t>{});
}

std::optional<size_t> column_of(const LogicalTable& table, PropertyTag tag) {
    const auto at = std::find(table.columns.begin(), table.columns.end(), tag);
    if (at == table.columns.end()) return std::nullopt;
    return static_cast<size_t>(at - table.columns.begin());
}

}  // namespace

std::unordered_map<NodeId, bool> mailbox_read_flags(const Mailbox& mailbox) {
    std::unordered_map<NodeId, bool> flags;
    folder_visit::visit_folders(mailbox.root_folder, [&](const MailboxFolder& f) {
        // emplace keeps the first flag if a NID turns up in more than one folder.
        for (const MessageSummary& m : f.messages) flags.emplace(m.nid, m.read);
        return true;
    });
    return flags;
}

std::vector<SearchRow> message_search_rows(const std::vector<NodeId>& ids,
                                           const std::unordered_map<NodeId, bool>& read_flags) {
    std::vector<SearchRow> rows;
    for (const NodeId id : ids) {
        if (nid::type_of(id) != nid::kTypeNormalMessage) continue;
        const auto at = read_flags.find(id);
        // A message missing from the map counts as unread; the end() test must come first, since
        // it guards the read of at->second.
        rows.push_back(SearchRow{id, at != read_flags.end() && at->second});
    }
    return rows;
}

SplitResult<std::optional<OutputNode>> raw_copy(const PstFile& source, NodeId nid) {
    auto node = load_node_content(source, nid);
    if (!node) return std::unexpected(SplitError(std::move(node).error()));
    return std::optional<OutputNode>(std::move(*node));
}

// Consumes the object. Data and subnodes come from the encoder, while NID and parent come from the
// entry, so the new node takes the old one's place in the hierarchy.
SplitResult<std::optional<OutputNode>> encode_as(LogicalObject object, const NodeEntry& entry) {
    auto encoded = encode_logical_node(std::move(object));
    if (!encoded) return std::unexpected(SplitError(encoded.error()));
    OutputNode node;
    node.data = std::move(encoded->data);
    node.subnodes = std::move(encoded->subnodes);
    node.nid = entry.nid;
    node.parent_nid = entry.nid_parent;
    return std::optional<OutputNode>(std::move(node));
}

SplitError not_a_table(const char* what, NodeId nid) {
    return SplitError::unusable(fmt::format("{} 0x{:X} is not a table", what, nid));
}

SplitResult<bool> holds_filterable_heap(const PstFile& source, NodeId nid) {
    auto heap = open_node_heap(source, nid, node_label::kTable);
    if (!heap) return std::unexpected(SplitError(std::move(heap).error()));
    // The heap's client signature alone decides, without decoding rows. A heap that cannot be
    // opened is an error, not a false.
    const uint8_t signature = heap->heap.client_signature();
    return signature == kTableContextSignature || signature == kPropertyContextSignature;
}

SplitResult<std::optional<std::vector<NodeId>>> table_row_ids(const ReadContext& ctx, NodeId table) {
    auto ids = open_node_table_row_ids(ctx, table);
    if (!ids) return std::unexpected(SplitError(std::move(ids).error()));
    // Hands on the inner optional as it is, so a missing table stays a success without a value and
    // is distinct from a failed read.
    return std::move(*ids);
}

// Null covers both a folder without an entry and one whose counts agree. Otherwise the pointer
// leads into content.counts and must not outlive that entry.
const FolderCounts* differing_counts(const PartContent& content, NodeId folder) {
    const auto at = content.counts.find(folder);
    if (at == content.counts.end() || !at->second.differ()) return nullptr;
    return &at->second;
}

SplitResult<std::optional<OutputNode>> rewrite_folder(const PartContent& content, const NodeEntry& entry,
                                                      const FolderCounts& counts) {
    auto object = load_logical_object(content.context(), entry.nid);
    if (!object) return std::unexpected(SplitError(object.error()));
    return rewrite_folder(entry, counts, std::move(*object));
}

SplitResult<std::optional<OutputNode>> rewrite_folder(const NodeEntry& entry, const FolderCounts& counts,
                                                      LogicalObject object) {
    LogicalNode::Properties* properties = object.node.properties();
    if (!properties) {
        return std::unexpected(SplitError::unusable(fmt::format("folder 0x{:X} is not a property context", entry.nid)));
    }
    // Only values of properties already present are replaced; a folder lacking a count property
    // does not gain one, unlike the display name in rename_store.
    for (LogicalProperty& p : *properties) {
        if (p.prop_id == kPidTagContentCount) p.value = u32_value(counts.in_part);
        if (p.prop_id == kPidTagContentUnreadCount) p.value = u32_value(counts.unread_in_part);
    }
    return encode_as(std::move(object), entry);
}

SplitResult<std::optional<OutputNode>> update_hierarchy(const PartContent& content, const NodeEntry& entry,
                                                        const LogicalObject& object) {
    const LogicalTable* table = object.node.table();
    if (!table) return std::unexpected(not_a_table("hierarchy table", entry.nid));
    const std::optional<size_t> count_column = column_of(*table, kContentCountTag);
    const std::optional<size_t> unread_column = column_of(*table, kContentUnreadCountTag);
    // Without either count column there is no cell to replace, so the rows need not be walked.
    if (!count_column && !unread_column) return raw_copy(content.source, entry.nid);

    std::vector<LogicalRow> rows;
    rows.reserve(table->rows.size());
    bool replaced = false;
    for (const LogicalRow& row : table->rows) {
        // The row ID of a hierarchy row is the NID of the folder it describes, which makes it the
        // key into the counts.
        const FolderCounts* counts = differing_counts(content, row.row_id);
        if (!counts) {
            rows.push_back(row);
            continue;
        }
        replaced = true;
        std::array<uint8_t, 4> count_bytes{};
        std::array<uint8_t, 4> unread_bytes{};
        store_u32_le(count_bytes.data(), counts->in_part);
        store_u32_le(unread_bytes.data(), counts->unread_in_part);
        // The row is built anew by appending, so each column must add exactly one cell, present or
        // absent, or later cells would slide under the wrong column.
        LogicalRow updated(row.row_id);
        updated.reserve(row.cell_count(), row.cell_count() * 8);
        for (size_t c = 0; c < row.cell_count(); ++c) {
            // An index never equals an empty optional, so a table with just one of the two columns
            // works here. Testing the count columns before the source cell also fills a count that
            // was absent in the source row.
            if (c == count_column) {
                updated.add_cell(count_bytes);
            } else if (c == unread_column) {
                updated.add_cell(unread_bytes);
            } else if (const auto cell = row.cell(c)) {
                updated.add_cell(*cell);
            } else {
                // Keeps an absent cell absent instead of turning it into an empty value.
                updated.add_absent_cell();
            }
        }
        rows.push_back(std::move(updated));
    }
    // The copied rows are dropped here, and the node keeps its stored bytes rather than a fresh
    // encoding.
    if (!replaced) return raw_copy(content.source, entry.nid);
    LogicalObject out;
    out.subnodes = object.subnodes;
    // The column list is unchanged, so the cells rebuilt by index still line up with it.
    out.node.content = LogicalTable{table->columns, std::move(rows)};
    return encode_as(std::move(out), entry);
}

SplitResult<std::optional<OutputNode>> rename_store(const PartContent& content, const NodeEntry& entry) {
    auto object = load_logical_object(content.context(), entry.nid);
    if (!object) return std::unexpected(SplitError(object.error()));
    return rename_store(content, entry, std::move(*object));
}

SplitResult<std::optional<OutputNode>> rename_store(const PartContent& content, const NodeEntry& entry,
                                                    LogicalObject object) {
    LogicalNode::Properties* properties = object.node.properties();
    if (!properties) return std::unexpected(SplitError::unusable("message store is not a property context"));
    // store_name is dereferenced without a check, so callers must have set it before asking for a
    // rename.
    std::vector<uint8_t> name = utf16_of(*content.store_name);
    // The binary search relies on properties sorted by ascending ID, and inserting at the position
    // found keeps that order. With IDs 5 and 9 and a wanted 7, it stops at 9 and the insert gives
    // 5, 7, 9.
    const auto at = std::lower_bound(properties->begin(), properties->end(), kPidTagDisplayName,
                                     [](const LogicalProperty& p, uint16_t id) { return p.prop_id < id; });
    if (at != properties->end() && at->prop_id == kPidTagDisplayName) {
        at->value = std::move(name);
    } else {
        properties->insert(at, LogicalProperty{std::move(name), kPidTagDisplayName, kPtUnicode});
    }
    return encode_as(std::move(object), entry);
}

}  // namespace kelvane::part_rules
