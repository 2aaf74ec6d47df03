/*
 * Turns the block behind a BID into a SubnodeMap, an array of entries in strictly ascending NID
 * order that handles share until one of them changes it. A level 0 block holds the entries itself;
 * a level 1 block names level 0 blocks, which are read in turn and appended to the same map.
 * Header and size checks run before an entry is touched, and the NID checks establish the order
 * that append insists on and find searches by. The raw bytes sit in thread-local blocks that the
 * next call overwrites, so results hold values, not views into them.
 */
#include "kelvane/pst-format/ndb/subnode_block.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/ndb/block.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {
namespace {

FormatError bad_subnode(BlockId bid, std::string detail) {
    return FormatError::bad_subnode_block(bid, std::move(detail));
}

FormatError too_many_subnodes(const PstFile& file) {
    return FormatError::too_many(file.limits.max_subnodes, "subnodes");
}

// The NID of an entry: the low 32 bits of its first 8 bytes.
uint64_t entry_nid(std::span<const uint8_t> entry) { return read_u64_le(entry, 0) & 0xFFFFFFFFu; }

// The NIDs of a block's entries: in `small` when they fit (most blocks of a
// message hold a few entries), else in `large`.
using SmallNids = std::array<uint64_t, 32>;
// The result points into `small` or `large`, so the caller keeps both alive while using it. 32
// entries still fit in `small`; 33 go to `large`.
std::span<const uint64_t> entry_nids(const SubnodeBlock& block, SmallNids& small, std::vector<uint64_t>& large) {
    std::span<uint64_t> nids;
    if (block.count <= small.size()) {
        nids = std::span<uint64_t>(small.data(), block.count);
    } else {
        large.resize(block.count);
        nids = std::span<uint64_t>(large);
    }
    for (std::size_t i = 0; i < block.count; ++i) nids[i] = entry_nid(block.entry(i));
    return nids;
}

}  // namespace

// With 3 entries in shared storage for 4, own(4) copies the 3 into a new array of 4 and the other
// handle keeps the old one. Capacity never shrinks.
void SubnodeMap::own(std::size_t capacity) {
    // Storage that another handle shares is copied before it is changed; a
    // use count of 1 means no other handle exists, on any thread. Entries
    // past this handle's size belong to no other handle.
    if (entries_ && entries_.use_count() == 1 && capacity <= capacity_) return;
    capacity = std::max(capacity, capacity_);
    auto fresh = std::make_shared<SubnodeEntry[]>(capacity);
    // Must come before entries_ is replaced: the range still lies in the old storage.
    std::copy(begin(), end(), fresh.get());
    entries_ = std::move(fresh);
    capacity_ = capacity;
}

// The pointer leads into the map's storage, so a later append or reserve on this handle may
// invalidate it.
const SubnodeEntry* SubnodeMap::find(NodeId nid) const {
    auto it = std::lower_bound(begin(), end(), nid, [](const SubnodeEntry& e, NodeId key) { return e.nid < key; });
    // The search stops at the first NID not below the key, which for an absent key is a larger one
    // or the end.
    return it != end() && it->nid == nid ? it : nullptr;
}

void SubnodeMap::append(const SubnodeEntry& entry) {
    internal_check(size_ == 0 || entries_[size_ - 1].nid < entry.nid, "subnode entries out of order");
    // With room left, this copies only if the storage is shared; a full array grows 0, 4, 8, 16.
    own(size_ < capacity_ ? size_ + 1 : std::max<std::size_t>(4, 2 * capacity_));
    entries_[size_++] = entry;
}

void SubnodeMap::reserve(std::size_t n) { own(n); }

std::span<const uint8_t> SubnodeBlock::entry(std::size_t i) const {
    internal_check(i < count, "subnode entry index out of range");
    // Entries follow an 8-byte header: at 24 bytes each, entry 2 starts at 8 + 2 * 24 = 56.
    return std::span<const uint8_t>(data).subspan(8 + i * entry_size(), entry_size());
}

