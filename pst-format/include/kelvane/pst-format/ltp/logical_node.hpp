#pragma once
// LogicalNode: a node's content in a neutral, fully owned form, either the
// node's property list (a property context) or its table (a table context).
// read_logical_node resolves every value through the node value readers
// under the per-node budget and returns, beside the node, the subnodes that
// no value and no row matrix came from.
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "kelvane/pst-format/catalog/page_types.hpp"
#include "kelvane/pst-format/content_error.hpp"
#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-format/ltp/heap.hpp"
#include "kelvane/pst-format/ltp/logical_values.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/read_context.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-format/ndb/subnode_block.hpp"

namespace kelvane {

// A table: its column tags ((ID << 16) | type, in stored order, ascending)
// and its rows in row-matrix order, one cell per column.
struct LogicalTable {
    std::vector<uint32_t> columns;
    std::vector<LogicalRow> rows;

    bool operator==(const LogicalTable&) const = default;
};

struct LogicalNode {
    using Properties = std::vector<LogicalProperty>;  // ascending property ID, each ID once
    using Table = LogicalTable;

    std::variant<Properties, Table> content;

    bool is_properties() const { return std::holds_alternative<Properties>(content); }
    bool is_table() const { return std::holds_alternative<Table>(content); }
    Properties* properties() { return std::get_if<Properties>(&content); }
    const Properties* properties() const { return std::get_if<Properties>(&content); }
    Table* table() { return std::get_if<Table>(&content); }
    const Table* table() const { return std::get_if<Table>(&content); }

    bool operator==(const LogicalNode&) const = default;
};

// The node and its remaining subnode map: the entries of the node's map
// (BIDs unchanged, ascending NID) that neither a value nor the row matrix
// was read from.
struct LogicalNodeRead {
    LogicalNode node;
    SubnodeMap remaining;
};

// True for the two heap kinds a logical node is read from.
[[nodiscard]] constexpr bool is_logical_heap_signature(uint8_t signature) {
    return signature == kHeapClientPropertyContext || signature == kHeapClientTableContext;
}

// The node over an opened heap whose client signature is 0xBC or 0x7C (any
// other is PST-L001 "invalid heap: heap type 0x{:02X}, expected a property
// or table context"). Format errors keep their own codes (PST-L004/L005 for
// a context that does not open, PST-N011 for more rows than max_table_rows,
// PST-N018 "values of one node", PST-L006 "no such subnode", ...).
[[nodiscard]] FormatResult<LogicalNodeRead> read_logical_heap(const ReadContext& ctx, const HeapOnNode& heap,
                                                              const SubnodeMap& subnodes);

// Reads a node from its data blocks (taken over) and its subnode map
// (borrowed): the heap opened (PST-L001 for data that is no heap), then
// read_logical_heap.
[[nodiscard]] FormatResult<LogicalNodeRead> read_logical_node(const ReadContext& ctx,
                                                              std::vector<std::vector<uint8_t>> blocks,
                                                              const SubnodeMap& subnodes);

// For readers that take a node whole as content (to copy it, to export it,
// to key it): a heap that holds neither context kind is refused, "heap type
// 0x{:02X}, expected a property or table context" (PST-X008), where
// read_logical_heap gives PST-L001.
[[nodiscard]] ContentError refuse_heap_kind(uint8_t signature);

// read_logical_node with that refusal: the heap opened (PST-L001 for data
// that is no heap), its kind checked, then read_logical_heap.
[[nodiscard]] ContentResult<LogicalNodeRead> read_logical_content(const ReadContext& ctx,
                                                                  std::vector<std::vector<uint8_t>> blocks,
                                                                  const SubnodeMap& subnodes);

// The data blocks and subnode map of a node given by its data BID and
// subnode BID (0: no data, no subnodes), read with read_data_tree_blocks and
// read_subnode_tree.
struct NodeParts {
    std::vector<std::vector<uint8_t>> blocks;
    SubnodeMap subnodes;
};
[[nodiscard]] FormatResult<NodeParts> read_node_parts(const PstFile& file, BlockId bid_data, BlockId bid_sub);

// read_node_parts for a reader that reads many nodes one after another on
// one thread and hands each node's blocks back once nothing views them any
// more (keep_node_blocks): a data tree of one block is read into a buffer
// handed back before, without an allocation and a clearing of its bytes.
// The same parts and the same errors as read_node_parts.
[[nodiscard]] FormatResult<NodeParts> read_node_parts_reusing(const PstFile& file, BlockId bid_data, BlockId bid_sub);
// Keeps a few of the buffers (four of at most 64 KiB each) on this thread
// for the next read_node_parts_reusing; the others are freed.
void keep_node_blocks(std::vector<std::vector<uint8_t>> blocks);

// The lookup rules over a property list and a table that callers name.

// The first property in stored order with the ID, whatever its type; null
// when there is none.
[[nodiscard]] const LogicalProperty* first_property_with_id(std::span<const LogicalProperty> properties,
                                                            uint16_t prop_id);
// The value bytes of first_property_with_id, or nothing.
[[nodiscard]] std::optional<std::vector<uint8_t>> first_value_with_id(std::span<const LogicalProperty> properties,
                                                                      uint16_t prop_id);
// The first property in stored order with the ID and the type; null when
// there is none.
[[nodiscard]] const LogicalProperty* first_property_with_tag(std::span<const LogicalProperty> properties,
                                                             uint16_t prop_id, uint16_t prop_type);
// The position of the first column with exactly this tag, or nothing.
[[nodiscard]] std::optional<std::size_t> first_column_with_tag(std::span<const uint32_t> columns, uint32_t tag);
// Per row, in row order, the cell of first_column_with_tag (absent when the
// table has no such column, the row no such cell, or the cell is absent).
[[nodiscard]] std::vector<std::optional<std::vector<uint8_t>>> first_column_cells(const LogicalTable& table,
                                                                                  uint32_t tag);

}  // namespace kelvane
