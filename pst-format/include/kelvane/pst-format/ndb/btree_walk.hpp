#pragma once
// The walk over one B-tree of an opened file: read_btree_page reads a page,
// checks it against its parent (level, key range, pages met twice, limits)
// and descends into its children or hands its leaf entries to the walk's
// visitor.
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "kelvane/pst-format/catalog/page_types.hpp"
#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/header.hpp"
#include "kelvane/pst-format/ndb/pst_source.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-format/page/btree_page.hpp"

namespace kelvane {

// Receives the leaf entries of a walk, in ascending key order for a sound tree.
class BTreeLeafVisitor {
public:
    virtual ~BTreeLeafVisitor() = default;
    [[nodiscard]] virtual FormatStatus visit(const BTreePage& page, uint32_t index) = 0;
};

// A page below the root that a lenient walk skipped, and with it everything
// below it: where it is, the level it should have, the range of keys its
// parent gave it ([lower, upper); no upper bound for the pages along the
// tree's right edge) and, for a leaf whose own bytes still say so, the number
// of entries it held (a page that failed only its CRC, or a sound page whose
// keys broke the order). Node B-tree keys are NIDs, cut to 32 bits.
struct SkippedBTreePage {
    uint8_t page_type = kPageTypeNodeBTree;
    uint64_t ib = 0;
    uint64_t bid = 0;
    uint8_t level = 0;
    uint64_t lower = 0;
    std::optional<uint64_t> upper;
    std::optional<uint32_t> entries;

    friend bool operator==(const SkippedBTreePage&, const SkippedBTreePage&) = default;
};

// The context of one B-tree walk.
struct BTreeWalk {
    const PstSource& source;
    const FormatGeometry& geometry;
    const ReaderLimits& limits;
    std::unordered_set<uint64_t> visited_pages;
    BTreeLeafVisitor& visitor;
    uint64_t leaf_entry_total = 0;
    ProblemList* problems = nullptr;  // present only in a lenient walk
    uint8_t expected_page_type = kPageTypeNodeBTree;
    // A lenient walk may also list the pages it skipped, in the order met.
    std::vector<SkippedBTreePage>* skipped = nullptr;
    // Set by a leaf that fails its own checks while its entry count is still
    // known; taken by its parent when it records the skipped page.
    std::optional<uint32_t> failed_page_entries;
};

// Reads the page at (bid, ib) and everything below it. Keys must lie in
// [lower, upper); without an expected level the page is a root.
[[nodiscard]] FormatStatus read_btree_page(BTreeWalk& walk, uint64_t bid, uint64_t ib, std::optional<uint8_t> expected_level,
                             uint64_t lower, std::optional<uint64_t> upper);

}  // namespace kelvane
