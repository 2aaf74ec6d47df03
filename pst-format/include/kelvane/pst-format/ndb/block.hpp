#pragma once
// Reading one block of an opened file: its slot, the trailer proven against
// the block map and the CRC, the data decoded by the file's encoding or, for a
// compressed block of a 4 KiB-page file, inflated.
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"

namespace kelvane {

// The data of block `bid` (bit 0x1 ignored on lookup; errors name the BID as
// given): exactly cb bytes, decoded when the block is external, or exactly the
// inflated size for a compressed block.
//   PST-N012 not in the block map; PST-N001 from the byte source;
//   PST-N014 trailer size / BID / signature; PST-N013 CRC; PST-N020 inflation.
[[nodiscard]] FormatResult<std::vector<uint8_t>> read_block(const PstFile& file, BlockId bid);

// The same, into `out` (its capacity is reused; its old contents are lost).
[[nodiscard]] FormatStatus read_block_into(const PstFile& file, BlockId bid, std::vector<uint8_t>& out);

// Every check of read_block_into, with the same first error, but the data of
// an uncompressed block is left as stored (not decoded): for verifying blocks
// without using their data. `buffer` is working space.
[[nodiscard]] FormatStatus check_block(const PstFile& file, BlockId bid, std::vector<uint8_t>& buffer);
// check_block over `slot`, the bytes of the block's slot (block_slot_size of
// its cb at its offset) that the caller has read: the same checks and the
// same first error, for a reader that has the bytes at hand already. A slot
// of another size is a fault of the caller (InternalFault).
[[nodiscard]] FormatStatus check_block_slot(const PstFile& file, BlockId bid, std::span<const uint8_t> slot,
                                            std::vector<uint8_t>& buffer);
// One data block named by a data tree rooted at `root_bid` whose root declares
// `declared_total` bytes; `running_total` counts the tree's data bytes read so
// far and is updated. PST-N016 (naming the root) for an internal child, or
// when the running total passes the declared size.
[[nodiscard]] FormatResult<std::vector<uint8_t>> read_tree_data_block(const PstFile& file, BlockId root_bid,
                                                                      BlockId child_bid, uint32_t declared_total,
                                                                      uint64_t& running_total);
[[nodiscard]] FormatStatus read_tree_data_block_into(const PstFile& file, BlockId root_bid, BlockId child_bid,
                                                     uint32_t declared_total, uint64_t& running_total,
                                                     std::vector<uint8_t>& out);

// Adds `bytes` of a data block to the running total of a data tree; PST-N016
// (naming the root) when the total passes the declared size.
[[nodiscard]] FormatStatus count_tree_data_bytes(BlockId root_bid, uint32_t declared_total, uint64_t& running_total,
                                                 uint64_t bytes);

// The blocks of a node read ahead in one read where the slots of its data
// tree's root and of its subnode tree's root lie within kNodeReadAheadBytes
// of each other (a writer that lays out a node's blocks together puts the
// blocks between them there): the reads of the node's blocks that follow
// take them from the calling thread's windows instead of one read a block.
// Nothing is checked or reported here: every block is still read, proven
// and failed by the readers as before. Nothing is read on a thread where a
// NoNodeReadAhead is alive.
inline constexpr uint64_t kNodeReadAheadBytes = 64 * 1024;
void read_node_blocks_ahead(const PstFile& file, BlockId bid_data, BlockId bid_sub);

// While one is alive, read_node_blocks_ahead reads nothing on its thread: for
// a reader that read a node's blocks for itself and holds them (the span
// between two of them may be other nodes' blocks).
class NoNodeReadAhead {
public:
    NoNodeReadAhead();
    ~NoNodeReadAhead();
    NoNodeReadAhead(const NoNodeReadAhead&) = delete;
    NoNodeReadAhead& operator=(const NoNodeReadAhead&) = delete;

private:
    bool previous_;
};

// The stored slots of the blocks of one file read on this thread while a
// HeldBlocks is alive (up to `max_bytes` in all), handed to the reads of the
// same blocks that follow instead of reading them again: for two readers of
// one node in a row, a proof of its trees and then an open of it. `also` is
// another opened file over the same bytes (PstSource::sharing_windows),
// whose reads are held and served alike. Every check runs again on the held
// bytes against the reading file's own block map, so each read has the
// outcome it has without them; a slot the source failed to deliver is not
// held. A block that passed its checks and was decoded (inflated, when it
// is compressed) is held decoded as well, up to `max_bytes` more, by the
// reading file and the BID: the same checks over the same bytes against the
// same map have the same outcome, so a later read of it by that file takes
// the decoded bytes without checking and inflating them again.
inline constexpr uint64_t kHeldBlockBytes = 64ull << 20;
class HeldBlocks {
public:
    explicit HeldBlocks(const PstFile& file, const PstFile* also = nullptr, uint64_t max_bytes = kHeldBlockBytes);
    ~HeldBlocks();
    HeldBlocks(const HeldBlocks&) = delete;
    HeldBlocks& operator=(const HeldBlocks&) = delete;

    // The held slot at `ib` of `file`, or null.
    [[nodiscard]] const std::vector<uint8_t>* find(const PstFile& file, uint64_t ib, uint64_t slot) const;
    // Holds the slot at `ib` of `file` while there is room.
    void keep(const PstFile& file, uint64_t ib, std::span<const uint8_t> slot);
    // The decoded data of block `bid` as `file` read and checked it, or null.
    [[nodiscard]] const std::vector<uint8_t>* find_decoded(const PstFile& file, BlockId bid) const;
    // Holds the decoded data of block `bid`, which passed its checks when
    // `file` read it, while there is room.
    void keep_decoded(const PstFile& file, BlockId bid, std::span<const uint8_t> data);
    // The thread's innermost HeldBlocks, or null.
    [[nodiscard]] static HeldBlocks* current();

private:
    [[nodiscard]] bool holds(const PstFile& file) const { return &file == &file_ || &file == also_; }
    [[nodiscard]] size_t file_index(const PstFile& file) const { return &file == &file_ ? 0 : 1; }

    const PstFile& file_;
    const PstFile* also_;
    uint64_t max_bytes_;
    HeldBlocks* previous_;
    std::unordered_map<uint64_t, std::vector<uint8_t>> slots_;  // by file offset
    uint64_t bytes_ = 0;
    std::unordered_map<BlockId, std::vector<uint8_t>> decoded_[2];  // by BID, for file_ and also_
    uint64_t decoded_bytes_ = 0;
};

// PST-N020 for block `bid` whose detail is the inflater's status name; the
// partial output is dropped.
FormatError inflate_error(BlockId bid, InflateStatus status, std::vector<uint8_t> partial_output);

}  // namespace kelvane
