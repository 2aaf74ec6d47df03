#pragma once
// The row IDs of a table node read without holding the node's heap: the
// heap's blocks are read and checked one at a time (their page maps kept),
// and only the blocks holding the TCINFO and the row index are read again and
// held. For a contents table whose heap also holds every row's variable-size
// values, this keeps a few bytes a row instead of the whole heap.
#include <cstdint>
#include <optional>
#include <vector>

#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/read_context.hpp"

namespace kelvane {

// open_node_table_row_ids with the same answer, the same checks and the same
// first error (and the same subnode-tree reads and charges), holding at most
// the page maps of the heap and the blocks its row index lies in. With a
// pool in the context, the blocks of the heap and of the row matrix are read
// and checked on its workers, ahead of the calling thread (see
// visit_data_tree_blocks); the blocks in flight are then held as well.
[[nodiscard]] FormatResult<std::optional<std::vector<uint32_t>>> stream_node_table_row_ids(const ReadContext& ctx,
                                                                                           uint32_t nid);

}  // namespace kelvane
