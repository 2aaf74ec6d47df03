#include "run/message_blocks.hpp"

#include <algorithm>
#include <span>

#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/node_runs.hpp"
#include "kelvane/pst-format/ndb/subnode_block.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-format/read_buffer.hpp"

namespace kelvane {
namespace {

// The longest run read at once (what one read-ahead window takes). A run is
// of slots that follow one another without a gap: the bytes between two
// slots may be another node's blocks, which its own reader reads.
constexpr uint64_t kMaxRun = kNodeRunReadBytes;
// The most bytes of internal blocks a run takes in beside it, each way.
constexpr uint64_t kMaxBeside = 16 * 1024;
// Data trees are at most two levels above their blocks and subnode trees
// nest at most kSubnodeDepthLimit deep; a level more for the blocks below.
constexpr uint32_t kMaxLevels = kSubnodeDepthLimit + 4;

// The storage of one thread's walks, kept from one message to the next.
struct Walk {
    std::vector<BlockId> data, subs, next_data, next_subs;
    std::vector<BlockSlot> slots, run, read;
    std::vector<uint64_t> seen;  // offsets of the slots read, sorted
    ReadBuffer fallback;
};
thread_local Walk t_walk;

bool seen(const Walk& walk, uint64_t ib) { return std::binary_search(walk.seen.begin(), walk.seen.end(), ib); }

// The slots of `data` and `subs` not read yet, sorted by offset.
void collect_slots(const PstFile& file, Walk& walk) {
    walk.slots.clear();
    const auto add = [&](BlockId bid) {
        const BlockEntry* entry = find_block(file, bid);
        if (!entry || seen(walk, entry->ib)) return;
        walk.slots.push_back(BlockSlot{entry->ib, block_slot_size(entry->cb, file.geometry()), is_internal_bid(bid)});
    };
    for (BlockId bid : walk.data) add(bid);
    for (BlockId bid : walk.subs) add(bid);
    std::sort(walk.slots.begin(), walk.slots.end());
    walk.slots.erase(std::unique(walk.slots.begin(), walk.slots.end(),
                                 [](const BlockSlot& a, const BlockSlot& b) { return a.ib == b.ib; }),
                     walk.slots.end());
}

// Reads the slots in runs and holds each one while `held_bytes` stays within
// `max_bytes`; false once a slot would not fit.
bool hold_slots(const PstFile& file, const InternalBlockIndex& index, Walk& walk, HeldBlocks& held,
                uint64_t& held_bytes, uint64_t max_bytes) {
    const std::vector<BlockSlot>& slots = walk.slots;
    walk.read.clear();
    bool room = true;
    std::size_t i = 0;
    while (i < slots.size()) {
        uint64_t left = max_bytes - held_bytes;
        if (slots[i].size > left) {
            room = false;
            break;
        }
        // A run: slots that follow one another, within the longest read and
        // the room left.
        walk.run.assign(1, slots[i]);
        left -= slots[i].size;
        uint64_t start = slots[i].ib, end = start + slots[i].size;
        bool internal = slots[i].internal;
        for (++i; i < slots.size() && slots[i].ib == end &&
                  slots[i].ib + slots[i].size - start <= kMaxRun && slots[i].size <= left;
             ++i) {
            walk.run.push_back(slots[i]);
            left -= slots[i].size;
            end = slots[i].ib + slots[i].size;
            internal = internal || slots[i].internal;
        }
        // The internal blocks right beside a run that holds one.
        const auto beside = [&](const BlockSlot* next, uint64_t& taken) {
            return next && !seen(walk, next->ib) && next->size <= left && taken + next->size <= kMaxBeside &&
                   std::max(end, next->ib + next->size) - std::min(start, next->ib) <= kMaxRun;
        };
        if (internal) {
            uint64_t taken = 0;
            for (const BlockSlot* next = index.ending_at(start); beside(next, taken); next = index.ending_at(start)) {
                walk.run.push_back(*next);
                taken += next->size;
                left -= next->size;
                start = next->ib;
            }
            taken = 0;
            for (const BlockSlot* next = index.starting_at(end); beside(next, taken); next = index.starting_at(end)) {
                walk.run.push_back(*next);
                taken += next->size;
                left -= next->size;
                end = next->ib + next->size;
            }
        }
        file.byte_source.read_ahead_at(start, end - start);
        for (const BlockSlot& s : walk.run) {
            walk.read.push_back(s);
            auto bytes = file.byte_source.view_at(s.ib, s.size, walk.fallback);
            if (!bytes) continue;  // the conversion's own read meets the failure
            held.keep(file, s.ib, *bytes);
            held_bytes += s.size;
        }
    }
    // Every slot tried counts as read: a failed one is the conversion's.
    const std::size_t before = walk.seen.size();
    for (const BlockSlot& s : walk.read) walk.seen.push_back(s.ib);
    std::sort(walk.seen.begin() + static_cast<std::ptrdiff_t>(before), walk.seen.end());
    std::inplace_merge(walk.seen.begin(), walk.seen.begin() + static_cast<std::ptrdiff_t>(before), walk.seen.end());
    return room;
}

}  // namespace

InternalBlockIndex::InternalBlockIndex(const PstFile& file) {
    for (const BlockEntry& e : file.block_map) {
        if (is_internal_bid(e.bid)) slots_.push_back(BlockSlot{e.ib, block_slot_size(e.cb, file.geometry()), true});
    }
    std::sort(slots_.begin(), slots_.end());
}

const BlockSlot* InternalBlockIndex::starting_at(uint64_t ib) const {
    const auto at = std::lower_bound(slots_.begin(), slots_.end(), BlockSlot{ib, 0, true});
    return at != slots_.end() && at->ib == ib ? &*at : nullptr;
}

const BlockSlot* InternalBlockIndex::ending_at(uint64_t end) const {
    auto at = std::lower_bound(slots_.begin(), slots_.end(), BlockSlot{end, 0, true});
    if (at == slots_.begin()) return nullptr;
    --at;
    return at->ib + at->size == end ? &*at : nullptr;
}

void hold_message_blocks(const PstFile& file, const NodeEntry& node, const InternalBlockIndex& index,
                         HeldBlocks& held, uint64_t max_bytes, std::vector<BlockSlot>& tree_slots) {
    if (!file.byte_source.memory_image().empty() || file.byte_source.mode() == PstSource::Mode::BorrowedImage) return;
    Walk& walk = t_walk;
    walk.data.clear();
    walk.subs.clear();
    walk.seen.clear();
    if (node.bid_data != 0) walk.data.push_back(node.bid_data);
    if (node.bid_sub != 0) walk.subs.push_back(node.bid_sub);
    // No more blocks are followed than the room could hold.
    const uint64_t most = max_bytes / file.geometry().block_alignment + 1;
    uint64_t held_bytes = 0;
    for (uint32_t level = 0; level < kMaxLevels && (!walk.data.empty() || !walk.subs.empty()); ++level) {
        collect_slots(file, walk);
        if (!hold_slots(file, index, walk, held, held_bytes, max_bytes)) return;
        // The next level: the blocks the internal blocks of this one name.
        walk.next_data.clear();
        walk.next_subs.clear();
        const auto room_for = [&] { return walk.next_data.size() + walk.next_subs.size() < most; };
        for (BlockId bid : walk.subs) {
            if (const BlockEntry* entry = find_block(file, bid)) {
                tree_slots.push_back(BlockSlot{entry->ib, block_slot_size(entry->cb, file.geometry()), true});
            }
            auto map = read_subnode_entries(file, bid);
            if (!map) continue;
            for (const SubnodeEntry& e : *map) {
                if (!room_for()) break;
                if (e.bid_data != 0) walk.next_data.push_back(e.bid_data);
                if (e.bid_sub != 0) walk.next_subs.push_back(e.bid_sub);
            }
        }
        for (BlockId bid : walk.data) {
            if (!is_internal_bid(bid)) continue;
            auto x = read_xblock(file, bid, false);
            if (!x) continue;
            for (BlockId child : x->bids) {
                if (!room_for()) break;
                walk.next_data.push_back(child);
            }
        }
        std::swap(walk.data, walk.next_data);
        std::swap(walk.subs, walk.next_subs);
    }
}

std::vector<CopiedSlot> copy_held_slots(const PstFile& file, const HeldBlocks& held,
                                        const std::vector<BlockSlot>& slots) {
    std::vector<CopiedSlot> out;
    for (const BlockSlot& s : slots) {
        if (const std::vector<uint8_t>* bytes = held.find(file, s.ib, s.size)) out.push_back(CopiedSlot{s.ib, *bytes});
    }
    return out;
}

}  // namespace kelvane
