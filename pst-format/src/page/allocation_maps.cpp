#include "kelvane/pst-format/page/allocation_maps.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <vector>

#include "kelvane/pst-format/crc.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/page/legacy_maps.hpp"

namespace kelvane {
namespace {


}  // namespace

FormatStatus check_amap_page(std::span<const uint8_t> page, uint64_t offset, const FormatGeometry& geometry) {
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
    if (bid != offset) return fail(fmt::format("BID 0x{:X} differs from offset", bid));
    if (page[0] != 0xFF) return fail(fmt::format("first byte 0x{:02X}, expected 0xFF", page[0]));
    return {};
}

AllocationMapCheck check_allocation_maps(const PstFile& file) {
    const FormatGeometry& geometry = file.geometry();
    const uint64_t eof = file.header.file_eof;
    AllocationMapCheck result;
    std::optional<uint64_t> last;
    std::vector<uint8_t> page(geometry.page_size);
    std::vector<uint8_t> legacy(kLegacyMapPageSize);

    for (uint64_t p = geometry.first_amap_offset; eof >= geometry.page_size && p <= eof - geometry.page_size;) {
        ++result.amap_pages;
        last = p;
        if (auto read = file.byte_source.read_at(p, page); !read) {
            result.problems.push_back(std::move(read).error());
        } else if (auto checked = check_amap_page(page, p, geometry); !checked) {
            result.problems.push_back(std::move(checked).error());
        }
        if (geometry.has_legacy_maps) {
            for (const LegacyMapPage& lm : locate_legacy_map_pages((p - geometry.first_amap_offset) / geometry.amap_coverage)) {
                if (auto read = file.byte_source.read_at(lm.offset, legacy); !read) {
                    result.problems.push_back(std::move(read).error());
                } else if (auto checked = check_legacy_map_page(legacy, lm.offset, lm.page_type); !checked) {
                    result.problems.push_back(std::move(checked).error());
                }
            }
        }
        if (p > std::numeric_limits<uint64_t>::max() - geometry.amap_coverage) break;
        p += geometry.amap_coverage;
    }

    if (!last || *last != file.header.last_amap_offset) {
        result.problems.push_back(FormatError::bad_amap_page(
            file.header.last_amap_offset,
            "header names this as the last AMap; expected " + format_optional(last)));
    }
    return result;
}

}  // namespace kelvane
