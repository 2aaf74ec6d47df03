/*
 * Opens a node by ID in stages, from data blocks to heap, subnodes and finally a property context
 * or table, and bundles the parts so that values can be resolved later. A node that does not exist
 * is an error for the heap and property-context openers, but an empty optional for the table
 * openers. The heap-level openers pass errors on as they come, and the property-context and table
 * openers above them add the node ID through wrap_in_node.
 */
#include "kelvane/pst-format/messaging/node_access.hpp"

#include "kelvane/pst-format/ltp/subnode_data.hpp"
#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {

// An error that already names a node is returned unchanged, so wrapping at several levels is
// harmless and the innermost node ID wins.
FormatError wrap_in_node(FormatError error, uint32_t nid) {
    if (error.kind == FormatErrorKind::InNode) return error;
    return FormatError::in_node(nid, std::move(error));
}

// Reads only the data side. The subnode tree's block ID is handed back unread, for the caller to
// follow if it needs it.
FormatResult<NodeDataHeap> open_node_data_heap(const PstFile& file, uint32_t nid, const char* label) {
    const auto entry = find_node(file, nid);
    if (!entry) return std::unexpected(FormatError::node_not_found(nid, label));
    KV_TRY_ASSIGN(auto blocks, read_data_tree_blocks(file, entry->bid_data));
    KV_TRY_ASSIGN(auto heap, open_heap(std::move(blocks), file.geometry()));
    return NodeDataHeap{std::move(heap), entry->bid_sub};
}

namespace {

FormatResult<NodeHeap> open_node_heap_under(const PstFile& file, uint32_t nid, const char* label,
                                            const SubnodeBudget& budget) {
    KV_TRY_ASSIGN(auto node, open_node_data_heap(file, nid, label));
    SubnodeMap subnodes;
    // A zero block ID means the node has no subnode tree; the map then stays empty.
    if (node.bid_sub != 0) {
        KV_TRY_ASSIGN(subnodes, read_subnode_tree(file, node.bid_sub, budget));
    }
    return NodeHeap{std::move(node.heap), std::move(subnodes)};
}

}  // namespace

FormatResult<NodeHeap> open_node_heap(const PstFile& file, uint32_t nid, const char* label) {
    return open_node_heap_under(file, nid, label, SubnodeBudget(file));
}

// Takes over a heap and subnodes that were already read. The result keeps a pointer to the file,
// which must therefore outlive it.
FormatResult<NodePropertyContext> open_property_context_of(const PstFile& file, uint32_t nid, HeapOnNode heap,
                                                           SubnodeMap subnodes) {
    // Parsed while the heap is still held here; the heap is moved into the result only after this
    // has succeeded.
    auto properties = open_property_context(heap);
    if (!properties) return std::unexpected(wrap_in_node(std::move(properties).error(), nid));
    return NodePropertyContext{std::move(heap), &file, std::move(subnodes), std::move(*properties), nid};
}

FormatResult<NodePropertyContext> open_node_property_context(const PstFile& file, uint32_t nid,
                                                             const char* label) {
    return open_node_property_context(file, nid, label, SubnodeBudget(file));
}

FormatResult<NodePropertyContext> open_node_property_context(const PstFile& file, uint32_t nid, const char* label,
                                                             const SubnodeBudget& budget) {
    auto node = open_node_heap_under(file, nid, label, budget);
    if (!node) return std::unexpected(wrap_in_node(std::move(node).error(), nid));
    return open_property_context_of(file, nid, std::move(node->heap), std::move(node->subnodes));
}

FormatResult<std::optional<NodeTable>> open_node_table_with_heap(const ReadContext& ctx, uint32_t nid) {
    // Checked up front so that a missing node gives an empty optional; open_node_heap would report
    // it as an error.
    if (!find_node(ctx.file, nid)) return std::optional<NodeTable>{};
    auto node = open_node_heap(ctx.file, nid, node_label::kTable);
    if (!node) return std::unexpected(wrap_in_node(std::move(node).error(), nid));
    // The binding is built over node->subnodes, so the table has to be opened before node is moved
    // into the result below.
    const SubnodeBinding binding{node->subnodes, ctx.file};
    auto table = open_table_context(node->heap, ctx.limits.max_table_rows, [&binding](uint32_t subnode) {
        return read_subnode_data_blocks(binding, subnode);
    });
    if (!table) return std::unexpected(wrap_in_node(std::move(table).error(), nid));
    return std::optional<NodeTable>{NodeTable{std::move(*table), std::move(*node)}};
}

// Fetches just the row IDs, without building a TableContext, under the same rules for missing
// nodes and errors as open_node_table_with_heap.
FormatResult<std::optional<std::vector<uint32_t>>> open_node_table_row_ids(const ReadContext& ctx, uint32_t nid) {
    if (!find_node(ctx.file, nid)) return std::optional<std::vector<uint32_t>>{};
    auto node = open_node_heap(ctx.file, nid, node_label::kTable);
    if (!node) return std::unexpected(wrap_in_node(std::move(node).error(), nid));
    auto ids =
        read_table_row_ids(node->heap, ctx.limits.max_table_rows, bind_subnode_block_visitor(node->subnodes, ctx.file));
    if (!ids) return std::unexpected(wrap_in_node(std::move(ids).error(), nid));
    return std::optional<std::vector<uint32_t>>{std::move(*ids)};
}

// Keeps the table and drops its heap and subnodes. A caller that must still resolve values stored
// there needs open_node_table_with_heap.
FormatResult<std::optional<TableContext>> open_node_table_context(const ReadContext& ctx, uint32_t nid) {
    KV_TRY_ASSIGN(auto opened, open_node_table_with_heap(ctx, nid));
    if (!opened) return std::optional<TableContext>{};
    return std::optional<TableContext>{std::move(opened->table)};
}

}  // namespace kelvane
