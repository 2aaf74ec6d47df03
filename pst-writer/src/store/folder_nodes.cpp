#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-writer/store/folder_nodes.hpp"

#include <fmt/format.h>

#include <utility>

#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-writer/ltp/table_context_writer.hpp"
#include "kelvane/pst-writer/store/property_list.hpp"
#include "kelvane/pst-writer/store/template_columns.hpp"

namespace kelvane {
namespace {

[[nodiscard]] WriterStatus append_table(StoreBuildContext& context, uint32_t nid, std::span<const uint32_t> columns,
                          std::span<const LogicalRow> rows) {
    uint32_t counter = kFirstSubnodeIndex;
    KV_TRY_ASSIGN(auto table, write_table_context(columns, rows, counter));
    OutputNode node;
    node.data = std::move(table.data);
    node.subnodes = std::move(table.subnodes);
    node.nid = nid;
    node.parent_nid = 0;
    context.nodes.push_back(std::move(node));
    return {};
}

}  // namespace

[[nodiscard]] WriterStatus check_folder_nesting(const PlanFolder& folder) {
    // The path from `folder` down to the folder being looked at, each entry
    // with the index of its next child to visit.
    std::vector<std::pair<const PlanFolder*, size_t>> path;
    path.reserve(kMaxPlanFolderLevels);
    path.emplace_back(&folder, 0);
    while (!path.empty()) {
        auto& [at, next] = path.back();
        if (next == at->children.size()) {
            path.pop_back();
            continue;
        }
        const PlanFolder* child = &at->children[next++];
        // The child is at level path.size() + 1.
        if (path.size() >= kMaxPlanFolderLevels) {
            return std::unexpected(WriterError::invalid_input(
                fmt::format("folders nested more than {} levels below the IPM subtree", kMaxPlanFolderLevels)));
        }
        if (!child->children.empty()) path.emplace_back(child, 0);
    }
    return {};
}

[[nodiscard]] WriterResult<std::vector<LogicalProperty>> make_folder_properties(std::string_view name,
                                                                  std::optional<std::string_view> container_class,
                                                                  uint32_t content_count, uint32_t unread_count,
                                                                  bool has_subfolders) {
    PropertyListBuilder b;
    b.text(kPidTagDisplayName, name).long_value(kPidTagContentCount, content_count).long_value(kPidTagContentUnreadCount, unread_count).boolean(kPidTagSubfolders,
                                                                                                has_subfolders);
    if (container_class) b.text(kPidTagContainerClass, *container_class);
    return std::move(b).take();
}

LogicalRow build_hierarchy_row(uint32_t folder_nid, uint32_t row_version,
                               const std::vector<LogicalProperty>& folder_properties) {
    return build_row_cells(hierarchy_table_columns(), folder_nid, row_version, folder_properties);
}

[[nodiscard]] WriterStatus write_folder_tables(StoreBuildContext& context, FolderNodeSpec&& spec) {
    KV_TRY_ASSIGN(auto node, encode_property_node(spec.nid, spec.parent_nid, spec.properties, {}));
    context.nodes.push_back(std::move(node));
    KV_TRY(append_table(context, nid::hierarchy_table(spec.nid), hierarchy_table_columns(), spec.hierarchy_rows));
    KV_TRY(append_table(context, nid::contents_table(spec.nid), contents_table_columns(), {}));
    KV_TRY(append_table(context, nid::associated_contents_table(spec.nid), associated_contents_table_columns(), {}));
    return {};
}

[[nodiscard]] WriterStatus write_folder_tables(StoreBuildContext& context, FolderNodeSpec&& spec,
                                               WriterResult<TableContextWriter>&& contents) {
    KV_TRY_ASSIGN(auto node, encode_property_node(spec.nid, spec.parent_nid, spec.properties, {}));
    context.nodes.push_back(std::move(node));
    KV_TRY(append_table(context, nid::hierarchy_table(spec.nid), hierarchy_table_columns(), spec.hierarchy_rows));
    KV_TRY_ASSIGN(TableContextWriter writer, std::move(contents));
    KV_TRY_ASSIGN(auto table, std::move(writer).finish());

    OutputNode table_node;
    table_node.data = std::move(table.data);
    table_node.subnodes = std::move(table.subnodes);
    table_node.nid = nid::contents_table(spec.nid);
    table_node.parent_nid = 0;
    if (!table.spilled.empty()) context.spilled.emplace_back(table_node.nid, std::move(table.spilled));
    context.nodes.push_back(std::move(table_node));
    KV_TRY(append_table(context, nid::associated_contents_table(spec.nid), associated_contents_table_columns(), {}));
    return {};
}

}  // namespace kelvane
