#include "kelvane/pst-format/messaging/ipm_lookup.hpp"

#include <fmt/format.h>

#include <vector>

#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/messaging/node_access.hpp"
#include "kelvane/pst-format/messaging/property_getters.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {

[[nodiscard]] FormatResult<uint32_t> find_child_folder_by_name(const ReadContext& ctx, uint32_t parent,
                                                               std::string_view name) {
    KV_TRY_ASSIGN(auto rows, open_node_table_row_ids(ctx, nid::hierarchy_table(parent)));
    const std::vector<uint32_t> children = rows ? std::move(*rows) : std::vector<uint32_t>{};
    std::vector<uint32_t> matches;
    for (const uint32_t child : children) {
        KV_TRY_ASSIGN(const NodePropertyContext folder,
                      open_node_property_context(ctx.file, child, node_label::kFolder));
        KV_TRY_ASSIGN(const std::string child_name, get_display_name(folder));
        if (child_name == name) matches.push_back(child);
    }
    if (matches.size() == 1) return matches.front();
    return std::unexpected(FormatError::bad_node(
        parent, fmt::format("OST without store entry IDs: {} folders named {} (expected one)", matches.size(), name)));
}

[[nodiscard]] FormatResult<uint32_t> find_ipm_subtree_by_name(const ReadContext& ctx) {
    KV_TRY_ASSIGN(const uint32_t mailbox, find_child_folder_by_name(ctx, nid::kRootFolder, "Root - Mailbox"));
    return find_child_folder_by_name(ctx, mailbox, "IPM_SUBTREE");
}

}  // namespace kelvane
