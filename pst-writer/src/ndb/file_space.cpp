// File space: the forward-only allocator on the allocation-map grid, the
// AMap, PMap, FMap and FPMap pages, and the density list.
#include <algorithm>
#include <bit>
#include <cstring>

#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/page/legacy_maps.hpp"
#include "ndb_writer.hpp"

namespace kelvane {
namespace {

uint64_t interval_base(uint64_t i) { return kGeometryV23.first_amap_offset + i * kGeometryV23.amap_coverage; }

// Sets bits [from, to) of the bitmap, the high bit of each byte first.
void mark_slots(uint8_t* bitmap, size_t from, size_t to) {
    // Single bits up to a byte boundary, whole bytes next, single bits for the rest: for 6 to 17
    // that is bits 6 and 7, byte 1, then bit 16.
    while (from < to && (from & 7) != 0) {
        bitmap[from >> 3] |= uint8_t(0x80 >> (from & 7));
        ++from;
    }
    if (from + 8 <= to) {
        const size_t bytes = (to - from) >> 3;
        std::memset(bitmap + (from >> 3), 0xFF, bytes);
        from += bytes << 3;
    }
    while (from < to) {
        bitmap[from >> 3] |= uint8_t(0x80 >> (from & 7));
        ++from;
    }
}

}  // namespace

// Every interval opens with its AMap page; the legacy map pages found for it follow, one page size
// each.
uint64_t data_start_in_interval(uint64_t interval) {
    return interval_base(interval) + kGeometryV23.page_size + kGeometryV23.page_size * locate_legacy_map_pages(interval).size();
}

// A run carries on across bytes: 0xF0, 0x00, 0x0F hold 4 + 8 + 4 = 16 clear bits in a row. The
// final max takes in a run that reaches the end of the bitmap.
uint32_t longest_free_run(std::span<const uint8_t> bitmap) {
    uint32_t best = 0;
    uint32_t run = 0;
    for (uint8_t byte : bitmap) {
        if (byte == 0) {
            run += 8;
            continue;
        }
        if (byte == 0xFF) {
            best = std::max(best, run);
            run = 0;
            continue;
        }
        for (int bit = 7; bit >= 0; --bit) {
            if (byte & (1u << bit)) {
                best = std::max(best, run);
                run = 0;
            } else {
                ++run;
            }
        }
    }
    return std::max(best, run);
}

void sort_density_entries(std::vector<std::pair<uint64_t, uint64_t>>& entries) {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return a.first < b.first;
    });
}

// Hands out space strictly forward. Each pass either returns an offset or moves the cursor to the
// start of a data area and tries again, so that alignment and limit are checked anew. Bytes
// skipped on the way are never handed out later and appear as free in the maps.
NdbWriteResult<uint64_t> NdbWriter::allocate_file_space(uint64_t size, uint64_t alignment) {
    for (;;) {
        const uint64_t start = (space_cursor_ + alignment - 1) / alignment * alignment;
        const uint64_t i = (start - kGeometryV23.first_amap_offset) / kGeometryV23.amap_coverage;
        const uint64_t end = interval_base(i + 1);
        // The whole interval has to fit below the limit, not just this allocation, because
        // write_allocation_maps extends the file to the end of its last interval.
        if (end > sink_->limit()) return std::unexpected(NdbWriteError::output_too_large(sink_->limit()));
        if (cached_interval_ != i) {
            cached_interval_ = i;
            cached_data_start_ = data_start_in_interval(i);
        }
        // The cursor stands on the map pages at the head of the interval, which must not be handed
        // out.
        if (start < cached_data_start_) {
            space_cursor_ = cached_data_start_;
            continue;
        }
        // An allocation may end exactly at the interval's end but not cross it, since the next
        // interval begins with its AMap page.
        if (start + size > end) {
            space_cursor_ = data_start_in_interval(i + 1);
            continue;
        }
        space_cursor_ = start + size;
        return start;
    }
}

