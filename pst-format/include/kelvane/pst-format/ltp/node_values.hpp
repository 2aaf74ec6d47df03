#pragma once
// All values of one node read under one byte budget: every property of a
// property context, or every cell of every row of a table context.
//
// The budget (`max_node_bytes`) counts, for one node, the bytes of every
// value fetched through an HNID (a heap item or a subnode's data), over all
// properties of a property context or all cells of all rows of a table.
// Inline values, inline table cells, absent cells and the table's own rows
// count nothing: the table already holds those bytes, and the cells are views
// into them, so reading them adds no memory. A value named twice is fetched
// and counted twice.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/ltp/heap.hpp"
#include "kelvane/pst-format/ltp/property_context.hpp"
#include "kelvane/pst-format/ltp/table_context.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {

// The label of the budget error (PST-N018).
inline constexpr const char* kNodeValuesLabel = "values of one node";

// The state of one node's value reading, shared by every value read of it.
struct NodeValueContext {
    NodeValueContext(const HeapOnNode& node_heap, SubnodeReader reader, const ReaderLimits& reader_limits)
        : heap(node_heap), subnode_reader(std::move(reader)), limits(reader_limits) {}

    // The subnodes the node's values name, recorded before each is read.
    std::set<uint32_t> referenced_subnodes;
    const HeapOnNode& heap;
    SubnodeReader subnode_reader;
    // Bytes counted so far for this node; only grows.
    uint64_t value_bytes = 0;
    // Only max_node_bytes is read here.
    ReaderLimits limits;

    const std::set<uint32_t>& value_subnodes() const { return referenced_subnodes; }
};

// Adds `bytes` to the node's total: PST-N018 when it passes the limit.
[[nodiscard]] FormatStatus charge_node_bytes(NodeValueContext& context, uint64_t bytes);

// Resolves one HNID and counts it: no value (HNID 0) gives empty bytes; a
// subnode's NID is recorded before it is read.
[[nodiscard]] FormatResult<std::vector<uint8_t>> resolve_counted_value(NodeValueContext& context, uint32_t hnid);

// One HNID resolved as a view, counted and recorded as resolve_counted_value
// does (the same first error): empty for HNID 0, a heap item as a view into
// the node's heap, a subnode's data moved into `scratch` and shown from
// there. Valid while the heap lives and `scratch` is left alone.
[[nodiscard]] FormatResult<std::span<const uint8_t>> resolve_counted_view(NodeValueContext& context, uint32_t hnid,
                                                                          std::vector<uint8_t>& scratch);

// Every property in ascending property ID, as read_property_values reads
// them (the same counting, the same first error) but without copying:
// visit(entry, bytes) gets inline values from a buffer of its own and heap
// items as views into the node's heap; only a value kept in a subnode is
// read into memory, into `scratch`. A view lasts for its call only.
template <class Visit>
[[nodiscard]] FormatStatus visit_property_values(NodeValueContext& context, const PropertyContext& properties,
                                                 std::vector<uint8_t>& scratch, Visit&& visit) {
    for (const PropertyEntry& entry : properties) {
        const StoredValue stored = take_inline_property_value(entry);
        if (stored.is_inline()) {
            visit(entry, stored.bytes());
            continue;
        }
        KV_TRY_ASSIGN(const std::span<const uint8_t> bytes, resolve_counted_view(context, stored.hnid(), scratch));
        visit(entry, bytes);
    }
    return {};
}

// Every property, in ascending property ID, with owned bytes.
[[nodiscard]] FormatResult<std::vector<PropertyValue>> read_property_values(NodeValueContext& context,
                                                              const PropertyContext& properties);

// One cell as read: absent, or its bytes (empty for HNID 0).
using CellValue = std::optional<std::span<const uint8_t>>;

// The cells of one row, one per column in column order. Inline cells and
// heap items are views into the table's rows and the node's heap; subnode
// data is owned here. Valid while the table and the heap live.
struct RowValues {
    RowValues() = default;
    RowValues(RowValues&&) noexcept = default;
    RowValues& operator=(RowValues&&) noexcept = default;
    RowValues(const RowValues&) = delete;  // the views would point into the original
    RowValues& operator=(const RowValues&) = delete;

    std::vector<CellValue> cells;
    std::vector<std::vector<uint8_t>> subnode_data;
};

[[nodiscard]] FormatResult<RowValues> read_row_values(NodeValueContext& context, const TableContext& table, const TableRow& row);
// The same into `out`, whose buffers a loop over rows reuses; on failure `out`
// holds the cells read so far.
[[nodiscard]] FormatStatus read_row_values_into(NodeValueContext& context, const TableContext& table, const TableRow& row,
                                               RowValues& out);

// The cells of every row of a table, in the table's row order, without an
// allocation per cell: inline cells are views into the table's rows, heap
// items views into the node's heap, and only subnode data is held here.
// Valid while the table and the heap it was read with live.
class TableValues {
public:
    TableValues() = default;
    TableValues(TableValues&&) noexcept = default;
    TableValues& operator=(TableValues&&) noexcept = default;
    TableValues(const TableValues&) = delete;  // the views would point into the original
    TableValues& operator=(const TableValues&) = delete;

    const TableContext& table() const { return *table_; }
    size_t row_count() const { return table_->row_count(); }
    size_t column_count() const { return table_->columns().size(); }
    uint32_t row_id(size_t row) const { return table_->row(row).row_id; }
    // The cell of column `column` (in column order) of row `row`.
    CellValue cell(size_t row, size_t column) const;
    // All cells of one row, into `out` (cleared first).
    void row_cells(size_t row, std::vector<CellValue>& out) const;

private:
    friend FormatResult<TableValues> read_table_values(NodeValueContext&, const TableContext&);
    const TableContext* table_ = nullptr;
    std::vector<size_t> hnid_columns_;                  // columns whose cells hold references
    std::vector<size_t> row_value_start_;               // per row, its first entry in values_
    std::vector<std::span<const uint8_t>> values_;      // present reference cells, row by row
    std::vector<std::vector<uint8_t>> subnode_data_;    // what subnode references resolved to
};

[[nodiscard]] FormatResult<TableValues> read_table_values(NodeValueContext& context, const TableContext& table);

}  // namespace kelvane
