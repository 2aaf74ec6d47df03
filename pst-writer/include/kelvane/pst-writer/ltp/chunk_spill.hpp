#pragma once
// A place outside memory for the finished data blocks of a node still being
// built: a large table's heap blocks and row-matrix blocks go there as each
// one is closed, so that what the builder holds of the table does not grow
// with its rows. The node then lists where each such block went, with an
// empty chunk in its place, and its holder reads the blocks back before the
// node reaches the NDB writer.
#include <cstdint>
#include <optional>
#include <span>

#include "kelvane/pst-format/ids.hpp"

namespace kelvane {

// One chunk of a node's data streams that waits in a spill: the stream (0:
// the node's own data, else the NID of one of its top-level subnodes), the
// chunk's index in that stream, and where its bytes are.
struct SpilledChunk {
    NodeId subnode = 0;
    uint32_t index = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
};

class ChunkSpill {
public:
    virtual ~ChunkSpill() = default;
    // Stores the bytes and returns their offset in the spill, or nothing
    // when they cannot go there (no scratch file, a failed write): the
    // caller keeps them in memory then.
    virtual std::optional<uint64_t> put(std::span<const uint8_t> chunk) = 0;
};

}  // namespace kelvane
