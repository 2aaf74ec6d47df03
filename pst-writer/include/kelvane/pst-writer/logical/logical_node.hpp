#pragma once
// LogicalNode: a node's content in a neutral, fully owned form, either the
// node's property list (a property context) or its table (a table context).
// read_logical_node resolves every value through the node value readers
// under the per-node budget and returns, beside the node, the subnodes that
// no value and no row matrix came from.
#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-format/ndb/subnode_block.hpp"
#include "kelvane/pst-writer/ltp/logical_values.hpp"
#include "kelvane/pst-writer/ltp/writer_error.hpp"

#include <cstdint>
#include <variant>
#include <vector>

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

// Reads a node from its data blocks (taken over) and its subnode map
// (borrowed). Format errors arrive in the Format case with their own codes
// (PST-L001 for data that is no heap, PST-L004/L005 for a context that does
// not open, PST-N011 for more rows than max_table_rows, PST-N018 "values of
// one node", PST-L006 "no such subnode", ...); a heap that holds neither a
// property nor a table context is the Copy error "heap type 0x{:02X},
// expected a property or table context" (PST-X008).
[[nodiscard]] WriterResult<LogicalNodeRead> read_logical_node(const PstFile& file, std::vector<std::vector<uint8_t>> blocks,
                                                const SubnodeMap& subnodes, const ReaderLimits& limits);

// The same for a node given by its data BID and subnode BID (0: no data, no
// subnodes); the remaining map is dropped.
[[nodiscard]] WriterResult<LogicalNode> read_node_as_logical(const PstFile& file, BlockId bid_data, BlockId bid_sub,
                                               const ReaderLimits& limits);

}  // namespace kelvane
