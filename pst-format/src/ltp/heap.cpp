#include "kelvane/pst-format/ltp/heap.hpp"

#include <fmt/format.h>

#include "kelvane/pst-format/result.hpp"

#include "kelvane/pst-format/ltp/heap_page_map.hpp"
#include "kelvane/pst-format/le.hpp"

namespace kelvane {

std::vector<std::vector<uint8_t>> HeapOnNode::release_blocks() && {
    offsets_.clear();
    later_starts_.clear();
    return std::move(blocks_);
}

[[nodiscard]] FormatResult<HeapOnNode> open_heap(std::vector<std::vector<uint8_t>> blocks, const FormatGeometry& geometry) {
    if (blocks.empty()) return std::unexpected(FormatError::bad_heap("no data blocks"));
    const std::vector<uint8_t>& first = blocks[0];
    if (first.size() < 12) {
        return std::unexpected(FormatError::bad_heap(fmt::format("first block is only {} bytes", first.size())));
    }
    if (first[2] != 0xEC) {
        return std::unexpected(FormatError::bad_heap(fmt::format("signature 0x{:02X}, expected 0xEC", first[2])));
    }
    HeapOnNode heap;
    heap.client_signature_ = first[3];
    heap.user_root_ = read_u32_le(first, 4);
    heap.later_starts_.reserve(blocks.size() - 1);
    for (size_t b = 0; b < blocks.size(); ++b) {
        if (b > 0) heap.later_starts_.push_back(heap.offsets_.size());
        KV_TRY(append_heap_page_map(b, blocks[b], heap.offsets_));
    }
    heap.blocks_ = std::move(blocks);
    heap.block_data_size_ = geometry.max_block_data;
    heap.wide_hids_ = geometry.wide_hids;
    return heap;
}

[[nodiscard]] FormatResult<HeapOnNode> open_heap_standard(std::vector<std::vector<uint8_t>> blocks) {
    return open_heap(std::move(blocks), kGeometryV23);
}

[[nodiscard]] FormatResult<std::span<const uint8_t>> resolve_heap_id(const HeapOnNode& heap, uint32_t hid) {
    if (heap_id_type(hid) != 0) {
        return std::unexpected(
            FormatError::bad_heap_id(hid, fmt::format("type {} is not a heap ID", heap_id_type(hid))));
    }
    const uint32_t item = heap_id_item_index(hid, heap.wide_hids());
    const uint32_t block = heap_id_block_index(hid, heap.wide_hids());
    if (block >= heap.block_count()) {
        return std::unexpected(FormatError::bad_heap_id(
            hid, fmt::format("block {} does not exist ({} blocks)", block, heap.block_count())));
    }
    const std::span<const uint16_t> map = heap.page_map(block);
    const size_t c_alloc = map.size() - 1;
    if (item == 0 || item > c_alloc) {
        return std::unexpected(FormatError::bad_heap_id(hid, fmt::format("index {} outside 1..{}", item, c_alloc)));
    }
    return std::span<const uint8_t>(heap.data_blocks()[block]).subspan(map[item - 1], map[item] - map[item - 1]);
}

}  // namespace kelvane
