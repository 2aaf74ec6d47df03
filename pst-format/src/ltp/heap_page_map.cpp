#include "kelvane/pst-format/ltp/heap_page_map.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kelvane/pst-format/result.hpp"

#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/le.hpp"

namespace kelvane {
namespace {

FormatError block_failure(uint64_t block_index, const std::string& message) {
    return FormatError::bad_heap(fmt::format("block {}: {}", block_index, message));
}

}  // namespace

uint64_t heap_block_header_size(uint64_t block_index) {
    if (block_index == 0) return 12;
    if (block_index >= 8 && block_index % 128 == 8) return 66;
    return 2;
}

[[nodiscard]] FormatStatus append_heap_page_map(uint64_t block_index, std::span<const uint8_t> block,
                                  std::vector<uint16_t>& offsets) {
    const uint64_t n = block.size();
    const uint64_t h = heap_block_header_size(block_index);
    if (n < h) return std::unexpected(block_failure(block_index, fmt::format("{} bytes, header needs {}", n, h)));
    const uint64_t ib_hnpm = read_u16_le(block, 0);
    if (ib_hnpm < h || ib_hnpm % 2 != 0 || ib_hnpm + 4 > n) {
        return std::unexpected(
            block_failure(block_index, fmt::format("page map offset {} invalid for {} bytes", ib_hnpm, n)));
    }
    const uint64_t c_alloc = read_u16_le(block, ib_hnpm);
    const uint64_t c_free = read_u16_le(block, ib_hnpm + 2);
    if (ib_hnpm + 2 * c_alloc + 6 > n) {
        return std::unexpected(block_failure(block_index, fmt::format("{} allocations overrun the block", c_alloc)));
    }
    if (c_free > c_alloc) {
        return std::unexpected(
            block_failure(block_index, fmt::format("{} free of {} allocations", c_free, c_alloc)));
    }
    const size_t start = offsets.size();
    read_heap_alloc_offsets(block, ib_hnpm, 0, c_alloc, offsets);
    bool ordered = offsets[start] >= h && offsets.back() <= ib_hnpm;
    for (size_t i = start + 1; ordered && i < offsets.size(); ++i) ordered = offsets[i] >= offsets[i - 1];
    if (!ordered) {
        offsets.resize(start);
        return std::unexpected(
            block_failure(block_index, "allocation offsets out of order or overlap header/page map"));
    }
    return {};
}

[[nodiscard]] FormatResult<std::vector<uint16_t>> parse_heap_page_map(uint64_t block_index, std::span<const uint8_t> block) {
    std::vector<uint16_t> offsets;
    KV_TRY(append_heap_page_map(block_index, block, offsets));
    return offsets;
}

std::optional<std::vector<uint16_t>> next_heap_page_map(HeapPageMapCursor& cursor,
                                                        std::optional<FormatError>& failure) {
    if (cursor.next_index >= cursor.blocks.size()) return std::nullopt;
    const uint64_t index = cursor.next_index++;
    auto map = parse_heap_page_map(index, cursor.blocks[index]);
    if (!map) {
        failure = std::move(map).error();
        cursor.next_index = cursor.blocks.size();
        return std::nullopt;
    }
    return std::move(*map);
}

[[nodiscard]] FormatResult<std::vector<std::vector<uint16_t>>> parse_heap_page_maps(std::span<const std::vector<uint8_t>> blocks) {
    std::vector<std::vector<uint16_t>> maps;
    maps.reserve(blocks.size());
    HeapPageMapCursor cursor{blocks, 0};
    std::optional<FormatError> failure;
    while (auto map = next_heap_page_map(cursor, failure)) maps.push_back(std::move(*map));
    if (failure) return std::unexpected(std::move(*failure));
    return maps;
}

void read_heap_alloc_offsets(std::span<const uint8_t> block, uint64_t ib_hnpm, uint64_t first, uint64_t last,
                             std::vector<uint16_t>& offsets) {
    if (last < first) return;
    internal_check(ib_hnpm <= block.size() && last < block.size() &&
                       ib_hnpm + 4 + 2 * (last + 1) <= block.size(),
                   "heap page map offsets outside the block");
    const uint8_t* p = block.data() + ib_hnpm + 4;
    // One allocation for the block's offsets (doubling, as blocks append).
    const std::size_t needed = offsets.size() + static_cast<std::size_t>(last - first + 1);
    if (needed > offsets.capacity()) offsets.reserve(std::max(needed, 2 * offsets.capacity()));
    for (uint64_t i = first; i <= last; ++i) offsets.push_back(load_u16_le(p + 2 * i));
}

}  // namespace kelvane
