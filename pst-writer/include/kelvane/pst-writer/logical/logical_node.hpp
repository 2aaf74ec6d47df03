#pragma once
// Reading a node to copy it: the reading stack's read_logical_content
// (kelvane/pst-format/ltp/logical_node.hpp) with its errors as WriterError.
// Format errors arrive in the Format case with their own codes; a heap that
// holds neither a property nor a table context is the Copy error "heap type
// 0x{:02X}, expected a property or table context" (PST-X008).
#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-format/ltp/logical_node.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/read_context.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-format/ndb/subnode_block.hpp"
#include "kelvane/pst-writer/ltp/logical_values.hpp"
#include "kelvane/pst-writer/ltp/writer_error.hpp"

#include <cstdint>
#include <vector>

namespace kelvane {

// read_logical_node, for content that is to be copied.
[[nodiscard]] WriterResult<LogicalNodeRead> read_logical_node_to_copy(const ReadContext& ctx,
                                                                      std::vector<std::vector<uint8_t>> blocks,
                                                                      const SubnodeMap& subnodes);

// The same for a node given by its data BID and subnode BID (0: no data, no
// subnodes); the remaining map is dropped.
[[nodiscard]] WriterResult<LogicalNode> read_node_as_logical(const ReadContext& ctx, BlockId bid_data, BlockId bid_sub);

}  // namespace kelvane
