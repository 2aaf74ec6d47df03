/*
 * Loads a node by NID, either decoded or as stored. load_logical_object decodes the content and
 * collects as specs only the subnodes the decoder left over, whereas load_node_content keeps the
 * data and the whole subnode tree undecoded and cuts them to blocks the writer takes. Both start
 * from read_raw_node.
 */
#include "kelvane/pst-writer/logical/logical_object.hpp"

#include "kelvane/pst-writer/logical/block_recut.hpp"

#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-format/result.hpp"

#include <algorithm>

namespace kelvane {
namespace {

struct RawNode {
    const NodeEntry* entry = nullptr;
    std::vector<std::vector<uint8_t>> blocks;
    SubnodeMap subnodes;
};

// A block ID of 0 means the node has no data or no subnodes, and that member then stays empty.
[[nodiscard]] FormatResult<RawNode> read_raw_node(const PstFile& file, NodeId nid, const SubnodeBudget& budget) {
    RawNode raw;
    raw.entry = find_node(file, nid);
    if (!raw.entry) return std::unexpected(FormatError::node_not_found(nid, "node"));
    if (raw.entry->bid_data != 0) {
        KV_TRY_ASSIGN(raw.blocks, read_data_tree_blocks(file, raw.entry->bid_data));
    }
    if (raw.entry->bid_sub != 0) {
        KV_TRY_ASSIGN(raw.subnodes, read_subnode_tree(file, raw.entry->bid_sub, budget));
    }
    return raw;
}

}  // namespace

[[nodiscard]] FormatResult<std::vector<SubnodeSpec>> collect_subnode_specs(const PstFile& file, const SubnodeMap& subnodes) {
    return collect_subnode_specs<SubnodeSpec>(file, subnodes);
}

[[nodiscard]] WriterResult<LogicalObject> load_logical_object(const ReadContext& ctx, NodeId nid) {
    return load_logical_object(ctx, nid, SubnodeBudget(ctx.file));
}

// One budget covers both the reading of the subnode tree and the collection of the leftover
// subnodes.
[[nodiscard]] WriterResult<LogicalObject> load_logical_object(const ReadContext& ctx, NodeId nid,
                                                              const SubnodeBudget& budget) {
    KV_TRY_ASSIGN(RawNode raw, read_raw_node(ctx.file, nid, budget));
    KV_TRY_ASSIGN(LogicalNodeRead read, read_logical_node_to_copy(ctx, std::move(raw.blocks), raw.subnodes));
    // Only read.remaining is needed from here on, so the full map is released before the subnodes
    // are collected.
    raw.subnodes = SubnodeMap();
    KV_TRY_ASSIGN(std::vector<SubnodeSpec> subnodes, collect_subnode_specs<SubnodeSpec>(ctx.file, read.remaining, budget));
    return LogicalObject{std::move(subnodes), std::move(read.node)};
}

[[nodiscard]] FormatResult<OutputNode> load_node_content(const PstFile& file, NodeId nid) {
    KV_TRY_ASSIGN(RawNode raw, read_raw_node(file, nid, SubnodeBudget(file)));
    KV_TRY_ASSIGN(std::vector<SubnodeSpec> subnodes, collect_subnode_specs(file, raw.subnodes));
    // Files with 4 KiB pages hold blocks longer than a written file takes:
    // cut such streams anew so that the node can be written as it is loaded.
    recut_subnode_data(subnodes);
    OutputNode node;
    node.data = recut_data_chunks(std::move(raw.blocks));
    node.subnodes = std::move(subnodes);
    node.nid = nid;
    node.parent_nid = raw.entry->nid_parent;
    return node;
}

// The low five bits of a NID are its type, and 4 is a normal message: a row with ID 0x200024 must
// be in the kept set, while rows of other types stay regardless.
void retain_part_rows(std::vector<LogicalRow>& rows, const std::set<NodeId>& kept) {
    std::erase_if(rows, [&kept](const LogicalRow& row) { return (row.row_id & 0x1F) == 4 && !kept.contains(row.row_id); });
}

}  // namespace kelvane
