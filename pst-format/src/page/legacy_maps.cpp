/*
 * Computes where the older map pages follow an AMap page in the 512-byte page layout, and checks
 * one such page against its expected offset and type.
 */
#include "kelvane/pst-format/page/legacy_maps.hpp"

#include <fmt/format.h>

#include <limits>

#include "kelvane/pst-format/crc.hpp"
#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/le.hpp"

namespace kelvane {
namespace {

// The largest index whose AMap page and two legacy map pages end within 64 bits.
constexpr uint64_t kMaxAMapIndex =
    (std::numeric_limits<uint64_t>::max() - kGeometryV23.first_amap_offset - 3 * kLegacyMapPageSize) / kGeometryV23.amap_coverage;

}  // namespace

std::vector<LegacyMapPage> locate_legacy_map_pages(uint64_t i) {
    // The bound keeps the offset arithmetic below from wrapping.
    internal_check(i <= kMaxAMapIndex, "allocation map index beyond 64-bit offsets");
    std::vector<LegacyMapPage> pages;
    if (i % 8 != 0) return pages;
    uint64_t next = kGeometryV23.first_amap_offset + i * kGeometryV23.amap_coverage + kLegacyMapPageSize;
    pages.push_back({next, kPageTypePMap, 0xFF});
    next += kLegacyMapPageSize;
    // Both series start at multiples of 8 and step by multiples of 8, so the early return above
    // loses none. They never meet: 31744 is 64 x 496, but 8192 - 128 leaves 128 when divided by
    // 496. Index 128 yields a PMap page and an FMap page, index 8192 a PMap page and an FPMap
    // page, index 8 just a PMap page.
    if (i >= 128 && (i - 128) % 496 == 0) {
        pages.push_back({next, kPageTypeFMap, 0x00});
    } else if (i >= 8192 && (i - 8192) % 31744 == 0) {
        pages.push_back({next, kPageTypeFPMap, 0xFF});
    }
    return pages;
}

[[nodiscard]] FormatStatus check_legacy_map_page(std::span<const uint8_t> page, uint64_t offset, uint8_t expected_type) {
    internal_check(page.size() == kLegacyMapPageSize, "legacy map page must be 512 bytes");
    if (update_crc32(0, page.first(kGeometryV23.page_data_size)) != read_u32_le(page, 500)) {
        return std::unexpected(FormatError::bad_amap_page(offset, "legacy map page CRC mismatch"));
    }
    const uint8_t ptype = page[496];
    if (ptype != expected_type || page[497] != expected_type) {
        return std::unexpected(FormatError::bad_amap_page(
            offset, fmt::format("page type 0x{:02X}, expected legacy map 0x{:02X}", ptype, expected_type)));
    }
    const uint64_t bid = read_u64_le(page, 504);
    // As on an AMap page, the signature is zero and the BID equals the page's offset.
    if (read_u16_le(page, 498) != 0 || bid != offset) {
        return std::unexpected(FormatError::bad_amap_page(offset, "legacy map page signature or BID wrong"));
    }
    return {};
}

}  // namespace kelvane
