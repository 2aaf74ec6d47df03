#pragma once
// Verification of a store's folder tree: every folder below a starting folder
// is opened, its counts checked against its contents table and its children
// read from its hierarchy table, depth-first. Faults that leave no trustworthy
// tree fail the check; lesser inconsistencies are collected as problems.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/ltp/property_context.hpp"
#include "kelvane/pst-format/messaging/node_access.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/read_context.hpp"

namespace kelvane {

// Folders may be nested this many levels below the starting folder.
inline constexpr uint64_t kMaxFolderDepth = 64;

struct CheckedFolder {
    std::string name;
    std::vector<CheckedFolder> children;  // sorted by name bytes, then NID
    uint64_t content_count = 0;
    uint64_t unread_count = 0;
    uint32_t nid = 0;
};

// An inconsistency that does not stop the opening of a store: its text
// (without code or NID) and the folder it concerns.
struct FolderProblem {
    std::string text;
    uint32_t nid = 0;
};

// The row IDs of the contents tables a check read, by table NID, for a
// caller that reads the same tables of the same open file next.
using KeptRowIds = std::unordered_map<uint32_t, std::vector<uint32_t>>;

struct FolderCheckState {
    // When `read` has a pool, the blocks of the contents tables are read on
    // its workers.
    explicit FolderCheckState(const ReadContext& read) : ctx(read) {}

    std::vector<FolderProblem> problems;
    ReadContext ctx;
    std::unordered_set<uint32_t> visited;
    // When set, the row IDs of every contents table read are put here.
    KeptRowIds* kept_row_ids = nullptr;
};

// Verifies folder `nid` and its whole subtree. `expected_parent` is the
// containing folder (absent for the starting folder); `depth` is 0 for the
// starting folder.
[[nodiscard]] FormatResult<CheckedFolder> check_folder_tree(FolderCheckState& state, uint32_t nid,
                                              std::optional<uint32_t> expected_parent, uint64_t depth);

// Compares the name in a hierarchy-table row with the child's own name and
// records a problem when they differ. `hierarchy` is the containing folder's
// hierarchy table node, opened once for all its rows.
[[nodiscard]] FormatStatus check_hierarchy_row(FolderCheckState& state, const NodeHeap& hierarchy, uint32_t containing_nid,
                                 const StoredValue& name_cell, const CheckedFolder& child);

void record_folder_problem(FolderCheckState& state, uint32_t nid, std::string text);

}  // namespace kelvane
