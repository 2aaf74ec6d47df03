// B-tree pages: leaves packed from the left, levels built bottom-up until one
// page remains; every page written the moment it is complete.
#include <cstring>

#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/crc.hpp"
#include "kelvane/pst-format/internal_fault.hpp"
#include "ndb_writer.hpp"

namespace kelvane {
namespace {


// A finished page as the level above will list it: the key of its first entry, its BID and its
// file offset.
struct LevelEntry {
    uint64_t key;
    uint64_t bid;
    uint64_t ib;
};

}  // namespace

void write_page_trailer(std::span<uint8_t, kGeometryV23.page_size> page, uint8_t page_type, uint16_t signature, uint64_t bid) {
    // Covers bytes 0 to 495 only, so the trailer fields themselves do not affect it.
    const uint32_t crc = update_crc32(0, std::span<const uint8_t>(page.data(), 496));
    page[496] = page_type;
    page[497] = page_type;
    page[498] = uint8_t(signature);
    page[499] = uint8_t(signature >> 8);
    for (int i = 0; i < 4; ++i) page[500 + i] = uint8_t(crc >> (8 * i));
    store_u64_le(page.data() + 504, bid);
}

NdbWriteStatus NdbWriter::write_page(uint64_t offset, std::span<uint8_t, kGeometryV23.page_size> page) {
    return sink_->write_at(offset, page);
}

// Calls fill_leaf once for each index in ascending order, so the caller must deliver entries
// already in key order; nothing is sorted here. The result points at the root page.
NdbWriteResult<PageRef> NdbWriter::write_btree_pages(uint8_t page_type, size_t entry_size, size_t count,
                                                     const std::function<uint64_t(size_t, uint8_t*)>& fill_leaf) {
    internal_check(entry_size == 32 || entry_size == 24, "B-tree entry size");
    std::vector<LevelEntry> below;  // the entries of the level being written, above the leaves
    std::vector<LevelEntry> pages;  // one entry per page of the level being written
    std::array<uint8_t, kGeometryV23.page_size> page{};
    uint8_t level = 0;
    size_t size = entry_size;
    size_t entries = count;
    for (;;) {
        // Leaves hold 15 entries of 32 bytes or 20 of 24; the levels above always hold 20. With
        // 100 leaf entries of 32 bytes that makes 7 leaves under a single root.
        const size_t max_entries = 488 / size;
        pages.clear();
        size_t next = 0;
        // The body runs at least once, so a count of 0 still yields one empty leaf page, which
        // becomes the root.
        do {
            const size_t run = std::min(max_entries, entries - next);
            KV_TRY_ASSIGN(const uint64_t ib, allocate_file_space(kGeometryV23.page_size, kGeometryV23.page_size));
            const uint64_t bid = next_page_bid_++;
            // The page buffer serves every page. Clearing it gives fill_leaf its zeroed entries
            // and keeps old entries out of a page that is only partly filled.
            page.fill(0);
            uint64_t first_key = 0;
            for (size_t i = 0; i < run; ++i) {
                uint8_t* entry = page.data() + i * size;
                uint64_t key = 0;
                if (level == 0) {
                    key = fill_leaf(next + i, entry);
                } else {
                    const LevelEntry& child = below[next + i];
                    key = child.key;
                    store_u64_le(entry, child.key);
                    store_u64_le(entry + 8, child.bid);
                    store_u64_le(entry + 16, child.ib);
                }
                if (i == 0) first_key = key;
            }
            page[488] = uint8_t(run);
            page[489] = uint8_t(max_entries);
            page[490] = uint8_t(size);
            page[491] = level;
            write_page_trailer(page, page_type, compute_signature(ib, bid), bid);
            KV_TRY(write_page(ib, page));
            // Kept in allocation order, because write_allocation_maps walks this list once, front
            // to back.
            page_offsets_.push_back(ib);
            pages.push_back({first_key, bid, ib});
            next += run;
        } while (next < entries);
        // A level of one page is the root, even at level 0, so a small tree has no page above its
        // leaf.
        if (pages.size() == 1) return PageRef{pages[0].bid, pages[0].ib};
        // The pages just written become the children of the next level, whose entries are always
        // 24 bytes: key, BID and offset.
        below.swap(pages);
        entries = below.size();
        size = 24;
        ++level;
    }
}

}  // namespace kelvane