// Writes the map pages of intervals 0 to last_interval and returns the free slots of each. All
// blocks and B-tree pages must be allocated by then, as an allocation made later would be missing
// from the maps.
NdbWriteResult<std::vector<uint64_t>> NdbWriter::write_allocation_maps(uint64_t last_interval) {
    KV_TRY(sink_->set_length(interval_base(last_interval + 1)));

    std::vector<uint64_t> free_counts;
    std::vector<uint8_t> fmap_bytes;
    free_counts.reserve(last_interval + 1);
    fmap_bytes.reserve(last_interval + 1);
    std::vector<std::pair<uint64_t, uint64_t>> fmap_pages;  // (interval, offset)

    // The allocations in order: every block, then every B-tree page.
    size_t next_block = 0;
    size_t next_page = 0;
    std::array<uint8_t, kGeometryV23.page_size> page{};
    for (uint64_t i = 0; i <= last_interval; ++i) {
        const uint64_t base = interval_base(i);
        const uint64_t end = base + kGeometryV23.amap_coverage;
        uint8_t* bitmap = page.data();
        page.fill(0);
        // One bit stands for 64 bytes, so a 512-byte page takes 8 bits, here the first byte.
        bitmap[0] = 0xFF;  // the AMap page itself
        const auto legacy = locate_legacy_map_pages(i);
        for (const auto& lp : legacy) mark_slots(bitmap, (lp.offset - base) / 64, (lp.offset - base + kGeometryV23.page_size) / 64);
        // Offsets only ever rise, so a single cursor over the blocks serves all intervals, and the
        // loop stops at the first block of a later one.
        while (next_block < blocks_.size()) {
            const uint64_t offset = blocks_[next_block].offset();
            if (offset >= end) break;
            internal_check(offset >= base, "allocation before its interval");
            const uint64_t slot = (blocks_[next_block].data_size() + 79) & ~uint64_t(63);
            mark_slots(bitmap, (offset - base) / 64, (offset - base + slot) / 64);
            ++next_block;
        }
        // B-tree pages lie behind the last block, so their turn comes only when every block has
        // been marked.
        if (next_block == blocks_.size()) {
            while (next_page < page_offsets_.size()) {
                const uint64_t offset = page_offsets_[next_page];
                if (offset >= end) break;
                internal_check(offset >= base, "allocation before its interval");
                mark_slots(bitmap, (offset - base) / 64, (offset - base + kGeometryV23.page_size) / 64);
                ++next_page;
            }
        }
        // Counted from the finished bitmap, so the map pages count as used too. This has to happen
        // before the buffer is reused for the legacy pages below.
        uint64_t used = 0;
        for (size_t b = 0; b < kGeometryV23.page_data_size; ++b) used += std::popcount(bitmap[b]);
        free_counts.push_back(amap_slots(kGeometryV23) - used);
        // The FMap has one byte per interval, so longer runs are recorded as 255.
        fmap_bytes.push_back(uint8_t(std::min<uint32_t>(longest_free_run({bitmap, kGeometryV23.page_data_size}), 255)));

        write_page_trailer(page, kPageTypeAMap, 0, base);
        KV_TRY(write_page(base, page));
        for (const auto& lp : legacy) {
            // An FMap page describes later intervals as well, whose longest runs are not known
            // yet; it is written after the loop.
            if (lp.page_type == kPageTypeFMap) {
                fmap_pages.emplace_back(i, lp.offset);
                continue;
            }
            page.fill(0);
            std::memset(page.data(), lp.fill, kGeometryV23.page_data_size);
            write_page_trailer(page, lp.page_type, 0, lp.offset);
            KV_TRY(write_page(lp.offset, page));
        }
    }
    // A block or page left over here would lie beyond last_interval and be marked in no map.
    internal_check(next_block == blocks_.size() && next_page == page_offsets_.size(),
                   "allocation beyond the last interval");

    for (const auto& [i, offset] : fmap_pages) {
        page.fill(0);
        // Byte t describes interval i + t, and bytes past the last interval stay zero.
        for (uint64_t t = 0; t < kGeometryV23.page_data_size && i + t <= last_interval; ++t) page[t] = fmap_bytes[i + t];
        write_page_trailer(page, kPageTypeFMap, 0, offset);
        KV_TRY(write_page(offset, page));
    }
    return free_counts;
}

NdbWriteStatus NdbWriter::write_density_list(const std::vector<uint64_t>& free_slot_counts) {
    std::vector<std::pair<uint64_t, uint64_t>> entries;
    entries.reserve(free_slot_counts.size());
    for (uint64_t i = 0; i < free_slot_counts.size(); ++i) entries.emplace_back(i, free_slot_counts[i]);
    // Sorting comes before the cut to 119 entries, so the intervals dropped are those with the
    // fewest free slots.
    sort_density_entries(entries);
    const size_t n = std::min(entries.size(), kDensityListMaxEntries);

    std::array<uint8_t, kGeometryV23.page_size> page{};
    page[0] = 0x01;
    page[1] = uint8_t(n);
    // The first entry after sorting is the interval with the most free slots.
    const uint32_t current = n > 0 ? static_cast<uint32_t>(entries[0].first) : 0;
    for (int b = 0; b < 4; ++b) page[4 + b] = uint8_t(current >> (8 * b));
    for (size_t e = 0; e < n; ++e) {
        // The interval goes into the low 20 bits and its free slots into the upper 12: interval 3
        // with 100 free slots gives 0x06400003.
        const uint32_t value =
            static_cast<uint32_t>(entries[e].first & 0xFFFFF) | static_cast<uint32_t>(entries[e].second << 20);
        for (int b = 0; b < 4; ++b) page[8 + 4 * e + b] = uint8_t(value >> (8 * b));
    }
    const uint64_t bid = next_page_bid_;
    write_page_trailer(page, kPageTypeDList, compute_signature(kDensityListOffset, bid), bid);
    return write_page(kDensityListOffset, page);
}

}  // namespace kelvane