namespace {

// Reads and checks one subnode block into `block`, whose storage is reused;
// `leaf_only` accepts only an SLBLOCK.
FormatStatus read_subnode_block_into(const PstFile& file, BlockId bid, bool leaf_only, SubnodeBlock& block) {
    if (!is_internal_bid(bid)) return std::unexpected(bad_subnode(bid, "expected an internal block"));
    KV_TRY(read_block_into(file, bid, block.data));
    const std::span<const uint8_t> bytes(block.data);
    if (bytes.size() < 8) return std::unexpected(bad_subnode(bid, fmt::format("{} bytes is too short", bytes.size())));
    if (bytes[0] != 0x02) {
        return std::unexpected(bad_subnode(bid, fmt::format("block type 0x{:02X}, expected 0x02", bytes[0])));
    }
    block.level = bytes[1];
    if (block.level > 1 || (block.level == 1 && leaf_only)) {
        return std::unexpected(bad_subnode(bid, fmt::format("level {} not allowed here", block.level)));
    }
    block.count = read_u16_le(bytes, 2);
    // The exact size match keeps every entry(i) below count inside the data.
    if (block.count == 0 || bytes.size() != 8 + block.count * block.entry_size()) {
        return std::unexpected(
            bad_subnode(bid, fmt::format("{} entries do not match block size {}", block.count, bytes.size())));
    }
    if (block.count > file.limits.max_subnodes) return std::unexpected(too_many_subnodes(file));
    return {};
}

// The blocks read_subnode_entries reads on this thread, kept for the next
// call: a subnode block is parsed and let go, and most nodes read one.
thread_local SubnodeBlock t_top_block;
// Separate from the top block, whose entries are still being read while leaves overwrite this one.
thread_local SubnodeBlock t_leaf_block;

}  // namespace

// Equal neighbours fail too, so duplicates are refused; an empty or single-entry list passes.
FormatStatus check_nids_ascending(BlockId bid, std::span<const uint64_t> nids) {
    for (std::size_t i = 0; i + 1 < nids.size(); ++i) {
        if (nids[i] >= nids[i + 1]) {
            return std::unexpected(
                bad_subnode(bid, fmt::format("NIDs not ascending: 0x{:X} then 0x{:X}", nids[i], nids[i + 1])));
        }
    }
    return {};
}

// `lower` is inclusive and `upper` exclusive: under keys 0x21 and 0x41, the first leaf may hold
// 0x21 to 0x40. This keeps the order intact from one leaf to the next. On failure `map` keeps the
// entries added so far.
FormatStatus add_slentries(const PstFile& file, BlockId bid, const SubnodeBlock& block, uint64_t lower,
                           std::optional<uint64_t> upper, SubnodeMap& map) {
    internal_check(block.level == 0, "SLENTRYs from a block that is not an SLBLOCK");
    SmallNids small;
    std::vector<uint64_t> large;
    const std::span<const uint64_t> nids = entry_nids(block, small, large);
    KV_TRY(check_nids_ascending(bid, nids));
    for (std::size_t i = 0; i < block.count; ++i) {
        const uint64_t nid = nids[i];
        if (nid < lower || (upper && nid >= *upper)) {
            return std::unexpected(bad_subnode(bid, fmt::format("NID 0x{:X} outside parent key range", nid)));
        }
        const std::span<const uint8_t> entry = block.entry(i);
        map.append(SubnodeEntry{static_cast<NodeId>(nid), read_u64_le(entry, 8), read_u64_le(entry, 16)});
        // Counts the entries of all leaves so far, which the check on a single block can't do.
        if (map.size() > file.limits.max_subnodes) return std::unexpected(too_many_subnodes(file));
    }
    return {};
}

FormatResult<SubnodeMap> read_subnode_entries(const PstFile& file, BlockId bid) {
    SubnodeMap map;
    SubnodeBlock& top = t_top_block;
    KV_TRY(read_subnode_block_into(file, bid, false, top));
    if (top.level == 0) {
        map.reserve(top.count);
        KV_TRY(add_slentries(file, bid, top, 0, std::nullopt, map));
        return map;
    }
    SmallNids small;
    std::vector<uint64_t> large;
    const std::span<const uint64_t> keys = entry_nids(top, small, large);
    KV_TRY(check_nids_ascending(bid, keys));
    for (std::size_t i = 0; i < top.count; ++i) {
        const BlockId child = read_u64_le(top.entry(i), 8);
        SubnodeBlock& leaf = t_leaf_block;
        // Accepting only level 0 here ends the descent after one step, even if a block names
        // itself.
        KV_TRY(read_subnode_block_into(file, child, true, leaf));
        const std::optional<uint64_t> upper = i + 1 < top.count ? std::optional<uint64_t>(keys[i + 1]) : std::nullopt;
        KV_TRY(add_slentries(file, child, leaf, keys[i], upper, map));
    }
    return map;
}

}  // namespace kelvane
