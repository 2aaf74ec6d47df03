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

#include <cstdint>
#include <span>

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
[[nodiscard]] WriterResult<EncodedNode> write_table_context(std::span<const uint32_t> columns, std::span<const LogicalRow> rows,
                                              uint32_t& subnode_counter);

}  // namespace kelvane
