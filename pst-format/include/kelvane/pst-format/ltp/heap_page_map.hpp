#pragma once
// Page maps of heap-on-node blocks ([MS-PST] 2.3.1.5): every data block of a
// heap starts with a header whose first field, ibHnpm, locates the block's
// HNPAGEMAP (cAlloc, cFree, then cAlloc + 1 item offsets).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelvane/pst-format/format_error.hpp"

namespace kelvane {

// Size of the header a heap block starts with: 12 (HNHDR) for block 0, 66
// (HNBITMAPHDR) for blocks 8, 136, 264, ..., 2 (HNPAGEHDR) for every other.
uint64_t heap_block_header_size(uint64_t block_index);

// Checks the page map of one block and returns its cAlloc + 1 offsets, or
// PST-L001 "invalid heap: block {index}: ...".
[[nodiscard]] FormatResult<std::vector<uint16_t>> parse_heap_page_map(uint64_t block_index, std::span<const uint8_t> block);

// As parse_heap_page_map, appending the offsets to `offsets` (unchanged on
// failure). The heap opener gathers all blocks' maps into one buffer this way.
[[nodiscard]] FormatStatus append_heap_page_map(uint64_t block_index, std::span<const uint8_t> block,
                                  std::vector<uint16_t>& offsets);

// The page maps of all blocks, in block order; the first failing block's
// error, with nothing else kept, otherwise.
[[nodiscard]] FormatResult<std::vector<std::vector<uint16_t>>> parse_heap_page_maps(
    std::span<const std::vector<uint8_t>> blocks);

// One step of that walk: the cursor's next block, with its index.
struct HeapPageMapCursor {
    std::span<const std::vector<uint8_t>> blocks;
    uint64_t next_index = 0;
};

// The page map of the cursor's next block, or nothing at the end of the
// blocks or on a failure; a failure is stored in `failure` (replacing what
// was there) and ends the walk.
std::optional<std::vector<uint16_t>> next_heap_page_map(HeapPageMapCursor& cursor,
                                                        std::optional<FormatError>& failure);

// Appends rgibAlloc[first..last] (both included) of the page map at ibHnpm.
// The caller has proven that they lie inside the block; a read outside it is
// an InternalFault.
void read_heap_alloc_offsets(std::span<const uint8_t> block, uint64_t ib_hnpm, uint64_t first, uint64_t last,
                             std::vector<uint16_t>& offsets);

}  // namespace kelvane
