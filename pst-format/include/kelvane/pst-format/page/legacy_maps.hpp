#pragma once
// The legacy map pages of the 512-byte (version 23) variant of [MS-PST]: the
// PMap, FMap and FPMap pages that follow some AMap pages. Their placement is
// shared by the reader, which checks them, and the writer, which places, fills
// and skips them by the same list.
#include <cstdint>
#include <span>
#include <vector>

#include "kelvane/pst-format/catalog/geometry.hpp"
#include "kelvane/pst-format/catalog/page_types.hpp"
#include "kelvane/pst-format/format_error.hpp"

namespace kelvane {

// Version 23 placement: AMap page i lies at kGeometryV23.first_amap_offset +
// i × kGeometryV23.amap_coverage; its legacy map pages follow it in
// consecutive kLegacyMapPageSize-byte pages.

struct LegacyMapPage {
    uint64_t offset = 0;
    uint8_t page_type = 0;  // kPageTypePMap, kPageTypeFMap or kPageTypeFPMap
    uint8_t fill = 0;       // the writer's fill byte of the 496 data bytes: 0xFF, or 0x00 for FMap

    bool operator==(const LegacyMapPage&) const = default;
};

// The legacy map pages after AMap page `amap_index` (counted from 0), in
// ascending offset order: a PMap for every multiple of 8, then an FMap when
// i >= 128 and (i - 128) % 496 == 0, or an FPMap when i >= 8192 and
// (i - 8192) % 31744 == 0. Version 23 only. An index whose pages would lie
// beyond 64-bit offsets is a programming fault (InternalFault).
std::vector<LegacyMapPage> locate_legacy_map_pages(uint64_t amap_index);

// Checks one legacy map page (exactly 512 bytes, else InternalFault) read at
// `offset`: CRC of bytes 0..495, both type bytes equal to `expected_type`,
// zero signature and a BID equal to the offset. Fails with PST-N019.
[[nodiscard]] FormatStatus check_legacy_map_page(std::span<const uint8_t> page, uint64_t offset, uint8_t expected_type);

}  // namespace kelvane
