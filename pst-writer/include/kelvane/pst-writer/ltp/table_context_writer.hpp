#pragma once
// write_table_context: a column list and rows as the content of a table
// context node ([MS-PST] 2.3.4): a heap with client signature 0x7C whose user
// root (HID 0x20) is the TCINFO, with a row index BTH (row ID -> row number)
// and the row matrix, in the heap up to 3580 bytes, else in a subnode whose
// blocks hold 8176 / row size whole rows each.
#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-writer/ltp/logical_values.hpp"
#include "kelvane/pst-writer/ltp/writer_error.hpp"
#include "kelvane/pst-writer/ltp/encoded_node.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kelvane/pst-writer/ltp/heap_builder.hpp"

namespace kelvane {

// Columns are property tags ((ID << 16) | type) in the caller's order; each
// row has one cell per column in that order. The row matrix keeps the
// caller's row order; the row index is sorted by row ID. Heap items: TCINFO,
// the variable cells row by row, the row index, the heap row matrix; subnodes
// numbered from `subnode_counter` in the same order. Refusals (PST-X004), in
// order of detection: "duplicate column tag", "more than 255 columns",
// "row ID/version bits cannot be placed for this column set" (no columns),
// "row 0x{:X} has {} cells for {} columns", "column 0x{:08X}: {} bytes for a
// {}-byte type", "row 0x{:X}: row ID cell disagrees with row ID",
// "duplicate row ID", and those of the heap.
// The same table built row by row, holding per row only its part of the
// row matrix, its heap items and its row index entry: start checks the
// columns (the column refusals above), add_row takes the next row (the row
// refusals), finish lays out the node (the row index refusal and the heap's).
// The node equals write_table_context's over the same rows. Subnodes are
// numbered from the counter given to start; subnode_counter() is the next
// free index, also after a failure and after finish.
class TableContextWriter {
public:
    [[nodiscard]] static WriterResult<TableContextWriter> start(std::span<const uint32_t> columns, uint32_t subnode_counter);
    TableContextWriter(TableContextWriter&&) noexcept;
    TableContextWriter& operator=(TableContextWriter&&) noexcept;
    ~TableContextWriter();

    [[nodiscard]] WriterStatus add_row(const LogicalRow& row);
    [[nodiscard]] WriterResult<EncodedNode> finish() &&;
    std::size_t row_count() const { return rows_; }
    uint32_t subnode_counter() const { return counter_; }
    // From now on the heap's closed blocks (see HeapBuilder) and the row
    // matrix's full blocks go into `spill` as they are closed, while rows are
    // added; the node finish returns lists them (its `spilled`), with empty
    // chunks in their places. The bytes are those of a table built in memory.
    void spill_closed_blocks(ChunkSpill* spill);
    // The bytes the table holds in memory so far (capacity): heap blocks,
    // row-matrix blocks and the row index.
    std::size_t held_bytes() const;

private:
    struct ColumnLayout;
    TableContextWriter();

    std::vector<ColumnLayout> layout_;  // indexed by the caller's column index
    std::vector<std::size_t> order_;    // column indexes in tag order
    bool has_row_id_ = false;
    std::size_t tci_4b_ = 0, tci_2b_ = 0, tci_1b_ = 0, row_size_ = 0, rows_per_block_ = 1;
    uint32_t counter_ = 0;
    HeapBuilder heap_;
    uint32_t tcinfo_hid_ = 0;
    EncodedNode node_;
    std::vector<std::vector<uint8_t>> matrix_;  // blocks of whole rows
    std::vector<std::pair<uint32_t, uint32_t>> index_;  // row ID, row number
    std::size_t rows_ = 0;
    ChunkSpill* spill_ = nullptr;
    std::vector<std::pair<uint32_t, uint64_t>> spilled_matrix_;  // matrix block, its offset in the spill
};

[[nodiscard]] WriterResult<EncodedNode> write_table_context(std::span<const uint32_t> columns, std::span<const LogicalRow> rows,
                                              uint32_t& subnode_counter);

}  // namespace kelvane
