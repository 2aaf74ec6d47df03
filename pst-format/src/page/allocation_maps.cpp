/*
 * Accepts a page as an allocation map only if it passes a fixed series of tests, size first
 * because the later reads index the page by the geometry, and reports the first rule broken with
 * the page's offset.
 */
#include "kelvane/pst-format/page/allocation_maps.hpp"

#include <fmt/format.h>

#include "kelvane/pst-format/catalog/page_types.hpp"
#include "kelvane/pst-format/crc.hpp"
#include "kelvane/pst-format/le.hpp"

namespace kelvane {

[[nodiscard]] FormatStatus check_amap_page(std::span<const uint8_t> page, uint64_t offset, const FormatGeometry& geometry) {
    auto fail = [offset](std::string detail) { return std::unexpected(FormatError::bad_amap_page(offset, std::move(detail))); };
    if (page.size() != geometry.page_size) {
        return fail(fmt::format("{} bytes, expected a {}-byte page", page.size(), geometry.page_size));
    }
    const size_t trailer = geometry.page_data_size;
    if (update_crc32(0, page.first(trailer)) != read_u32_le(page, trailer + 4)) return fail("CRC mismatch");
    const uint8_t ptype = read_u8(page, trailer);
    if (ptype != kPageTypeAMap || read_u8(page, trailer + 1) != kPageTypeAMap) {
        return fail(fmt::format("page type 0x{:02X}, expected 0x84", ptype));
    }
    if (read_u16_le(page, trailer + 2) != 0) return fail("signature must be zero");
    const uint64_t bid = read_u64_le(page, trailer + 8);
    // An AMap page carries its own file offset as BID, so a page with a sound CRC that belongs at
    // another offset is refused here.
    if (bid != offset) return fail(fmt::format("BID 0x{:X} differs from offset", bid));
    if (page[0] != 0xFF) return fail(fmt::format("first byte 0x{:02X}, expected 0xFF", page[0]));
    return {};
}

}  // namespace kelvane
