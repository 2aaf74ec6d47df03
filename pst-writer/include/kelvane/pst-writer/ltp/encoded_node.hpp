#pragma once
// EncodedNode: the content of one written heap node, the heap blocks in order
// (each at most 8176 bytes) and the subnodes created for values and row
// matrices that do not fit the heap. With a NID and a parent NID it becomes
// an OutputNode for the NDB writer. Chunks put into a spill while the node
// was built are empty here and listed in `spilled`.
#include "kelvane/pst-writer/ltp/chunk_spill.hpp"
#include "kelvane/pst-writer/output_node.hpp"

#include <cstdint>
#include <vector>

namespace kelvane {

struct EncodedNode {
    std::vector<std::vector<uint8_t>> data;
    std::vector<SubnodeSpec> subnodes;
    std::vector<SpilledChunk> spilled;
};

}  // namespace kelvane
