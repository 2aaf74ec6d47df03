#pragma once
// Data trees of [MS-PST]: a node's data stream is one data block (an external
// BID) or an XBLOCK listing data blocks, or an XXBLOCK listing XBLOCKs. The
// walk proves the shape, that no block is listed twice, every declared total
// and the per-node limit; the first problem ends the read.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"

namespace kelvane {

// One checked XBLOCK (level 1) or XXBLOCK (level 2).
struct XBlock {
    uint8_t level = 0;       // cLevel
    uint32_t total = 0;      // lcbTotal: stream bytes under this block
    std::vector<BlockId> bids;  // rgbid, as stored, in stream order
};

// Reads and checks one XBLOCK or XXBLOCK; `level_one_only` accepts only an
// XBLOCK (an entry of an XXBLOCK). PST-N016 for the block, PST-N018 for a
// total above max_node_bytes.
[[nodiscard]] FormatResult<XBlock> read_xblock(const PstFile& file, BlockId bid, bool level_one_only);

// The data blocks of the tree under `root`, in stream order.
[[nodiscard]] FormatResult<std::vector<std::vector<uint8_t>>> read_data_tree_blocks(const PstFile& file, BlockId root);

// The data blocks of the tree under `root`, in stream order, each handed to
// `on_block` as it is read (a view valid for that call), with the checks and
// the first error of read_data_tree_blocks; one block is held at a time. A
// failure may come after some blocks were handed over.
[[nodiscard]] FormatStatus visit_data_tree_blocks(const PstFile& file, BlockId root,
                                                  const std::function<void(std::span<const uint8_t>)>& on_block);

class OrderedPool;

// visit_data_tree_blocks with the data blocks read and checked on the pool's
// workers, ahead of the calling thread, and handed to `on_block` on the
// calling thread in stream order: the same blocks before the same first
// error. Blocks past an error may be read for nothing. Without a pool, with
// a pool of no workers, or over a file that does not allow concurrent reads,
// exactly visit_data_tree_blocks.
[[nodiscard]] FormatStatus visit_data_tree_blocks(const PstFile& file, BlockId root,
                                                  const std::function<void(std::span<const uint8_t>)>& on_block,
                                                  OrderedPool* pool);

// Answers true for a block that an earlier pass over the same file has read
// with every check of read_block and found sound.
using ProvenBlocks = std::function<bool(BlockId)>;

// Reads every block of the tree under `root` with the checks of
// read_data_tree_blocks and the same first error, holding one block at a time
// (for verifying a tree without keeping its data). In a file without
// compressed blocks, a data block that `proven` names is not read again: its
// size comes from the block map, and every check of the tree's shape, totals
// and repeated blocks is made as before.
[[nodiscard]] FormatStatus check_data_tree(const PstFile& file, BlockId root, const ProvenBlocks& proven = {});

// The data size of a block that an earlier pass over the same file has read
// with every check of read_block and found sound (inflated, where the file
// compresses blocks); none for any other block.
using ProvenBlockSizes = std::function<std::optional<uint64_t>(BlockId)>;

// check_data_tree in any layout: a data block that `sizes` answers for is not
// read again and counts with the size given; every other block, and every
// check of the tree's shape, totals and repeated blocks, is as in
// check_data_tree, with the same first error.
[[nodiscard]] FormatStatus check_data_tree_with_sizes(const PstFile& file, BlockId root, const ProvenBlockSizes& sizes);

// The node's whole data stream, read into one buffer reserved at the declared
// total (the same checks as read_data_tree_blocks).
[[nodiscard]] FormatResult<std::vector<uint8_t>> read_data_tree_bytes(const PstFile& file, BlockId root);

}  // namespace kelvane
