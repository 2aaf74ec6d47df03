/*
 * Steps through the file from the first AMap page in strides of amap_coverage, checking each page
 * that fits before the header's end of file, and the legacy map pages that go with it where the
 * format has them. Failures are collected and the walk goes on. At the end the last position
 * visited is compared with the one the header names.
 */
#include "kelvane/pst-format/ndb/allocation_map_check.hpp"

#include <limits>
#include <optional>
#include <vector>

#include "kelvane/pst-format/page/allocation_maps.hpp"
#include "kelvane/pst-format/page/legacy_maps.hpp"

namespace kelvane {

AllocationMapCheck check_allocation_maps(const PstFile& file) {
    const FormatGeometry& geometry = file.geometry();
    const uint64_t eof = file.header.file_eof;
    AllocationMapCheck result;
    std::optional<uint64_t> last;
    std::vector<uint8_t> page(geometry.page_size);
    std::vector<uint8_t> legacy(kLegacyMapPageSize);

    // Testing eof first keeps eof - page_size from wrapping in a file shorter than one page.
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
        // Near the top of the range the addition would wrap and restart the walk at a low offset.
        if (p > std::numeric_limits<uint64_t>::max() - geometry.amap_coverage) break;
        p += geometry.amap_coverage;
    }

    // With no page visited, last is empty and that is reported too.
    if (!last || *last != file.header.last_amap_offset) {
        result.problems.push_back(FormatError::bad_amap_page(
            file.header.last_amap_offset,
            "header names this as the last AMap; expected " + format_optional(last)));
    }
    return result;
}

}  // namespace kelvane
