#pragma once
// The blocks of one message node read into the calling thread's held blocks
// (HeldBlocks, kelvane/pst-format/ndb/block.hpp) before a worker converts
// the message: its data tree, its subnode trees and the data and subnode
// trees of every subnode they name, found level by level, the slots of each
// level read in runs sorted by offset. The conversion then takes every block
// of the message from what is held, and nothing it reads reaches into the
// blocks of the messages other workers convert (a read-ahead window going
// forward from a message's last block reads the next message's blocks, which
// their own worker reads again).
//
// A run that holds an internal block takes in the internal blocks right
// beside it as well: a writer that lays out a node's blocks together puts
// the XBLOCKs and SLBLOCKs of its subnodes there, so the levels below come
// with the run that found them instead of a read each.
//
// The conversion runs beside a NoNodeReadAhead (kelvane/pst-format/ndb/
// block.hpp): with every block held, the read ahead of the span between a
// node's two first blocks would only read other nodes' blocks.
//
// Only where the bytes come from changes: every block is checked again as
// the conversion reads it, and whatever cannot be read or parsed here is left
// to the conversion, which meets it as it would have without this.
#include <cstdint>
#include <vector>

#include "kelvane/pst-format/ndb/block.hpp"
#include "kelvane/pst-format/ndb/btree_maps.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"

namespace kelvane {

// The place of one block's slot in the file.
struct BlockSlot {
    uint64_t ib = 0;
    uint64_t size = 0;
    bool internal = false;
    friend bool operator<(const BlockSlot& a, const BlockSlot& b) { return a.ib < b.ib; }
};

// The slots of a file's internal blocks (XBLOCKs, XXBLOCKs, SLBLOCKs,
// SIBLOCKs) by offset, from its block map: 24 bytes a block.
class InternalBlockIndex {
public:
    explicit InternalBlockIndex(const PstFile& file);
    // The internal slot starting at `ib`, or ending at `end`; null when none.
    [[nodiscard]] const BlockSlot* starting_at(uint64_t ib) const;
    [[nodiscard]] const BlockSlot* ending_at(uint64_t end) const;

private:
    std::vector<BlockSlot> slots_;
};

// A held slot copied out, to be held again on another thread.
struct CopiedSlot {
    uint64_t ib = 0;
    std::vector<uint8_t> bytes;
};

// Holds the blocks of `node` (a node of `file`, which `held` holds) while at
// most `max_bytes` are held; nothing over a memory image, whose bytes need no
// reading. The slots of the subnode-tree blocks held (SLBLOCKs, SIBLOCKs) are
// added to `tree_slots`.
void hold_message_blocks(const PstFile& file, const NodeEntry& node, const InternalBlockIndex& index,
                         HeldBlocks& held, uint64_t max_bytes, std::vector<BlockSlot>& tree_slots);

// The bytes `held` holds of `slots`, copied.
[[nodiscard]] std::vector<CopiedSlot> copy_held_slots(const PstFile& file, const HeldBlocks& held,
                                                      const std::vector<BlockSlot>& slots);

}  // namespace kelvane
