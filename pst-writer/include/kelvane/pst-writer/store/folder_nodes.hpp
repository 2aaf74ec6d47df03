#pragma once
// Folders of a new store: a property context with the folder properties and
// three tables beside it (hierarchy, contents, associated contents).
#include <cstddef>
#include <cstdint>

#include "kelvane/pst-format/catalog/nids.hpp"
#include <optional>
#include <string_view>
#include <vector>

#include "kelvane/pst-writer/ltp/logical_values.hpp"
#include "kelvane/pst-writer/ltp/table_context_writer.hpp"
#include "kelvane/pst-writer/ltp/writer_error.hpp"
#include "kelvane/pst-writer/store/build_context.hpp"
#include "kelvane/pst-writer/store/store_plan.hpp"

namespace kelvane {

// What write_folder_tables writes for one folder.
struct FolderNodeSpec {
    std::vector<LogicalProperty> properties;
    std::vector<LogicalRow> hierarchy_rows;
    uint32_t nid = 0;         // NID type 0x02
    uint32_t parent_nid = 0;  // the parent folder (the root folder: itself)
};


// PidTagDisplayName, PidTagContentCount, PidTagContentUnreadCount,
// PidTagSubfolders and, when given, PidTagContainerClass. Fails only for a
// text that is not UTF-8.
[[nodiscard]] WriterResult<std::vector<LogicalProperty>> make_folder_properties(std::string_view name,
                                                                  std::optional<std::string_view> container_class,
                                                                  uint32_t content_count, uint32_t unread_count,
                                                                  bool has_subfolders);

// The folder's row in its parent's hierarchy table (row ID = the folder NID).
LogicalRow build_hierarchy_row(uint32_t folder_nid, uint32_t row_version,
                               const std::vector<LogicalProperty>& folder_properties);

// Appends the folder's four nodes to the context: the property context
// (parent: the given parent NID), then the hierarchy, an empty contents and
// the associated contents tables (parent 0). Nodes appended before a
// failure stay.
[[nodiscard]] WriterStatus write_folder_tables(StoreBuildContext& context, FolderNodeSpec&& spec);

// The same four nodes with the contents table taken row by row: `contents`
// is its writer, or the first
// failure met while its rows were added, returned where the table is
// written (after the property context and the hierarchy table). Chunks of
// the table that its writer spilled are listed in the context's `spilled`.
[[nodiscard]] WriterStatus write_folder_tables(StoreBuildContext& context, FolderNodeSpec&& spec,
                                               WriterResult<TableContextWriter>&& contents);

// The deepest a plan's folders may nest, a top folder being level 1. Stores
// are read from the root folder (the IPM subtree one level below it) by
// walks that accept 64 levels below their start, so 63 plan levels is the
// most that every reader opens again.
inline constexpr size_t kMaxPlanFolderLevels = 63;

// Refuses a folder whose subtree nests deeper than kMaxPlanFolderLevels, the
// folder itself being level 1: PST-X004 "folders nested more than 63 levels
// below the IPM subtree". Walks with a bounded list, never recursing.
[[nodiscard]] WriterStatus check_folder_nesting(const PlanFolder& folder);

}  // namespace kelvane
