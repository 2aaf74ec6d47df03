#include "kelvane/pst-format/ltp/table_context.hpp"

#include <fmt/format.h>

#include "kelvane/pst-format/result.hpp"

#include <algorithm>
#include <cstring>

#include "kelvane/pst-format/ltp/bth.hpp"
#include "kelvane/pst-format/ltp/heap_records.hpp"
#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/le.hpp"

namespace kelvane {
namespace {

FormatError tc_error(std::string detail) { return FormatError::bad_table_context(std::move(detail)); }

// The Row Matrix as blocks of whole rows. Every block but the last holds
// `rows_per_full_block` rows; rows are located by division.
struct RowMatrix {
    std::vector<std::vector<uint8_t>> owned;  // blocks read from a subnode
    std::vector<std::span<const uint8_t>> blocks;
    uint64_t row_size = 0;
    uint64_t rows_per_full_block = 0;
    uint64_t last_block_rows = 0;
    uint64_t total_rows = 0;

    void count_rows() {
        if (blocks.empty()) return;
        if (blocks.size() > 1) rows_per_full_block = blocks[0].size() / row_size;
        last_block_rows = blocks.back().size() / row_size;
        total_rows = rows_per_full_block * (blocks.size() - 1) + last_block_rows;
    }

    // The block that holds row `index` (< total_rows).
    uint64_t block_of(uint64_t index) const {
        const uint64_t full_blocks = blocks.size() - 1;
        if (rows_per_full_block == 0) return full_blocks;
        return std::min<uint64_t>(index / rows_per_full_block, full_blocks);
    }

