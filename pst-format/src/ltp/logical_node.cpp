#include "kelvane/pst-format/ltp/logical_node.hpp"

#include <fmt/format.h>

#include "kelvane/pst-format/ltp/node_values.hpp"
#include "kelvane/pst-format/ltp/property_context.hpp"
#include "kelvane/pst-format/ltp/subnode_data.hpp"
#include "kelvane/pst-format/ltp/table_context.hpp"
#include "kelvane/pst-format/ndb/block.hpp"
#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {
namespace {

FormatResult<LogicalNode::Properties> read_properties(NodeValueContext& context, const HeapOnNode& heap) {
    KV_TRY_ASSIGN(const PropertyContext pc, open_property_context(heap));
    KV_TRY_ASSIGN(std::vector<PropertyValue> values, read_property_values(context, pc));
    LogicalNode::Properties out;
    out.reserve(values.size());
    for (PropertyValue& v : values) out.push_back(LogicalProperty{std::move(v.bytes), v.prop_id, v.prop_type});
    return out;
}

FormatResult<LogicalTable> read_table(NodeValueContext& context, const HeapOnNode& heap, const PstFile& file,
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

FormatResult<LogicalNodeRead> read_logical_heap(const ReadContext& ctx, const HeapOnNode& heap,
                                                const SubnodeMap& subnodes) {
    NodeValueContext context(heap, bind_subnode_reader(subnodes, ctx.file), ctx.limits);
    LogicalNodeRead out;
    switch (heap.client_signature()) {
        case kHeapClientPropertyContext: {
            KV_TRY_ASSIGN(out.node.content, read_properties(context, heap));
            break;
        }
        case kHeapClientTableContext: {
            KV_TRY_ASSIGN(out.node.content, read_table(context, heap, ctx.file, subnodes, ctx.limits));
            break;
        }
        default:
            return std::unexpected(FormatError::bad_heap(fmt::format(
                "heap type 0x{:02X}, expected a property or table context", heap.client_signature())));
    }
    out.remaining.reserve(subnodes.size());
    for (const SubnodeEntry& e : subnodes)
        if (!context.referenced_subnodes.contains(e.nid)) out.remaining.append(e);
    return out;
}

FormatResult<LogicalNodeRead> read_logical_node(const ReadContext& ctx, std::vector<std::vector<uint8_t>> blocks,
                                                const SubnodeMap& subnodes) {
    KV_TRY_ASSIGN(const HeapOnNode heap, open_heap(std::move(blocks), ctx.file.geometry()));
    return read_logical_heap(ctx, heap, subnodes);
}

ContentError refuse_heap_kind(uint8_t signature) {
    return ContentError::refused(fmt::format("heap type 0x{:02X}, expected a property or table context", signature));
}

ContentResult<LogicalNodeRead> read_logical_content(const ReadContext& ctx, std::vector<std::vector<uint8_t>> blocks,
                                                    const SubnodeMap& subnodes) {
    KV_TRY_ASSIGN(const HeapOnNode heap, open_heap(std::move(blocks), ctx.file.geometry()));
    if (!is_logical_heap_signature(heap.client_signature())) {
        return std::unexpected(refuse_heap_kind(heap.client_signature()));
    }
    KV_TRY_ASSIGN(LogicalNodeRead read, read_logical_heap(ctx, heap, subnodes));
    return read;
}

FormatResult<NodeParts> read_node_parts(const PstFile& file, BlockId bid_data, BlockId bid_sub) {
    NodeParts parts;
    read_node_blocks_ahead(file, bid_data, bid_sub);
    if (bid_data != 0) {
        KV_TRY_ASSIGN(parts.blocks, read_data_tree_blocks(file, bid_data));
    }
    if (bid_sub != 0) {
        KV_TRY_ASSIGN(parts.subnodes, read_subnode_tree(file, bid_sub));
    }
    return parts;
}

namespace {

// Block buffers kept on this thread between nodes: a few buffers of one
// block each.
constexpr size_t kSpareBlocks = 4;
constexpr size_t kSpareBlockBytes = 64 * 1024;

std::vector<std::vector<uint8_t>>& spare_blocks() {
    thread_local std::vector<std::vector<uint8_t>> spare;
    return spare;
}

}  // namespace

void keep_node_blocks(std::vector<std::vector<uint8_t>> blocks) {
    std::vector<std::vector<uint8_t>>& spare = spare_blocks();
    for (std::vector<uint8_t>& block : blocks) {
        if (spare.size() >= kSpareBlocks) break;
        if (block.capacity() <= kSpareBlockBytes) spare.push_back(std::move(block));
    }
}

FormatResult<NodeParts> read_node_parts_reusing(const PstFile& file, BlockId bid_data, BlockId bid_sub) {
    read_node_blocks_ahead(file, bid_data, bid_sub);
    NodeParts parts;
    if (bid_data != 0 && !is_internal_bid(bid_data)) {
        // A data tree of one block is that block, read as
        // read_data_tree_blocks reads it.
        std::vector<std::vector<uint8_t>>& spare = spare_blocks();
        std::vector<uint8_t> block;
        if (!spare.empty()) {
            block = std::move(spare.back());
            spare.pop_back();
        }
        KV_TRY(read_block_into(file, bid_data, block));
        parts.blocks.push_back(std::move(block));
    } else if (bid_data != 0) {
        KV_TRY_ASSIGN(parts.blocks, read_data_tree_blocks(file, bid_data));
    }
    if (bid_sub != 0) {
        KV_TRY_ASSIGN(parts.subnodes, read_subnode_tree(file, bid_sub));
    }
    return parts;
}

const LogicalProperty* first_property_with_id(std::span<const LogicalProperty> properties, uint16_t prop_id) {
    for (const LogicalProperty& p : properties)
        if (p.prop_id == prop_id) return &p;
    return nullptr;
}

std::optional<std::vector<uint8_t>> first_value_with_id(std::span<const LogicalProperty> properties,
                                                        uint16_t prop_id) {
    if (const LogicalProperty* p = first_property_with_id(properties, prop_id)) return p->value;
    return std::nullopt;
}

const LogicalProperty* first_property_with_tag(std::span<const LogicalProperty> properties, uint16_t prop_id,
                                               uint16_t prop_type) {
    for (const LogicalProperty& p : properties)
        if (p.prop_id == prop_id && p.prop_type == prop_type) return &p;
    return nullptr;
}

std::optional<std::size_t> first_column_with_tag(std::span<const uint32_t> columns, uint32_t tag) {
    for (std::size_t c = 0; c < columns.size(); ++c)
        if (columns[c] == tag) return c;
    return std::nullopt;
}

std::vector<std::optional<std::vector<uint8_t>>> first_column_cells(const LogicalTable& table, uint32_t tag) {
    std::vector<std::optional<std::vector<uint8_t>>> out(table.rows.size());
    const std::optional<std::size_t> column = first_column_with_tag(table.columns, tag);
    if (!column) return out;
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
        const LogicalRow& row = table.rows[r];
        if (*column >= row.cell_count()) continue;
        if (auto cell = row.cell(*column)) out[r] = std::vector<uint8_t>(cell->begin(), cell->end());
    }
    return out;
}

}  // namespace kelvane
