#pragma once
// Table context ([MS-PST] 2.3.4): a heap with client signature 0x7C whose
// user root is a TCINFO (columns and row layout), with a row index BTH (row
// ID -> position) and a Row Matrix in a heap item or in a subnode.
//
// An opened table keeps every indexed row, copied once into one buffer with
// a fixed stride, in Row Matrix order; rows are handed out as views into it.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/ltp/bth.hpp"
#include "kelvane/pst-format/ltp/heap.hpp"
#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/ltp/property_context.hpp"

namespace kelvane {

// A column descriptor (TCOLDESC).
struct TableColumn {
    uint32_t tag = 0;  // PropertyTag: ID in the high half, type in the low half
    uint16_t ib_data = 0;
    uint8_t cb_data = 0;
    uint8_t i_bit = 0;
    friend bool operator==(const TableColumn&, const TableColumn&) = default;
};

// One row of an opened table: a view of its bytes (valid while the table
// lives), its row ID and its position in the Row Matrix.
struct TableRow {
    std::span<const uint8_t> bytes;
    uint32_t row_id = 0;
    uint32_t row_index = 0;
};

// The row ID (PidTagLtpRowId) and row version (PidTagLtpRowVer) columns.

// Fetches a subnode's data as its list of data blocks, in data-tree order; a
// NID the node lacks gives PST-L006 "no such subnode".
using SubnodeBlockReader = std::function<FormatResult<std::vector<std::vector<uint8_t>>>(uint32_t nid)>;

// Hands every data block of a subnode, in data-tree order, to `on_block` (a
// view valid for that call), with the checks and the first error of the
// SubnodeBlockReader over the same node.
using SubnodeBlockVisitor =
    std::function<FormatStatus(uint32_t nid, const std::function<void(std::span<const uint8_t>)>& on_block)>;

class TableContext;
// Opens the heap's table context with at most `row_limit` rows; a Row Matrix
// kept in a subnode is fetched through `row_matrix_reader`.
[[nodiscard]] FormatResult<TableContext> open_table_context(const HeapOnNode& heap, uint64_t row_limit,
                                              const SubnodeBlockReader& row_matrix_reader);

class TableContext {
public:
    std::span<const TableColumn> columns() const { return columns_; }
    size_t row_count() const { return row_indexes_.size(); }
    TableRow row(size_t i) const;
    // Offset of the cell existence block in every row (rgib[TCI_1b]).
    uint64_t ceb_offset() const { return ceb_offset_; }
    // Size of one row (rgib[TCI_bm]).
    uint64_t row_size() const { return row_size_; }
    // hnidRows of the TCINFO: 0, the HID of the Row Matrix item, or the NID
    // of the Row Matrix subnode.
    uint32_t row_matrix_hnid() const { return row_matrix_hnid_; }
    // All rows back to back, row_size() bytes each, in Row Matrix order.
    std::span<const uint8_t> row_bytes() const { return rows_; }

    class RowIterator {
    public:
        using value_type = TableRow;
        using difference_type = std::ptrdiff_t;
        RowIterator() = default;
        RowIterator(const TableContext* t, size_t i) : table_(t), i_(i) {}
        TableRow operator*() const { return table_->row(i_); }
        RowIterator& operator++() { ++i_; return *this; }
        RowIterator operator++(int) { RowIterator r = *this; ++i_; return r; }
        bool operator==(const RowIterator& o) const { return i_ == o.i_; }
    private:
        const TableContext* table_ = nullptr;
        size_t i_ = 0;
    };
    RowIterator begin() const { return RowIterator(this, 0); }
    RowIterator end() const { return RowIterator(this, row_count()); }

private:
    friend FormatResult<TableContext> open_table_context(const HeapOnNode&, uint64_t, const SubnodeBlockReader&);
    std::vector<TableColumn> columns_;
    std::vector<uint8_t> rows_;
    std::vector<uint32_t> row_indexes_;
    uint64_t row_size_ = 0;
    uint64_t ceb_offset_ = 0;
    uint32_t row_matrix_hnid_ = 0;
};



// The row IDs of the heap's table context in Row Matrix order (those of
// open_table_context's rows), with every check of open_table_context and the
// same first error, without holding the rows: a Row Matrix kept in a subnode
// is read a block at a time through `row_matrix_visitor`, and four bytes a
// row are kept.
[[nodiscard]] FormatResult<std::vector<uint32_t>> read_table_row_ids(const HeapOnNode& heap, uint64_t row_limit,
                                                                     const SubnodeBlockVisitor& row_matrix_visitor);

// A heap seen through its items, for readers that hold only some of its
// blocks: what its first block says and its items by HID.
struct HeapItems {
    uint8_t client_signature = 0;
    uint32_t user_root = 0;
    uint64_t block_data_size = 0;  // the largest block data size of the file
    HeapItemResolver resolve;
};

// read_table_row_ids over the items of a heap, with the same checks and the
// same first error as over the opened heap they come from.
[[nodiscard]] FormatResult<std::vector<uint32_t>> read_table_row_ids(const HeapItems& heap, uint64_t row_limit,
                                                                     const SubnodeBlockVisitor& row_matrix_visitor);

// The column with exactly this tag, or null.
const TableColumn* find_property(const TableContext& table, PropertyTag tag);

// One cell: absent when its existence bit is clear, else inline bytes or an
// HNID. Row and column come from the same table.
std::optional<StoredValue> read_table_cell(const TableContext& table, const TableRow& row, const TableColumn& column);

}  // namespace kelvane
