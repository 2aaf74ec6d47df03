#pragma once
// The readers that answer the heap layer's subnode calls for one opened node:
// they look a NID up in the node's subnode map and read that subnode's data
// tree. A NID the node does not have is PST-L006 "no such subnode".
#include <cstdint>
#include <vector>

#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-format/ltp/property_context.hpp"
#include "kelvane/pst-format/ltp/table_context.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/subnode_block.hpp"

namespace kelvane {

class OrderedPool;

// A node's subnode map and the file it was read from, both borrowed; the
// binding lives no longer than either.
struct SubnodeBinding {
    const SubnodeMap& subnodes;
    const PstFile& file;
};

// The subnode's data joined into one byte list.
[[nodiscard]] FormatResult<std::vector<uint8_t>> read_subnode_data(const SubnodeBinding& binding, NodeId nid);
// The subnode's data as its data blocks, in data-tree order.
[[nodiscard]] FormatResult<std::vector<std::vector<uint8_t>>> read_subnode_data_blocks(const SubnodeBinding& binding, NodeId nid);
// read_subnode_data_blocks under the name the writing side uses.
[[nodiscard]] inline FormatResult<std::vector<std::vector<uint8_t>>> read_subnode_blocks(const SubnodeBinding& binding, NodeId nid) {
    return read_subnode_data_blocks(binding, nid);
}

// The subnode's data blocks handed to `on_block` one at a time, in data-tree
// order (the checks and first error of read_subnode_data_blocks); with a
// pool, read on its workers (see visit_data_tree_blocks).
[[nodiscard]] FormatStatus visit_subnode_data_blocks(const SubnodeBinding& binding, NodeId nid,
                                                     const std::function<void(std::span<const uint8_t>)>& on_block,
                                                     OrderedPool* pool = nullptr);

// The two readers as the callbacks the heap layer takes. The callbacks keep
// references to the map and the file.
SubnodeReader bind_subnode_reader(const SubnodeMap& subnodes, const PstFile& file);
SubnodeBlockReader bind_subnode_block_reader(const SubnodeMap& subnodes, const PstFile& file);
SubnodeBlockVisitor bind_subnode_block_visitor(const SubnodeMap& subnodes, const PstFile& file,
                                               OrderedPool* pool = nullptr);

}  // namespace kelvane
