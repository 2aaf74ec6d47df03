/*
 * Walks a B-tree depth first from one page, checking each page's place, level and keys before
 * going below it, and passes leaf entries to the visitor in key order. The recursive calls share
 * one BTreeWalk, which holds the pages met so far, so that a loop ends in an error, and the
 * running entry count. Without a problem list the first error ends the walk; with one, a failed
 * child or entry is normally recorded and its siblings are still read.
 */
#include "kelvane/pst-format/ndb/btree_walk.hpp"

#include <fmt/format.h>

#include <utility>

#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {
namespace {

constexpr const char* kEntriesPhrase = "B-tree entries";

// Errors that end a lenient walk from wherever they arise.
bool ends_lenient_walk(const FormatError& e) {
    // Past the entry limit each later leaf would fail the same way, so going on would only fill
    // the list.
    return e.kind == FormatErrorKind::BTreeTooDeep || e.kind == FormatErrorKind::TooMany;
}

// Handles the failure of a child page or of a leaf visit: true when the walk
// goes on (the error was collected).
bool collect(BTreeWalk& walk, FormatError& error) {
    // On false the error has not been moved from, so the caller can still return it.
    if (!walk.problems || ends_lenient_walk(error)) return false;
    walk.problems->push_back(std::move(error));
    return true;
}

}  // namespace

[[nodiscard]] FormatStatus read_btree_page(BTreeWalk& walk, uint64_t bid, uint64_t ib, std::optional<uint8_t> expected_level,
                             uint64_t lower, std::optional<uint64_t> upper) {
    const FormatGeometry& geometry = walk.geometry;
    // 1. Alignment.
    if (ib % geometry.page_size != 0) return std::unexpected(FormatError::not_page_aligned("B-tree page", ib));
    // 2. Pages met twice.
    if (!walk.visited_pages.insert(ib).second) return std::unexpected(FormatError::btree_page_reused(ib));
    // 3. Read.
    std::vector<uint8_t> buffer(geometry.page_size, 0);
    KV_TRY(walk.source.read_at(ib, buffer));
    // 4. Decode. A leaf that fails only its CRC still says how many entries
    // it held, for the record of what was skipped.
    std::optional<uint32_t> claimed;
    // Must come before the parse, which takes the buffer away.
    if (walk.skipped && expected_level == 0)
        claimed = claimed_entry_count(buffer, ib, bid, walk.expected_page_type, *expected_level, geometry);
    auto parsed = parse_btree_page(std::move(buffer), ib, bid, walk.expected_page_type, geometry);
    if (!parsed) {
        walk.failed_page_entries = claimed;
        return std::unexpected(std::move(parsed).error());
    }
    const BTreePage page = std::move(*parsed);
    // 5. Level.
    if (expected_level) {
        if (page.level != *expected_level)
            return std::unexpected(FormatError::btree_level_mismatch(ib, *expected_level, page.level));
    } else if (page.level > walk.limits.max_btree_depth) {
        // Checking the root's level is enough to bound the recursion, as each child must be
        // exactly one level lower.
        return std::unexpected(FormatError::btree_too_deep(page.level, walk.limits.max_btree_depth));
    }
    // 6. Empty intermediate page.
    if (page.level > 0 && page.entry_count == 0)
        return std::unexpected(FormatError::bad_btree_page(ib, "intermediate page has no entries"));
    // 7. Keys: order and range, all before anything below is read.
    const std::vector<uint64_t> keys = collect_btree_page_keys(page, walk.expected_page_type);
    const auto in_range = [&](uint64_t key) { return key >= lower && (!upper || key < *upper); };
    for (std::size_t k = 0; k < keys.size(); ++k) {
        // Strictly rising, so equal keys fail too.
        const bool ordered = k == 0 || keys[k] > keys[k - 1];
        if (ordered && in_range(keys[k])) continue;
        // A leaf with bad keys still has a parsed count for the parent's record of skipped pages.
        if (page.level == 0) walk.failed_page_entries = page.entry_count;
        if (!ordered)
            return std::unexpected(
                FormatError::btree_key_order(ib, fmt::format("key 0x{:X} after 0x{:X}", keys[k], keys[k - 1])));
        return std::unexpected(
            FormatError::btree_key_order(ib, fmt::format("key 0x{:X} outside parent range", keys[k])));
    }
    if (page.level > 0) {
        // 8. Children, in entry order.
        const uint8_t child_level = static_cast<uint8_t>(page.level - 1);
        for (uint32_t i = 0; i < page.entry_count; ++i) {
            const std::span<const uint8_t> entry = btree_page_entry(page, i);
            const uint64_t child_bid = read_u64_le(entry, 8);
            const uint64_t child_ib = read_u64_le(entry, 16);
            // A child's range runs from its own key up to the next one, and the last child takes
            // the parent's bound: keys 0x20 and 0x40 under upper 0x90 give [0x20, 0x40) and [0x40,
            // 0x90).
            const std::optional<uint64_t> child_upper = i + 1 < page.entry_count ? std::optional(keys[i + 1]) : upper;
            // Otherwise a count left by an earlier page could be recorded for this child.
            walk.failed_page_entries.reset();
            FormatStatus child = read_btree_page(walk, child_bid, child_ib, child_level, keys[i], child_upper);
            if (!child) {
                const std::optional<uint32_t> entries = std::exchange(walk.failed_page_entries, std::nullopt);
                if (!collect(walk, child.error())) return child;
                if (walk.skipped)
                    walk.skipped->push_back(SkippedBTreePage{walk.expected_page_type, child_ib, child_bid, child_level,
                                                             keys[i], child_upper, entries});
            }
        }
        return {};
    }
    // 9. Leaf: count first, then visit.
    const uint64_t limit = walk.limits.max_btree_entries;
    // Saturates at UINT64_MAX instead of wrapping to a small total that would pass the limit.
    walk.leaf_entry_total =
        walk.leaf_entry_total > UINT64_MAX - page.entry_count ? UINT64_MAX : walk.leaf_entry_total + page.entry_count;
    // Comes before the visits, so no entry of the leaf that breaks the limit reaches the visitor.
    if (walk.leaf_entry_total > limit) return std::unexpected(FormatError::too_many(limit, kEntriesPhrase));
    for (uint32_t i = 0; i < page.entry_count; ++i) {
        FormatStatus visited = walk.visitor.visit(page, i);
        // When the error is collected, only this entry is lost and the rest of the leaf is still
        // visited.
        if (!visited && !collect(walk, visited.error())) return visited;
    }
    return {};
}

}  // namespace kelvane
