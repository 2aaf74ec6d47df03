#include "kelvane/pst-format/ltp/node_values.hpp"

#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-format/le.hpp"

namespace kelvane {
namespace {

bool cell_present(const TableContext& table, std::span<const uint8_t> row, const TableColumn& column) {
    return (row[table.ceb_offset() + column.i_bit / 8] & (0x80u >> (column.i_bit % 8))) != 0;
}

// Resolves a present reference cell for a table: heap items stay views into
// the heap, subnode data is moved into `subnode_data` (each value keeps its
// own buffer, so views stay valid when the list grows or moves).
[[nodiscard]] FormatResult<std::span<const uint8_t>> resolve_cell_reference(NodeValueContext& context, uint32_t hnid,
                                                              std::vector<std::vector<uint8_t>>& subnode_data) {
    std::vector<uint8_t> scratch;
    KV_TRY_ASSIGN(std::span<const uint8_t> bytes, resolve_counted_view(context, hnid, scratch));
    if (hnid == 0 || !hnid_is_subnode(hnid)) return bytes;
    subnode_data.push_back(std::move(scratch));
    return std::span<const uint8_t>(subnode_data.back());
}

}  // namespace

[[nodiscard]] FormatStatus charge_node_bytes(NodeValueContext& context, uint64_t bytes) {
    context.value_bytes += bytes;
    if (context.value_bytes > context.limits.max_node_bytes) {
        return std::unexpected(
            FormatError::size_limit_exceeded(kNodeValuesLabel, context.value_bytes, context.limits.max_node_bytes));
    }
    return {};
}

[[nodiscard]] FormatResult<std::vector<uint8_t>> resolve_counted_value(NodeValueContext& context, uint32_t hnid) {
    if (hnid_is_subnode(hnid)) context.referenced_subnodes.insert(hnid);
    KV_TRY_ASSIGN(std::optional<std::vector<uint8_t>> value,
                  read_hnid_value(context.heap, hnid, context.subnode_reader));
    std::vector<uint8_t> bytes = value ? std::move(*value) : std::vector<uint8_t>();
    KV_TRY(charge_node_bytes(context, bytes.size()));
    return bytes;
}

FormatResult<std::span<const uint8_t>> resolve_counted_view(NodeValueContext& context, uint32_t hnid,
                                                           std::vector<uint8_t>& scratch) {
    std::span<const uint8_t> bytes;
    if (hnid == 0) {
        // no value: empty
    } else if (!hnid_is_subnode(hnid)) {
        KV_TRY_ASSIGN(bytes, resolve_heap_id(context.heap, hnid));
    } else {
        context.referenced_subnodes.insert(hnid);
        if (!context.subnode_reader) return std::unexpected(FormatError::bad_value_reference(hnid, "no such subnode"));
        KV_TRY_ASSIGN(scratch, context.subnode_reader(hnid));
        bytes = scratch;
    }
    KV_TRY(charge_node_bytes(context, bytes.size()));
    return bytes;
}

[[nodiscard]] FormatResult<std::vector<PropertyValue>> read_property_values(NodeValueContext& context,
                                                              const PropertyContext& properties) {
    std::vector<PropertyValue> values;
    values.reserve(properties.size());
    for (const PropertyEntry& entry : properties) {
        const StoredValue stored = take_inline_property_value(entry);
        PropertyValue value{entry.prop_id, entry.prop_type, {}};
        if (stored.is_inline()) {
            value.bytes.assign(stored.bytes().begin(), stored.bytes().end());
        } else {
            KV_TRY_ASSIGN(value.bytes, resolve_counted_value(context, stored.hnid()));
        }
        values.push_back(std::move(value));
    }
    return values;
}

[[nodiscard]] FormatStatus read_row_values_into(NodeValueContext& context, const TableContext& table, const TableRow& row,
                                               RowValues& out) {
    out.cells.clear();
    out.subnode_data.clear();
    out.cells.reserve(table.columns().size());
    for (const TableColumn& column : table.columns()) {
        if (!cell_present(table, row.bytes, column)) {
            out.cells.emplace_back(std::nullopt);
            continue;
        }
        const std::span<const uint8_t> stored = row.bytes.subspan(column.ib_data, column.cb_data);
        if (is_fixed_width_type(property_tag_type(column.tag))) {
            out.cells.emplace_back(stored);
            continue;
        }
        KV_TRY_ASSIGN(const std::span<const uint8_t> bytes,
                      resolve_cell_reference(context, read_u32_le(stored, 0), out.subnode_data));
        out.cells.emplace_back(bytes);
    }
    return {};
}

[[nodiscard]] FormatResult<RowValues> read_row_values(NodeValueContext& context, const TableContext& table, const TableRow& row) {
    RowValues out;
    KV_TRY(read_row_values_into(context, table, row, out));
    return out;
}

[[nodiscard]] FormatResult<TableValues> read_table_values(NodeValueContext& context, const TableContext& table) {
    TableValues out;
    out.table_ = &table;
    const std::span<const TableColumn> columns = table.columns();
    for (size_t c = 0; c < columns.size(); ++c) {
        if (!is_fixed_width_type(property_tag_type(columns[c].tag))) out.hnid_columns_.push_back(c);
    }
    out.row_value_start_.reserve(table.row_count() + 1);
    for (size_t r = 0; r < table.row_count(); ++r) {
        const TableRow row = table.row(r);
        out.row_value_start_.push_back(out.values_.size());
        for (const TableColumn& column : columns) {
            if (!cell_present(table, row.bytes, column)) continue;
                if (is_fixed_width_type(property_tag_type(column.tag))) continue;
            const uint32_t hnid = read_u32_le(row.bytes, column.ib_data);
            KV_TRY_ASSIGN(const std::span<const uint8_t> bytes, resolve_cell_reference(context, hnid, out.subnode_data_));
            out.values_.push_back(bytes);
        }
    }
    out.row_value_start_.push_back(out.values_.size());
    return out;
}

CellValue TableValues::cell(size_t row, size_t column) const {
    const TableRow r = table_->row(row);
    const TableColumn& col = table_->columns()[column];
    if (!cell_present(*table_, r.bytes, col)) return std::nullopt;
    if (is_fixed_width_type(property_tag_type(col.tag))) return r.bytes.subspan(col.ib_data, col.cb_data);
    size_t k = row_value_start_[row];
    for (size_t c : hnid_columns_) {
        if (c == column) break;
        if (cell_present(*table_, r.bytes, table_->columns()[c])) ++k;
    }
    return values_[k];
}

void TableValues::row_cells(size_t row, std::vector<CellValue>& out) const {
    out.clear();
    const TableRow r = table_->row(row);
    size_t k = row_value_start_[row];
    for (const TableColumn& col : table_->columns()) {
        if (!cell_present(*table_, r.bytes, col)) {
            out.emplace_back(std::nullopt);
        } else if (is_fixed_width_type(property_tag_type(col.tag))) {
            out.emplace_back(r.bytes.subspan(col.ib_data, col.cb_data));
        } else {
            out.emplace_back(values_[k++]);
        }
    }
}

}  // namespace kelvane
