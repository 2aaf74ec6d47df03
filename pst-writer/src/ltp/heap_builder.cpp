#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-writer/ltp/heap_builder.hpp"

#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/result.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kelvane {
namespace {

// [MS-PST] 2.3.1.5 fill level of a block with `free` bytes free.
uint8_t fill_level(uint64_t free) {
    static constexpr uint64_t kFloor[15] = {3584, 2560, 2048, 1792, 1536, 1280, 1024, 768,
                                            512,  256,  128,  64,   32,   16,   8};
    for (uint8_t level = 0; level < 15; ++level)
        if (free >= kFloor[level]) return level;
    return 15;
}

// Free bytes of block b (items still in memory) as the fill levels count them.
uint64_t block_free_space(const HeapBuilder::Block& block, std::size_t b) {
    const std::size_t header = heap_block_header_size(b);
    const std::size_t s = block.bytes.size() - header;
    const std::size_t used = header + s + 2 * block.ends.size() + s % 2;
    return used >= 8170 ? 0 : 8170 - used;
}

// Lays block b out in its buffer: the page map's offset in the header, the
// alignment byte, the page map; a block before the last is padded to 8176
// bytes. Block 0's signature and root and the fill levels are the caller's.
void lay_out_block(HeapBuilder::Block& block, std::size_t b, bool last) {
    std::vector<uint8_t>& bytes = block.bytes;
    const std::size_t header = heap_block_header_size(b);
    if (bytes.size() % 2 != 0) bytes.push_back(0);
    write_u16_le(bytes, 0, static_cast<uint16_t>(bytes.size()));
    bytes.reserve(last ? bytes.size() + 6 + 2 * block.ends.size() : kHeapBlockSize);
    append_u16_le(bytes, static_cast<uint16_t>(block.ends.size()));
    append_u16_le(bytes, 0);
    append_u16_le(bytes, static_cast<uint16_t>(header));
    for (uint16_t end : block.ends) append_u16_le(bytes, end);
    if (!last) bytes.resize(kHeapBlockSize, 0);
}

// Block b, just closed, laid out and put into the spill when it may go
// there; it stays in memory as it was when the spill refuses it.
void spill_closed_block(HeapBuilder::Block& block, std::size_t b, ChunkSpill& spill) {
    if (b == 0 || heap_block_header_size(b) != 2) return;
    HeapBuilder::Block laid{block.bytes, block.ends, std::nullopt, 0};
    lay_out_block(laid, b, false);
    const std::optional<uint64_t> at = spill.put(laid.bytes);
    if (!at) return;
    block.free_space = block_free_space(block, b);
    block.spilled_at = *at;
    std::vector<uint8_t>().swap(block.bytes);
    std::vector<uint16_t>().swap(block.ends);
}

}  // namespace

std::size_t HeapBuilder::held_bytes() const {
    std::size_t bytes = 0;
    for (const Block& block : blocks_) bytes += block.bytes.capacity() + 2 * block.ends.capacity();
    return bytes;
}

HeapBuilder::HeapBuilder(std::size_t block_limit) : block_limit_(std::min(block_limit, kMaxHeapBlocks)) {}

[[nodiscard]] WriterResult<uint32_t> add_heap_item(HeapBuilder& heap, std::span<const uint8_t> item) {
    const std::size_t len = item.size();
    if (len > kMaxHeapItemSize)
        return std::unexpected(
            WriterError::invalid_input(fmt::format("heap item of {} bytes exceeds {}", len, kMaxHeapItemSize)));
    auto& blocks = heap.blocks_;
    bool fits = false;
    if (!blocks.empty()) {
        const std::size_t b = blocks.size() - 1;
        const std::size_t header = heap_block_header_size(b);
        const std::size_t n = blocks[b].ends.size();
        const std::size_t s = blocks[b].bytes.size() - header;
        // Laid-out size with the new item: header, items, alignment byte and a
        // page map of n + 2 offsets. A block whose item index is used up
        // passes the item on to a new block like a block without room.
        fits = header + len + s + (len + s) % 2 + 2 * n + 8 <= kHeapBlockSize && n < kMaxHeapBlockItems;
    }
    if (!fits) {
        if (blocks.size() >= heap.block_limit_)
            return std::unexpected(
                WriterError::invalid_input(fmt::format("heap needs more than {} blocks", heap.block_limit_)));
        if (heap.spill_ && !blocks.empty()) spill_closed_block(blocks.back(), blocks.size() - 1, *heap.spill_);
        HeapBuilder::Block block;
        const std::size_t header = heap_block_header_size(blocks.size());
        block.bytes.reserve(std::max<std::size_t>(header + len, 256));
        block.bytes.resize(header);
        blocks.push_back(std::move(block));
    }
    const std::size_t index = blocks.size() - 1;
    HeapBuilder::Block& target = blocks[index];
    target.bytes.insert(target.bytes.end(), item.begin(), item.end());
    target.ends.push_back(static_cast<uint16_t>(target.bytes.size()));
    return static_cast<uint32_t>((index << 16) | (target.ends.size() << 5));
}

