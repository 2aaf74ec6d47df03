#include "kelvane/pst-writer/logical/logical_node.hpp"

#include "kelvane/pst-format/ltp/heap.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {

[[nodiscard]] WriterResult<LogicalNodeRead> read_logical_node_to_copy(const PstFile& file,
                                                                      std::vector<std::vector<uint8_t>> blocks,
                                                                      const SubnodeMap& subnodes,
                                                                      const ReaderLimits& limits) {
    KV_TRY_ASSIGN(LogicalNodeRead read, read_logical_content(ReadContext(file, limits), std::move(blocks), subnodes));
    return read;
}

[[nodiscard]] WriterResult<LogicalNode> read_node_as_logical(const PstFile& file, BlockId bid_data, BlockId bid_sub,
                                               const ReaderLimits& limits) {
    KV_TRY_ASSIGN(NodeParts parts, read_node_parts(file, bid_data, bid_sub));
    KV_TRY_ASSIGN(LogicalNodeRead read,
                  read_logical_node_to_copy(file, std::move(parts.blocks), parts.subnodes, limits));
    return WriterResult<LogicalNode>(std::in_place, std::move(read.node));

}

}  // namespace kelvane
