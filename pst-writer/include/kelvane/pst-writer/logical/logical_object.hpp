#pragma once
// Nodes of an existing file loaded for the writer: decoded (a LogicalObject:
// the node's content and the subnodes its heap does not consume, raw) or raw
// (an OutputNode with its data blocks and whole subnode tree unchanged).
#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/read_context.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-format/ndb/subnode_block.hpp"
#include "kelvane/pst-format/ndb/subnode_budget.hpp"
#include "kelvane/pst-format/ltp/subnode_specs.hpp"
#include "kelvane/pst-writer/logical/logical_node.hpp"
#include "kelvane/pst-writer/ltp/writer_error.hpp"
#include "kelvane/pst-writer/output_node.hpp"

#include <set>
#include <vector>

namespace kelvane {

struct LogicalObject {
    // The subnodes that no value and no row matrix of the node came from,
    // each with its data chunks and own subnodes, ascending NID at every level.
    std::vector<SubnodeSpec> subnodes;
    LogicalNode node;
};

// Loads node `nid` decoded. A NID missing from the node map is PST-M001
// "node node 0x{:X} not found"; reader and decoding failures arrive as
// read_logical_node and the NDB reader return them (Format case, own codes).
[[nodiscard]] WriterResult<LogicalObject> load_logical_object(const ReadContext& ctx, NodeId nid);
// The same, the node's subnode trees read under `budget` (subnode_budget.hpp).
[[nodiscard]] WriterResult<LogicalObject> load_logical_object(const ReadContext& ctx, NodeId nid,
                                                              const SubnodeBudget& budget);

// Loads node `nid` raw: its data blocks unchanged (none for bidData 0), its
// whole subnode tree, its NID and its nidParent.
[[nodiscard]] FormatResult<OutputNode> load_node_content(const PstFile& file, NodeId nid);

// The entries of a subnode map (borrowed), recursively and raw, as writer
// records: nesting more than 32 levels below the map is PST-N017, and the
// data copied in one collection is bounded (PST-N018 "subnode data of one
// node"), see collect_subnode_records.
[[nodiscard]] FormatResult<std::vector<SubnodeSpec>> collect_subnode_specs(const PstFile& file, const SubnodeMap& subnodes);

// Removes, in place and in one pass, every row whose row ID is a normal
// message NID (type 4) not in `kept`; all other rows stay, in their order.
void retain_part_rows(std::vector<LogicalRow>& rows, const std::set<NodeId>& kept);

}  // namespace kelvane