void replace_heap_item(HeapBuilder& heap, uint32_t hid, std::span<const uint8_t> bytes) {
    const std::size_t b = hid >> 16;
    const std::size_t item = (hid & 0xFFFF) >> 5;
    internal_check((hid & 0x1F) == 0 && b < heap.blocks_.size() && !heap.blocks_[b].spilled_at && item >= 1 &&
                       item <= heap.blocks_[b].ends.size(),
                   "heap item size must not change");
    HeapBuilder::Block& block = heap.blocks_[b];
    const std::size_t start = item == 1 ? heap_block_header_size(b) : block.ends[item - 2];
    const std::size_t end = block.ends[item - 1];
    internal_check(end - start == bytes.size(), "heap item size must not change");
    std::copy(bytes.begin(), bytes.end(), block.bytes.begin() + static_cast<std::ptrdiff_t>(start));
}

[[nodiscard]] WriterResult<uint32_t> reserve_bth_header(HeapBuilder& heap) {
    static constexpr uint8_t kZero[8] = {};
    return add_heap_item(heap, kZero);
}

std::vector<uint64_t> compute_block_free_space(const HeapBuilder& heap) {
    std::vector<uint64_t> out;
    out.reserve(heap.blocks().size());
    for (std::size_t b = 0; b < heap.blocks().size(); ++b) {
        const auto& block = heap.blocks()[b];
        out.push_back(block.spilled_at ? block.free_space : block_free_space(block, b));
    }
    return out;
}

std::vector<uint8_t> compute_fill_levels(std::span<const uint64_t> free_space, std::size_t first, std::size_t count) {
    std::vector<uint8_t> out(count / 2, 0);
    for (std::size_t i = 0; i < count && i / 2 < out.size(); ++i) {
        const std::size_t b = first + i;
        if (b >= free_space.size()) break;
        const uint8_t level = fill_level(free_space[b]);
        out[i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? level : level << 4);
    }
    return out;
}

std::vector<std::vector<uint8_t>> finish_heap(HeapBuilder&& heap, uint8_t client_signature, uint32_t user_root,
                                              std::vector<SpilledChunk>* spilled) {
    const std::vector<uint64_t> free_space = compute_block_free_space(heap);
    std::vector<std::vector<uint8_t>> out;
    out.reserve(heap.blocks_.size());
    for (std::size_t b = 0; b < heap.blocks_.size(); ++b) {
        HeapBuilder::Block& block = heap.blocks_[b];
        if (block.spilled_at) {
            internal_check(spilled != nullptr, "a heap with spilled blocks needs their list");
            spilled->push_back(SpilledChunk{0, static_cast<uint32_t>(b), *block.spilled_at, kHeapBlockSize});
            out.emplace_back();
            continue;
        }
        std::vector<uint8_t>& bytes = block.bytes;
        const std::size_t header = heap_block_header_size(b);
        if (b == 0) {
            bytes[2] = 0xEC;
            bytes[3] = client_signature;
            for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<uint8_t>(user_root >> (8 * i));
            const auto levels = compute_fill_levels(free_space, 0, 8);
            std::copy(levels.begin(), levels.end(), bytes.begin() + 8);
        } else if (header == 66) {
            const auto levels = compute_fill_levels(free_space, b, 128);
            std::copy(levels.begin(), levels.end(), bytes.begin() + 2);
        }
        lay_out_block(block, b, b + 1 == heap.blocks_.size());
        out.push_back(std::move(bytes));
    }
    heap.blocks_.clear();
    return out;
}

[[nodiscard]] WriterResult<uint32_t> take_subnode_nid(uint32_t& counter) {
    if (counter > kMaxSubnodeIndex)
        return std::unexpected(
            WriterError::invalid_input(fmt::format("subnode index 0x{:X} exceeds 0x7FFFFFF", counter)));
    const uint32_t nid = (counter << 5) | 0x1F;
    ++counter;
    return nid;
}

[[nodiscard]] WriterResult<uint32_t> store_variable_value(HeapBuilder& heap, std::span<const uint8_t> value, uint32_t& counter,
                                            std::vector<SubnodeSpec>& subnodes) {
    if (value.empty()) return 0u;
    if (value.size() <= kMaxHeapItemSize) return add_heap_item(heap, value);
    KV_TRY_ASSIGN(const uint32_t nid, take_subnode_nid(counter));
    SubnodeSpec spec;
    spec.nid = nid;
    spec.data.reserve((value.size() + kHeapBlockSize - 1) / kHeapBlockSize);
    for (std::size_t at = 0; at < value.size(); at += kHeapBlockSize) {
        const std::size_t n = std::min(kHeapBlockSize, value.size() - at);
        spec.data.emplace_back(value.begin() + static_cast<std::ptrdiff_t>(at),
                               value.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    subnodes.push_back(std::move(spec));
    return nid;
}

}  // namespace kelvane
