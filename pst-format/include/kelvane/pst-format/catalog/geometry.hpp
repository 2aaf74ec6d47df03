#pragma once
// The layout constants of the two Unicode file variants ([MS-PST] 2.2.2.6 and
// 2.2.2.7): version 23 (512-byte pages) and 36 (4 KiB pages), and the fixed
// offsets and capacities that follow from them.
#include <cstdint>

namespace kelvane {

// The layout constants of one file variant.
struct FormatGeometry {
    uint64_t page_size;           // every page
    uint64_t page_data_size;      // bytes before the page trailer, covered by the page CRC
    uint64_t btree_entry_area;    // bytes of a B-tree page holding entries
    uint64_t block_alignment;     // blocks start at multiples of it
    uint64_t block_trailer_size;  // size of a block trailer
    uint64_t first_amap_offset;   // the first allocation map page
    uint64_t amap_coverage;       // file bytes covered by one allocation map page
    uint64_t amap_unit;           // file bytes per allocation map bit
    uint16_t max_block_data;      // largest data size of one block
    bool wide_btree_counts;       // B-tree entry counts are 16-bit
    bool has_legacy_maps;         // PMap, FMap and FPMap pages exist
    bool compressed_blocks;       // block trailers carry an inflated size
    bool wide_hids;               // heap IDs use the wide layout

    friend bool operator==(const FormatGeometry&, const FormatGeometry&) = default;
};

inline constexpr FormatGeometry kGeometryV23{
    .page_size = 512,
    .page_data_size = 496,
    .btree_entry_area = 488,
    .block_alignment = 64,
    .block_trailer_size = 16,
    .first_amap_offset = 0x4400,
    .amap_coverage = 0x3E000,
    .amap_unit = 64,
    .max_block_data = 8176,
    .wide_btree_counts = false,
    .has_legacy_maps = true,
    .compressed_blocks = false,
    .wide_hids = false,
};

inline constexpr FormatGeometry kGeometryV36{
    .page_size = 4096,
    .page_data_size = 4072,
    .btree_entry_area = 4056,
    .block_alignment = 512,
    .block_trailer_size = 24,
    .first_amap_offset = 0x22000,
    .amap_coverage = 0xFE8000,
    .amap_unit = 512,
    .max_block_data = 65512,
    .wide_btree_counts = true,
    .has_legacy_maps = false,
    .compressed_blocks = true,
    .wide_hids = true,
};

// The Unicode header's size.
inline constexpr uint64_t kHeaderSize = 564;
// The density list page of version 23 ([MS-PST] 2.2.2.7.4), before the first
// allocation map.
inline constexpr uint64_t kDensityListOffset = 0x4200;
// The legacy map pages (PMap, FMap, FPMap) of version 23 stay 512 bytes.
inline constexpr uint64_t kLegacyMapPageSize = 512;

// Allocation-map bits of one interval: file bytes it covers / bytes per bit.
constexpr uint64_t amap_slots(const FormatGeometry& g) { return g.amap_coverage / g.amap_unit; }
// The first data offset of a new version-23 file: behind the first
// allocation map and PMap pages.
inline constexpr uint64_t kFirstDataOffsetV23 = kGeometryV23.first_amap_offset + 2 * kGeometryV23.page_size;
// Entries of an XBLOCK/XXBLOCK (8-byte BIDs after an 8-byte header) and of an
// SLBLOCK (24-byte entries) of a full version-23 block.
constexpr uint64_t xblock_capacity(const FormatGeometry& g) { return (g.max_block_data - 8) / 8; }
constexpr uint64_t slblock_capacity(const FormatGeometry& g) { return (g.max_block_data - 8) / 24; }
// Entries of an SIBLOCK (16-byte entries) of a full block.
constexpr uint64_t siblock_capacity(const FormatGeometry& g) { return (g.max_block_data - 8) / 16; }

}  // namespace kelvane
