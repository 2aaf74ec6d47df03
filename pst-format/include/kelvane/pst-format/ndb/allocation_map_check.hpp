#pragma once
// Structural checks of the allocation map pages (AMaps) of an opened file, of
// the legacy map pages that follow some of them in the 512-byte variant, and
// of the header's claim about the last AMap. Only the first byte of each AMap
// is examined; the allocation bits themselves are not compared with the file.
#include <cstdint>

#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/header.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"

namespace kelvane {

struct AllocationMapCheck {
    uint64_t amap_pages = 0;  // AMap positions examined, whether or not their page passed
    ProblemList problems;     // in file order; the last-AMap claim, if wrong, comes last
};

// Walks every AMap position that lies wholly before the header's file_eof and
// checks its page and its legacy map pages; never fails.
[[nodiscard]] AllocationMapCheck check_allocation_maps(const PstFile& file);

}  // namespace kelvane