    // The bytes of row `index` (< total_rows).
    const uint8_t* locate(uint64_t index) const {
        const uint64_t full_blocks = blocks.size() - 1;
        uint64_t block = full_blocks;
        uint64_t within = index;
        // A row longer than a block leaves the full blocks without rows; then
        // every row lies in the last block.
        if (rows_per_full_block != 0) {
            block = index / rows_per_full_block;
            if (block >= full_blocks) {
                block = full_blocks;
                within = index - full_blocks * rows_per_full_block;
            } else {
                within = index % rows_per_full_block;
            }
        }
        return blocks[block].data() + within * row_size;
    }
};

class Bitmap {
public:
    explicit Bitmap(uint64_t bits) : words_((bits + 63) / 64, 0) {}
    // Sets the bit; false when it was set already.
    bool set(uint64_t i) {
        uint64_t& w = words_[i / 64];
        const uint64_t m = uint64_t{1} << (i % 64);
        if (w & m) return false;
        w |= m;
        return true;
    }
    template <class F>
    void for_each_set(F&& f) const {
        for (size_t wi = 0; wi < words_.size(); ++wi) {
            uint64_t w = words_[wi];
            while (w) {
                const int b = __builtin_ctzll(w);
                f(wi * 64 + static_cast<uint64_t>(b));
                w &= w - 1;
            }
        }
    }

private:
    std::vector<uint64_t> words_;
};

}  // namespace

TableRow TableContext::row(size_t i) const {
    const std::span<const uint8_t> bytes = std::span<const uint8_t>(rows_).subspan(i * row_size_, row_size_);
    return TableRow{bytes, load_u32_le(bytes.data()), row_indexes_[i]};
}

namespace {

// What the TCINFO and the row index of a table say, every check made that
// comes before the Row Matrix is read.
struct TableLayout {
    std::vector<TableColumn> columns;
    uint64_t ib_1b = 0;  // the cell existence block
    uint64_t ib_bm = 0;  // the row size
    uint32_t hnid_rows = 0;
    Bth index{4, 4};
};

[[nodiscard]] FormatResult<TableLayout> open_table_layout(const HeapItems& heap, uint64_t row_limit) {
    if (heap.client_signature != 0x7C) {
        return std::unexpected(
            tc_error(fmt::format("heap client signature 0x{:02X}, expected 0x7C", heap.client_signature)));
    }
    KV_TRY_ASSIGN(const std::span<const uint8_t> tcinfo, heap.resolve(heap.user_root));
    if (tcinfo.size() < 22 || tcinfo[0] != 0x7C) {
        return std::unexpected(tc_error(fmt::format("TCINFO of {} bytes is invalid", tcinfo.size())));
    }
    const uint64_t c_cols = tcinfo[1];
    if (tcinfo.size() != 22 + 8 * c_cols) {
        return std::unexpected(tc_error(fmt::format("TCINFO is {} bytes for {} columns", tcinfo.size(), c_cols)));
    }
    const uint64_t ib_4b = read_u16_le(tcinfo, 2);
    const uint64_t ib_2b = read_u16_le(tcinfo, 4);
    const uint64_t ib_1b = read_u16_le(tcinfo, 6);
    const uint64_t ib_bm = read_u16_le(tcinfo, 8);
    const uint64_t ceb_size = (c_cols + 7) / 8;
    if (ib_4b < 4 || ib_4b > ib_2b || ib_2b > ib_1b || ib_1b > ib_bm || ib_bm - ib_1b != ceb_size) {
        return std::unexpected(tc_error(fmt::format("row layout offsets [{}, {}, {}, {}] invalid for {} columns", ib_4b,
                                                    ib_2b, ib_1b, ib_bm, c_cols)));
    }
    TableLayout layout;
    layout.ib_1b = ib_1b;
    layout.ib_bm = ib_bm;
    layout.columns.reserve(c_cols);
    read_tc_column_descs(tcinfo, 0, c_cols, layout.columns);
    const std::vector<TableColumn>& columns = layout.columns;
    for (size_t i = 1; i < columns.size(); ++i) {
        if (columns[i].tag <= columns[i - 1].tag) return std::unexpected(tc_error("columns not sorted by tag"));
    }
    for (const TableColumn& c : columns) {
        if (c.cb_data == 0 || uint64_t{c.ib_data} + c.cb_data > ib_1b || c.i_bit >= 8 * ceb_size) {
            return std::unexpected(tc_error(fmt::format("column 0x{:08X} outside the row layout", c.tag)));
        }
        const uint32_t width = table_column_width(property_tag_type(c.tag));
        if (c.cb_data != width) {
            return std::unexpected(
                tc_error(fmt::format("column 0x{:08X} is {} bytes wide, type needs {}", c.tag, c.cb_data, width)));
        }
        if ((c.tag == kTagLtpRowId && (c.ib_data != 0 || c.i_bit != 0)) ||
            (c.tag == kTagLtpRowVer && (c.ib_data != 4 || c.i_bit != 1))) {
            return std::unexpected(tc_error(fmt::format("column 0x{:08X} not at its required position", c.tag)));
        }
    }
    const uint32_t hid_row_index = read_u32_le(tcinfo, 10);
    layout.hnid_rows = read_u32_le(tcinfo, 14);

    auto index = open_bth(heap.resolve, hid_row_index, row_limit);
    if (!index) {
        if (index.error().kind == FormatErrorKind::TooMany) {
            return std::unexpected(FormatError::too_many(row_limit, "table rows"));
        }
        return std::unexpected(std::move(index).error());
    }
    if (index->key_size() != 4 || index->entry_size() != 4) {
        return std::unexpected(tc_error("row index BTH must have 4-byte keys and entries"));
    }
    layout.index = std::move(*index);
    return layout;
}

// The items of a heap whose blocks are all held.
HeapItems items_of(const HeapOnNode& heap) {
    return HeapItems{heap.client_signature(), heap.user_root(), heap.block_data_size(),
                     [&heap](uint32_t hid) { return resolve_heap_id(heap, hid); }};
}

FormatError short_matrix_block() { return tc_error("a Row Matrix block other than the last is not full"); }

// Proves every index record in key order against the rows (`total_rows`, and
// the ID stored in each row, by position), marking the positions seen.
template <class StoredId>
[[nodiscard]] FormatStatus check_row_index(const Bth& index, uint64_t total_rows, StoredId&& stored_id, Bitmap& seen) {
    const std::span<const uint8_t> records = index.record_bytes();
    const size_t record_count = index.size();
    for (size_t r = 0; r < record_count; ++r) {
        const uint8_t* rec = records.data() + 8 * r;
        const uint32_t row_id = load_u32_le(rec);
        const uint32_t row_index = load_u32_le(rec + 4);
        if (row_index >= total_rows || !seen.set(row_index)) {
            return std::unexpected(tc_error(
                fmt::format("row 0x{:X} has invalid or repeated index {} ({} rows)", row_id, row_index, total_rows)));
        }
        const uint32_t stored = stored_id(row_index);
        if (stored != row_id) {
            return std::unexpected(tc_error(fmt::format("row index says 0x{:X}, row data says 0x{:X}", row_id, stored)));
        }
    }
    return {};
}

}  // namespace

[[nodiscard]] FormatResult<TableContext> open_table_context(const HeapOnNode& heap, uint64_t row_limit,
                                                            const SubnodeBlockReader& row_matrix_reader) {
    KV_TRY_ASSIGN(TableLayout layout, open_table_layout(items_of(heap), row_limit));
    const uint64_t ib_bm = layout.ib_bm;
    const uint32_t hnid_rows = layout.hnid_rows;

    RowMatrix matrix;
    matrix.row_size = ib_bm;
    if (hnid_rows != 0 && !hnid_is_subnode(hnid_rows)) {
        KV_TRY_ASSIGN(const std::span<const uint8_t> item, resolve_heap_id(heap, hnid_rows));
        matrix.blocks.push_back(item);
    } else if (hnid_rows != 0) {
        if (!row_matrix_reader) return std::unexpected(FormatError::bad_value_reference(hnid_rows, "no such subnode"));
        KV_TRY_ASSIGN(matrix.owned, row_matrix_reader(hnid_rows));
        for (size_t b = 0; b + 1 < matrix.owned.size(); ++b) {
            if (matrix.owned[b].size() != heap.block_data_size()) return std::unexpected(short_matrix_block());
        }
        matrix.blocks.assign(matrix.owned.begin(), matrix.owned.end());
    }
    matrix.count_rows();

    Bitmap seen(matrix.total_rows);
    KV_TRY(check_row_index(layout.index, matrix.total_rows,
                           [&](uint64_t row_index) { return load_u32_le(matrix.locate(row_index)); }, seen));
    const size_t record_count = layout.index.size();
    layout.index = Bth(4, 4);  // the index is no longer needed

    // Copy the indexed rows in Row Matrix order. Each row's ID equals its
    // first four bytes, which the check above proved. A block read from a
    // subnode is released once its rows are copied.
    TableContext table;
    table.columns_ = std::move(layout.columns);
    table.row_size_ = ib_bm;
    table.ceb_offset_ = layout.ib_1b;
    table.row_matrix_hnid_ = hnid_rows;
    table.rows_.resize(record_count * ib_bm);
    table.row_indexes_.reserve(record_count);
    uint8_t* out = table.rows_.data();
    uint64_t released = 0;
    seen.for_each_set([&](uint64_t row_index) {
        // Rows come in ascending position: the blocks before this row's are
        // done with.
        for (const uint64_t block = matrix.block_of(row_index); released < block && released < matrix.owned.size();
             ++released) {
            std::vector<uint8_t>().swap(matrix.owned[released]);
        }
        std::memcpy(out, matrix.locate(row_index), ib_bm);
        out += ib_bm;
        table.row_indexes_.push_back(static_cast<uint32_t>(row_index));
    });
    return table;
}

[[nodiscard]] FormatResult<std::vector<uint32_t>> read_table_row_ids(const HeapOnNode& heap, uint64_t row_limit,
                                                                     const SubnodeBlockVisitor& row_matrix_visitor) {
    return read_table_row_ids(items_of(heap), row_limit, row_matrix_visitor);
}

[[nodiscard]] FormatResult<std::vector<uint32_t>> read_table_row_ids(const HeapItems& heap, uint64_t row_limit,
                                                                     const SubnodeBlockVisitor& row_matrix_visitor) {
    KV_TRY_ASSIGN(TableLayout layout, open_table_layout(heap, row_limit));
    const uint64_t row_size = layout.ib_bm;
    const uint32_t hnid_rows = layout.hnid_rows;

    // The ID stored at the head of every row of the Row Matrix, by position:
    // each block holds rows from its start, as many as fit whole (the blocks
    // before the last are full, which is checked once all are read).
    std::vector<uint32_t> stored;
    stored.reserve(layout.index.size());  // as many rows as the index lists, in a sound table
    uint64_t blocks = 0;
    bool short_block = false;  // a block shorter than a full one was met
    bool after_short = false;  // and another block came after it
    const auto take_block = [&](std::span<const uint8_t> block) {
        if (short_block) after_short = true;
        if (block.size() != heap.block_data_size) short_block = true;
        ++blocks;
        for (uint64_t at = 0; at + row_size <= block.size(); at += row_size) stored.push_back(load_u32_le(block.data() + at));
    };
    if (hnid_rows != 0 && !hnid_is_subnode(hnid_rows)) {
        KV_TRY_ASSIGN(const std::span<const uint8_t> item, heap.resolve(hnid_rows));
        take_block(item);
    } else if (hnid_rows != 0) {
        if (!row_matrix_visitor) return std::unexpected(FormatError::bad_value_reference(hnid_rows, "no such subnode"));
        KV_TRY(row_matrix_visitor(hnid_rows, take_block));
        if (after_short) return std::unexpected(short_matrix_block());
    }

    Bitmap seen(stored.size());
    KV_TRY(check_row_index(layout.index, stored.size(), [&](uint64_t row_index) { return stored[row_index]; }, seen));
    std::vector<uint32_t> ids;
    ids.reserve(layout.index.size());
    seen.for_each_set([&](uint64_t row_index) { ids.push_back(stored[row_index]); });
    return ids;
}

const TableColumn* find_property(const TableContext& table, PropertyTag tag) {
    for (const TableColumn& c : table.columns()) {
        if (c.tag == tag) return &c;
    }
    return nullptr;
}

std::optional<StoredValue> read_table_cell(const TableContext& table, const TableRow& row, const TableColumn& column) {
    const uint64_t ceb_byte = table.ceb_offset() + column.i_bit / 8;
    internal_check(ceb_byte < row.bytes.size() && uint64_t{column.ib_data} + column.cb_data <= row.bytes.size(),
                   "cell outside its row");
    if ((row.bytes[ceb_byte] & (0x80u >> (column.i_bit % 8))) == 0) return std::nullopt;
    const std::span<const uint8_t> cell = row.bytes.subspan(column.ib_data, column.cb_data);
    if (is_fixed_width_type(property_tag_type(column.tag))) return StoredValue::inline_bytes(cell);
    return StoredValue::reference(read_u32_le(cell, 0));
}

}  // namespace kelvane
