#pragma once
// Heap-on-node ([MS-PST] 2.3.1): the allocator laid over the data blocks of
// one node. A heap ID (HID) names an item by block index and item index.
#include <cstdint>
#include <span>
#include <vector>

#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/header.hpp"

namespace kelvane {

// HID layout: narrow = item bits 5-15, block bits 16-31; wide = item bits
// 5-18, block bits 19-31. The low five bits (hidType) are 0 in a HID.
inline uint32_t heap_id_type(uint32_t hid) { return hid & 0x1F; }
inline uint32_t heap_id_item_index(uint32_t hid, bool wide) { return wide ? (hid >> 5) & 0x3FFF : (hid >> 5) & 0x7FF; }
inline uint32_t heap_id_block_index(uint32_t hid, bool wide) { return wide ? hid >> 19 : hid >> 16; }
// The HID of item `item_index` (from 1) of block `block_index`; the caller
// keeps both within the layout's ranges.
inline uint32_t make_heap_id(uint32_t block_index, uint32_t item_index, bool wide) {
    return wide ? (block_index << 19) | (item_index << 5) : (block_index << 16) | (item_index << 5);
}

class HeapOnNode {
public:
    // The node's data blocks in data-tree order, taken over at open.
    const std::vector<std::vector<uint8_t>>& data_blocks() const { return blocks_; }
    size_t block_count() const { return blocks_.size(); }
    // rgibAlloc of one block: cAlloc + 1 offsets.
    std::span<const uint16_t> page_map(size_t block) const {
        const size_t begin = block == 0 ? 0 : later_starts_[block - 1];
        const size_t end = block + 1 < blocks_.size() ? later_starts_[block] : offsets_.size();
        return std::span<const uint16_t>(offsets_).subspan(begin, end - begin);
    }
    uint64_t block_data_size() const { return block_data_size_; }
    uint32_t user_root() const { return user_root_; }
    bool wide_hids() const { return wide_hids_; }
    uint8_t client_signature() const { return client_signature_; }

    // Gives the blocks back, leaving the heap without blocks; for callers
    // that are done resolving and want to keep or pass the bytes on.
    std::vector<std::vector<uint8_t>> release_blocks() &&;

private:
    friend FormatResult<HeapOnNode> open_heap(std::vector<std::vector<uint8_t>> blocks, const FormatGeometry& geometry);
    std::vector<std::vector<uint8_t>> blocks_;
    std::vector<uint16_t> offsets_;     // all page maps, back to back
    // Where the maps of the blocks after the first start in offsets_ (none
    // for the usual heap of one block): block b's map runs from its start
    // (0 for the first) to the next block's (the end for the last).
    std::vector<size_t> later_starts_;
    uint64_t block_data_size_ = 8176;
    uint32_t user_root_ = 0;
    bool wide_hids_ = false;
    uint8_t client_signature_ = 0;
};

// Opens the blocks as a heap, checking the header and every block's page map
// (PST-L001). Of the geometry only the largest block data size and the HID
// layout are read. On failure the blocks are released.
[[nodiscard]] FormatResult<HeapOnNode> open_heap(std::vector<std::vector<uint8_t>> blocks, const FormatGeometry& geometry);
// open_heap with the geometry of files with 512-byte pages (narrow HIDs,
// 8176-byte blocks).
[[nodiscard]] FormatResult<HeapOnNode> open_heap_standard(std::vector<std::vector<uint8_t>> blocks);

// The bytes of the item a HID names, as a view valid while the heap lives;
// PST-L002 "heap ID 0x{}: ..." when it names nothing.
[[nodiscard]] FormatResult<std::span<const uint8_t>> resolve_heap_id(const HeapOnNode& heap, uint32_t hid);

}  // namespace kelvane
