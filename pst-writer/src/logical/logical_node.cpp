/*
 * Reads a stored node into its logical form, properties or a table, by way of
 * read_logical_content. One entry point takes blocks and subnodes already loaded and returns the
 * whole read; the other loads them from block IDs first.
 */
#include "kelvane/pst-writer/logical/logical_node.hpp"

#include "kelvane/pst-format/ltp/heap.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {

[[nodiscard]] WriterResult<LogicalNodeRead> read_logical_node_to_copy(const ReadContext& ctx,
                                                                      std::vector<std::vector<uint8_t>> blocks,
                                                                      const SubnodeMap& subnodes) {
    KV_TRY_ASSIGN(LogicalNodeRead read, read_logical_content(ctx, std::move(blocks), subnodes));
    return read;
}

[[nodiscard]] WriterResult<LogicalNode> read_node_as_logical(const ReadContext& ctx, BlockId bid_data,
                                                             BlockId bid_sub) {
    KV_TRY_ASSIGN(NodeParts parts, read_node_parts(ctx.file, bid_data, bid_sub));
    KV_TRY_ASSIGN(LogicalNodeRead read, read_logical_node_to_copy(ctx, std::move(parts.blocks), parts.subnodes));
    // Only the node is kept; the subnodes left over in read.remaining are dropped.
    return WriterResult<LogicalNode>(std::in_place, std::move(read.node));
}

}  // namespace kelvane
