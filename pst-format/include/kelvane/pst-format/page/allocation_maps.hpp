#pragma once
// The check of one allocation map page (AMap). The walk over every AMap of an
// opened file is ndb/allocation_map_check.hpp.
#include <cstdint>
#include <span>

#include "kelvane/pst-format/catalog/geometry.hpp"
#include "kelvane/pst-format/format_error.hpp"

namespace kelvane {

// Checks one AMap page read at `offset`: length, CRC, type 0x84, zero
// signature, BID equal to the offset, first byte 0xFF, in that order; fails
// with PST-N019.
[[nodiscard]] FormatStatus check_amap_page(std::span<const uint8_t> page, uint64_t offset, const FormatGeometry& geometry);

}  // namespace kelvane
