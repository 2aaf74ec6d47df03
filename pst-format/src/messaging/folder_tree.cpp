#include "kelvane/pst-format/messaging/folder_tree.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kelvane/pst-format/messaging/entry_id.hpp"
#include "kelvane/pst-format/ltp/subnode_data.hpp"
#include "kelvane/pst-format/le/debug_quote.hpp"
#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/messaging/property_getters.hpp"
#include "kelvane/pst-format/messaging/streamed_row_ids.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-format/le/utf16.hpp"

namespace kelvane {
namespace {


[[nodiscard]] FormatResult<uint64_t> read_count(const NodePropertyContext& folder, uint16_t prop_id) {
    KV_TRY_ASSIGN(const int32_t value, get_required_i32(folder, prop_id));
    return check_count_property(folder.nid, prop_id, value);
}

// The contents table of a folder: rows counted and their row IDs tested.
// Returns the row count, or nothing when there is nothing to compare the
// content count with (a search folder without a search contents table).
[[nodiscard]] FormatResult<std::optional<uint64_t>> check_contents_table(FolderCheckState& state, uint32_t nid) {
    // A search folder lists its messages in its search contents table; a
    // normal folder in its contents table.
    const bool search = nid::type_of(nid) == nid::kTypeSearchFolder;
    const uint32_t table_nid = search ? nid::search_contents_table(nid) : nid::contents_table(nid);
    // Only the row IDs are needed: neither the rows nor the heap that holds
    // their values are kept, only the row index.
    KV_TRY_ASSIGN(auto rows, stream_node_table_row_ids(state.ctx, table_nid));
    if (!rows) {
        if (search) return std::optional<uint64_t>{};
        return std::optional<uint64_t>{0};
    }
    for (const uint32_t row_id : *rows) {
        if (nid::type_of(row_id) != nid::kTypeNormalMessage) {
            record_folder_problem(state, nid,
                                  fmt::format("contents table row 0x{:X} is not a normal message NID", row_id));
            break;
        }
    }
    const uint64_t count = rows->size();
    if (state.kept_row_ids && !search) state.kept_row_ids->insert_or_assign(table_nid, std::move(*rows));
    return std::optional<uint64_t>{count};
}

// The folder's hierarchy table against its subfolders flag, and every child
// it lists, verified in row order with its row's name. The table and its heap
// (opened once for all rows) are released before returning.
[[nodiscard]] FormatStatus check_children(FolderCheckState& state, uint32_t nid, bool has_subfolders, uint64_t depth,
                            std::vector<CheckedFolder>& children) {
    KV_TRY_ASSIGN(const auto hierarchy, open_node_table_with_heap(state.ctx, nid::hierarchy_table(nid)));
    if (!hierarchy) {
        if (has_subfolders) return std::unexpected(FormatError::bad_node(nid, "folder has subfolders but no hierarchy table"));
        return {};
    }
    const TableContext& table = hierarchy->table;
    if (table.row_count() != 0 && !has_subfolders) {
        record_folder_problem(state, nid, fmt::format("{} subfolders but PidTagSubfolders is false", table.row_count()));
    }
    const TableColumn* name_column = find_property(table, kTagDisplayNameUnicode);
    children.reserve(table.row_count());
    for (const TableRow row : table) {
        KV_TRY_ASSIGN(CheckedFolder child, check_folder_tree(state, row.row_id, nid, depth + 1));
        if (name_column) {
            const auto cell = read_table_cell(table, row, *name_column);
            if (cell) KV_TRY(check_hierarchy_row(state, hierarchy->heap, nid, *cell, child));
        }
        children.push_back(std::move(child));
    }
    return {};
}

}  // namespace

void record_folder_problem(FolderCheckState& state, uint32_t nid, std::string text) {
    state.problems.push_back(FolderProblem{std::move(text), nid});
}

[[nodiscard]] FormatStatus check_hierarchy_row(FolderCheckState& state, const NodeHeap& hierarchy, uint32_t containing_nid,
                                 const StoredValue& name_cell, const CheckedFolder& child) {
    if (name_cell.is_inline()) return {};
    const SubnodeBinding binding{hierarchy.subnodes, state.ctx.file};
    auto bytes = read_hnid_value(hierarchy.heap, name_cell.hnid(),
                                 [&binding](uint32_t nid) { return read_subnode_data(binding, nid); });
    if (!bytes) return std::unexpected(wrap_in_node(std::move(bytes).error(), containing_nid));
    static const std::vector<uint8_t> kEmpty;
    KV_TRY_ASSIGN(const std::string row_name,
                  decode_utf16le(containing_nid, kPidTagDisplayName, *bytes ? **bytes : kEmpty));
    if (row_name != child.name) {
        state.problems.push_back(FolderProblem{
            fmt::format("hierarchy table name {} differs from folder name {}", quote_debug_text(row_name),
                        quote_debug_text(child.name)),
            child.nid});
    }
    return {};
}

[[nodiscard]] FormatResult<CheckedFolder> check_folder_tree(FolderCheckState& state, uint32_t nid,
                                              std::optional<uint32_t> expected_parent, uint64_t depth) {
    // Depth, repetition, NID type.
    if (depth > kMaxFolderDepth) return std::unexpected(FormatError::folder_too_deep(nid, kMaxFolderDepth));
    if (!state.visited.insert(nid).second) return std::unexpected(FormatError::folder_repeated(nid));
    if (!nid::is_folder(nid)) {
        return std::unexpected(FormatError::bad_node(nid, fmt::format("NID type 0x{:02X} is not a folder", nid::type_of(nid))));
    }

    // The folder's own properties.
    KV_TRY_ASSIGN(const NodePropertyContext folder,
                  open_node_property_context(state.ctx.file, nid, node_label::kFolder));
    CheckedFolder result;
    result.nid = nid;
    KV_TRY_ASSIGN(result.name, get_display_name(folder));
    KV_TRY_ASSIGN(result.content_count, read_count(folder, kPidTagContentCount));
    KV_TRY_ASSIGN(result.unread_count, read_count(folder, kPidTagContentUnreadCount));
    KV_TRY_ASSIGN(const bool has_subfolders, get_subfolders_flag(folder));

    // The node B-tree's parent link.
    if (expected_parent) {
        const auto entry = find_node(state.ctx.file, nid);
        if (!entry || entry->nid_parent != *expected_parent) {
            record_folder_problem(
                state, nid,
                fmt::format("parent link {} differs from containing folder 0x{:X}",
                            format_optional(entry ? std::optional<uint64_t>(entry->nid_parent) : std::nullopt),
                            *expected_parent));
        }
    }

    // The contents table against the content count.
    KV_TRY_ASSIGN(const auto rows, check_contents_table(state, nid));
    if (rows && *rows != result.content_count) {
        return std::unexpected(FormatError::bad_node(
            nid, fmt::format("content count {} but contents table has {} rows", result.content_count, *rows)));
    }

    // The hierarchy table and the children it lists.
    KV_TRY(check_children(state, nid, has_subfolders, depth, result.children));

    // Children by name bytes, then NID.
    std::sort(result.children.begin(), result.children.end(), [](const CheckedFolder& a, const CheckedFolder& b) {
        const int c = a.name.compare(b.name);
        return c != 0 ? c < 0 : a.nid < b.nid;
    });
    return result;
}

}  // namespace kelvane
