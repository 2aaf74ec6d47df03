/*
 * Turns the leaf entries of the two B-trees into map entries and starts the walk that feeds them.
 * walk_btree hands read_btree_page a visitor, whose visit is called for one leaf entry at a time;
 * the inserters parse the entry and append it to their map. Keys are checked before the visits, so
 * entries arrive in rising order, as appending needs.
 */
#include "kelvane/pst-format/ndb/btree_maps.hpp"

#include <fmt/format.h>

#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {
namespace detail {
void map_entries_out_of_order() { throw InternalFault("B-tree leaf entries out of key order"); }
}  // namespace detail

NodeEntry parse_nbt_entry(std::span<const uint8_t> entry) {
    NodeEntry e;
    // Only the low 32 bits make up the NID; the upper half of the 8-byte field is ignored.
    e.nid = static_cast<NodeId>(read_u64_le(entry, 0) & 0xFFFFFFFFu);
    e.bid_data = read_u64_le(entry, 8);
    e.bid_sub = read_u64_le(entry, 16);
    e.nid_parent = read_u32_le(entry, 24);
    return e;
}

[[nodiscard]] FormatResult<BlockEntry> parse_bbt_entry(std::span<const uint8_t> entry, uint64_t file_eof,
                                         const FormatGeometry& geometry) {
    BlockEntry e;
    e.bid = read_u64_le(entry, 0);
    e.ib = read_u64_le(entry, 8);
    e.cb = read_u16_le(entry, 16);
    e.cref = read_u16_le(entry, 18);
    // This and the two checks after it let read_checked_block use the entry's size and offset
    // without testing them again.
    if (e.cb > geometry.max_block_data)
        return std::unexpected(
            FormatError::bad_block(e.bid, fmt::format("size {} exceeds {}", e.cb, geometry.max_block_data)));
    if (e.ib % geometry.block_alignment != 0)
        return std::unexpected(FormatError::bad_block(
            e.bid, fmt::format("offset {} is not {}-byte aligned", e.ib, geometry.block_alignment)));
    const uint64_t slot = block_slot_size(e.cb, geometry);
    // The first half keeps ib + slot from wrapping. A slot ending exactly at file_eof is accepted.
    if (e.ib > UINT64_MAX - slot || e.ib + slot > file_eof)
        return std::unexpected(
            FormatError::bad_block(e.bid, fmt::format("offset {} + size runs past end of file {}", e.ib, file_eof)));
    return e;
}

FormatStatus NbtEntryInserter::visit(const BTreePage& page, uint32_t index) {
    map_.append_or_replace_last(parse_nbt_entry(btree_page_entry(page, index)));
    return {};
}

FormatStatus BbtEntryInserter::visit(const BTreePage& page, uint32_t index) {
    KV_TRY_ASSIGN(const BlockEntry entry, parse_bbt_entry(btree_page_entry(page, index), file_eof_, geometry_));
    // A true result means the last BID came again, reserved bit aside. NbtEntryInserter ignores
    // that result.
    if (map_.append_or_replace_last(entry))
        return std::unexpected(FormatError::btree_key_order(
            page.ib, fmt::format("BID 0x{:X} duplicated (reserved bit ignored)", entry.bid)));
    return {};
}

[[nodiscard]] FormatResult<std::vector<uint64_t>> walk_btree(const PstSource& source, BlockRef root, uint8_t expected_page_type,
                                               const FormatGeometry& geometry, const ReaderLimits& limits,
                                               BTreeLeafVisitor& visitor, ProblemList* problems,
                                               std::vector<SkippedBTreePage>* skipped) {
    BTreeWalk walk{.source = source,
                   .geometry = geometry,
                   .limits = limits,
                   .visited_pages = {},
                   .visitor = visitor,
                   .leaf_entry_total = 0,
                   .problems = problems,
                   .expected_page_type = expected_page_type,
                   .skipped = problems ? skipped : nullptr,
                   .failed_page_entries = std::nullopt};
    // The root has no expected level and no key bounds. Its own failure is returned even when
    // problems is set.
    KV_TRY(read_btree_page(walk, root.bid, root.ib, std::nullopt, 0, std::nullopt));
    // Pages are noted before they are read, so those that failed to read or parse are listed too.
    return std::vector<uint64_t>(walk.visited_pages.begin(), walk.visited_pages.end());
}

}  // namespace kelvane
