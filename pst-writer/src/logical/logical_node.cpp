#include "kelvane/pst-writer/logical/logical_node.hpp"

#include "kelvane/pst-format/ltp/heap.hpp"
#include "kelvane/pst-format/ltp/node_values.hpp"
#include "kelvane/pst-format/ltp/property_context.hpp"
#include "kelvane/pst-format/ltp/subnode_data.hpp"
#include "kelvane/pst-format/ltp/table_context.hpp"
#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-format/result.hpp"

#include <fmt/format.h>

namespace kelvane {
namespace {

WriterResult<LogicalNode::Properties> read_properties(NodeValueContext& context, const HeapOnNode& heap) {
    KV_TRY_ASSIGN(const PropertyContext pc, open_property_context(heap));
    KV_TRY_ASSIGN(std::vector<PropertyValue> values, read_property_values(context, pc));
    LogicalNode::Properties out;
    out.reserve(values.size());
    for (PropertyValue& v : values) out.push_back(LogicalProperty{std::move(v.bytes), v.prop_id, v.prop_type});
    return out;
}

[[nodiscard]] WriterResult<LogicalTable> read_table(NodeValueContext& context, const HeapOnNode& heap, const PstFile& file,
                                      const SubnodeMap& subnodes, const ReaderLimits& limits) {
    KV_TRY_ASSIGN(const TableContext table,
                  open_table_context(heap, limits.max_table_rows, bind_subnode_block_reader(subnodes, file)));
    KV_TRY_ASSIGN(const TableValues values, read_table_values(context, table));
    LogicalTable out;
    out.columns.reserve(table.columns().size());
    for (const TableColumn& c : table.columns()) out.columns.push_back(c.tag);
    out.rows.reserve(values.row_count());
    std::vector<CellValue> cells;
    for (std::size_t r = 0; r < values.row_count(); ++r) {
        values.row_cells(r, cells);
        std::size_t bytes = 0;
        for (const CellValue& c : cells)
            if (c) bytes += c->size();
        LogicalRow row(values.row_id(r));
        row.reserve(cells.size(), bytes);
        for (const CellValue& c : cells) {
            if (c)
                row.add_cell(*c);
            else
                row.add_absent_cell();
        }
        out.rows.push_back(std::move(row));
    }
    // The row matrix counts as read only once its rows are.
    if (hnid_is_subnode(table.row_matrix_hnid())) context.referenced_subnodes.insert(table.row_matrix_hnid());
    return out;
}

}  // namespace

[[nodiscard]] WriterResult<LogicalNodeRead> read_logical_node(const PstFile& file, std::vector<std::vector<uint8_t>> blocks,
                                                const SubnodeMap& subnodes, const ReaderLimits& limits) {
    KV_TRY_ASSIGN(const HeapOnNode heap, open_heap(std::move(blocks), file.geometry()));
    NodeValueContext context(heap, bind_subnode_reader(subnodes, file), limits);
    LogicalNodeRead out;
    switch (heap.client_signature()) {
        case 0xBC: {
            KV_TRY_ASSIGN(out.node.content, read_properties(context, heap));
            break;
        }
        case 0x7C: {
            KV_TRY_ASSIGN(out.node.content, read_table(context, heap, file, subnodes, limits));
            break;
        }
        default:
            return std::unexpected(WriterError::copy(fmt::format(
                "heap type 0x{:02X}, expected a property or table context", heap.client_signature())));
    }
    out.remaining.reserve(subnodes.size());
    for (const SubnodeEntry& e : subnodes)
        if (!context.referenced_subnodes.contains(e.nid)) out.remaining.append(e);
    return out;
}

[[nodiscard]] WriterResult<LogicalNode> read_node_as_logical(const PstFile& file, BlockId bid_data, BlockId bid_sub,
                                               const ReaderLimits& limits) {
    std::vector<std::vector<uint8_t>> blocks;
    if (bid_data != 0) {
        KV_TRY_ASSIGN(blocks, read_data_tree_blocks(file, bid_data));
    }
    SubnodeMap subnodes;
    if (bid_sub != 0) {
        KV_TRY_ASSIGN(subnodes, read_subnode_tree(file, bid_sub));
    }
    auto read = read_logical_node(file, std::move(blocks), subnodes, limits);
    if (!read) return std::unexpected(std::move(read).error());
    return WriterResult<LogicalNode>(std::in_place, std::move(read->node));
}

}  // namespace kelvane
