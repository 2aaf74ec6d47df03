#pragma once
// HeapBuilder: a heap-on-node ([MS-PST] 2.3.1) built in memory for one node
// of the 512-byte-page layout. Items are added one at a time and get their
// HIDs at once; finish_heap lays the heap out as the node's data blocks (at
// most 8176 bytes each, every one but the last padded to 8176) with their
// headers, page maps and fill levels.
#include "kelvane/pst-format/ltp/heap_page_map.hpp"  // heap_block_header_size
#include "kelvane/pst-writer/ltp/chunk_spill.hpp"
#include "kelvane/pst-writer/ltp/writer_error.hpp"
#include "kelvane/pst-writer/output_node.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelvane {

inline constexpr std::size_t kHeapBlockSize = 8176;        // largest data block
inline constexpr std::size_t kMaxHeapItemSize = 3580;      // largest heap item
inline constexpr std::size_t kMaxHeapBlockItems = 2047;    // 11-bit item index
inline constexpr std::size_t kMaxHeapBlocks = 65536;       // 16-bit block index
inline constexpr uint32_t kMaxSubnodeIndex = 0x7FFFFFF;    // index << 5 fits 32 bits

class HeapBuilder {
public:
    // One heap block: its header placeholder followed by its items, and the
    // end offset of every item. The laid-out block is built in this buffer.
    struct Block {
        std::vector<uint8_t> bytes;
        std::vector<uint16_t> ends;
        // Set once the block has been laid out and put into a spill: bytes
        // and ends are empty then, and free_space keeps its free bytes.
        std::optional<uint64_t> spilled_at;
        uint64_t free_space = 0;
    };

    HeapBuilder() = default;
    // A builder that opens at most `block_limit` blocks (at most 65536); a
    // lower limit lets the refusal be shown without building a huge heap.
    explicit HeapBuilder(std::size_t block_limit);

    const std::vector<Block>& blocks() const { return blocks_; }
    std::size_t block_limit() const { return block_limit_; }

    // From now on every block that is closed (an item opened a block after
    // it) is laid out and put into `spill`, except block 0 and the blocks
    // whose headers hold fill levels, which depend on later blocks; nullptr
    // stops it. No item of a spilled block can be replaced any more.
    void spill_closed_blocks(ChunkSpill* spill) { spill_ = spill; }
    // The bytes the blocks still in memory hold (capacity).
    std::size_t held_bytes() const;

private:
    friend WriterResult<uint32_t> add_heap_item(HeapBuilder&, std::span<const uint8_t>);
    friend void replace_heap_item(HeapBuilder&, uint32_t, std::span<const uint8_t>);
    friend std::vector<std::vector<uint8_t>> finish_heap(HeapBuilder&&, uint8_t, uint32_t, std::vector<SpilledChunk>*);

    std::vector<Block> blocks_;
    std::size_t block_limit_ = kMaxHeapBlocks;
    ChunkSpill* spill_ = nullptr;
};

// Adds one item (copied) and returns its HID, (block << 16) | (item << 5),
// items counted from 1. The item goes into the last block when it fits there
// (laid-out size at most 8176) and that block holds fewer than 2047 items,
// else into a new block. Refusals (PST-X004; the builder is left unchanged):
// an item longer than 3580 bytes, a heap that would need more blocks than its
// limit (65536: the HID's 16-bit block index).
[[nodiscard]] WriterResult<uint32_t> add_heap_item(HeapBuilder& heap, std::span<const uint8_t> item);

// Overwrites an item with bytes of the same length. A HID that names no item
// or a change of length is a caller's fault (InternalFault).
void replace_heap_item(HeapBuilder& heap, uint32_t hid, std::span<const uint8_t> bytes);

// Adds the 8 zero bytes that a BTH header later replaces.
[[nodiscard]] WriterResult<uint32_t> reserve_bth_header(HeapBuilder& heap);

// Free bytes of every block as the fill levels count them:
// 8170 - header - s - 2n - (s mod 2) for n items of s bytes.
std::vector<uint64_t> compute_block_free_space(const HeapBuilder& heap);

// Fill levels of blocks first .. first+count-1, two per byte (low nibble for
// the even one); blocks past the end of the list get level 0.
std::vector<uint8_t> compute_fill_levels(std::span<const uint64_t> free_space, std::size_t first, std::size_t count);

// Lays the heap out: the node's data blocks in order. A spilled block is an
// empty chunk whose place is appended to `spilled` (stream 0, its index);
// a heap with spilled blocks needs that list.
std::vector<std::vector<uint8_t>> finish_heap(HeapBuilder&& heap, uint8_t client_signature, uint32_t user_root,
                                              std::vector<SpilledChunk>* spilled = nullptr);

// Takes the next subnode index from the counter and returns the subnode NID
// (index << 5) | 0x1F. An index past 0x7FFFFFF would wrap the NID and is
// refused (PST-X004) with the counter left unchanged.
[[nodiscard]] WriterResult<uint32_t> take_subnode_nid(uint32_t& counter);

// Places one variable-length value: HNID 0 when empty, a heap item of 1..3580
// bytes, else a new subnode (its data cut into 8176-byte chunks, no children)
// appended to `subnodes`. Adds at most one heap item or one subnode.
[[nodiscard]] WriterResult<uint32_t> store_variable_value(HeapBuilder& heap, std::span<const uint8_t> value, uint32_t& counter,
                                            std::vector<SubnodeSpec>& subnodes);

}  // namespace kelvane
