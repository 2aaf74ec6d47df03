#pragma once
// A property list encoded as a property context node, the subnode numbering
// of the LTP writers in that node, and the content size of an encoded node.
#include <cstdint>
#include <span>
#include <vector>

#include "kelvane/pst-writer/ltp/logical_values.hpp"
#include "kelvane/pst-writer/ltp/writer_error.hpp"
#include "kelvane/pst-writer/output_node.hpp"

namespace kelvane {

// The first subnode index the LTP writers hand out in a new store.
inline constexpr uint32_t kFirstSubnodeIndex = 1025;

// The property list as a property context node. Subnodes the writer creates
// are numbered from 1025, or from one past the highest index (NID >> 5) among
// the existing subnodes when that is 1025 or more; the node's subnodes are
// the new ones, in the writer's order, then the existing ones in theirs.
[[nodiscard]] WriterResult<OutputNode> encode_property_node(uint32_t nid, uint32_t parent_nid,
                                                            std::span<const LogicalProperty> properties,
                                                            std::vector<SubnodeSpec>&& existing_subnodes);

// The subnode counter encode_property_node starts from for these subnodes.
[[nodiscard]] uint32_t first_new_subnode_index(std::span<const SubnodeSpec> existing_subnodes);

// The sum of the lengths of the data chunks and, recursively, of every
// subnode's chunks: no block or page overhead.
[[nodiscard]] uint64_t measure_encoded_size(const DataChunks& data, std::span<const SubnodeSpec> subnodes);

}  // namespace kelvane
