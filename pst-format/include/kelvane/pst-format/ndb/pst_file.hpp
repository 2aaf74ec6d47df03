#pragma once
// An opened PST or OST file: header, byte source, limits, the node and block
// maps loaded from the two B-trees, and the state that reading subnode trees
// keeps.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelvane/pst-format/flat_id_map.hpp"
#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/header.hpp"
#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-format/ndb/btree_maps.hpp"
#include "kelvane/pst-format/ndb/pst_source.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-format/ndb/subnode_map.hpp"

namespace kelvane {

// What is remembered of a subnode tree whose proof was walked to its end.
struct SubnodeTreeSummary {
    uint64_t entry_total = 0;  // its own entries plus those of every nested tree reached from it
    uint32_t height = 0;

    friend bool operator==(const SubnodeTreeSummary&, const SubnodeTreeSummary&) = default;
};

// A reader-writer lock that a moved or copied owner does not share: a fresh
// one comes with the new owner (an opened file is moved only while nobody
// reads it).
class OwnedSharedMutex {
public:
    OwnedSharedMutex() = default;
    OwnedSharedMutex(const OwnedSharedMutex&) {}
    OwnedSharedMutex& operator=(const OwnedSharedMutex&) { return *this; }
    std::shared_mutex& get() const { return mutex_; }

private:
    mutable std::shared_mutex mutex_;
};

// A count that several readers of one opened file advance at once.
class AtomicCount {
public:
    AtomicCount(uint64_t value = 0) : value_(value) {}  // NOLINT: implicit by design
    AtomicCount(const AtomicCount& other) : value_(other.load()) {}
    AtomicCount& operator=(const AtomicCount& other) {
        value_.store(other.load(), std::memory_order_relaxed);
        return *this;
    }
    AtomicCount& operator=(uint64_t value) {
        value_.store(value, std::memory_order_relaxed);
        return *this;
    }
    operator uint64_t() const { return load(); }  // NOLINT: implicit by design
    uint64_t load() const { return value_.load(std::memory_order_relaxed); }
    // Adds n unless the count would then pass `limit`; false, and the count
    // unchanged, when it would.
    bool add_within(uint64_t n, uint64_t limit) {
        uint64_t now = load();
        do {
            if (n > limit || now > limit - n) return false;
        } while (!value_.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
        return true;
    }

private:
    std::atomic<uint64_t> value_;
};

// The proven trees of an opened file, by bidSub as stored: each tree's
// summary and whether it was charged to the file's budget of entries handed
// out. Sixteen bytes a tree or so, since a store has a tree for most of its
// messages. Safe for concurrent callers: the trees are spread over shards by
// BID, each behind a lock of its own on a cache line of its own, so that
// threads reading different messages' trees do not meet on one lock; a call
// that concerns several trees holds the locks of all their shards at once
// (taken in shard order), so it is one step for those trees as before.
// Nothing hands out a reference into the table.
class SubnodeTreeTable {
public:
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    bool contains(BlockId bid) const;
    std::optional<SubnodeTreeSummary> find(BlockId bid) const;
    // The summary of a tree the table holds (std::out_of_range otherwise).
    SubnodeTreeSummary at(BlockId bid) const;
    // Enters a tree unless it is there already; false when it was.
    bool emplace(BlockId bid, const SubnodeTreeSummary& summary);
    // Enters every tree of `record` that is not there yet, in one step.
    void merge(const FlatIdMap<BlockId, SubnodeTreeSummary>& record);
    void merge(std::span<const std::pair<BlockId, SubnodeTreeSummary>> record);
    // Which of `bids` the table holds, in one step: none, the first, or
    // only others.
    enum class Known : uint8_t { none, first, other };
    Known known_of(std::span<const BlockId> bids) const;
    bool charged(BlockId bid) const;
    // contains and charged in one look-up (a tree once charged stays so).
    enum class State : uint8_t { unknown, proven, charged };
    State state_of(BlockId bid) const;

    enum class Charge : uint8_t { before, now, over_budget };
    // Charges a tree the table holds once: `before` when it was charged
    // already; else `now` when `entries` fit into `count` within `budget`
    // (count advanced, tree marked), `over_budget` (nothing changed) when
    // they do not. One step, so that a tree is charged once however many
    // threads hand it out at the same time.
    Charge charge_once(BlockId bid, uint64_t entries, AtomicCount& count, uint64_t budget);
    // merge(record), then charge_once(bid, ...) for a tree of the record or
    // the table, in one step.
    Charge merge_and_charge(std::span<const std::pair<BlockId, SubnodeTreeSummary>> record, BlockId bid,
                            uint64_t entries, AtomicCount& count, uint64_t budget);
    // In one step: when the table holds none of `bids` and `work` fits
    // into `work_count` within `work_budget` (then counted),
    // merge_and_charge; else nothing changes.
    enum class Commit : uint8_t { first_known, other_known, out_of_work, over_budget, charged };
    Commit merge_and_charge_unknown(std::span<const BlockId> bids,
                                    std::span<const std::pair<BlockId, SubnodeTreeSummary>> record, BlockId bid,
                                    uint64_t entries, AtomicCount& count, uint64_t budget, uint64_t work,
                                    AtomicCount& work_count, uint64_t work_budget);

private:
    static constexpr unsigned kShards = 64;
    struct alignas(64) Shard {
        OwnedSharedMutex mutex;
        FlatIdMap<BlockId, uint64_t> packed;
        std::unordered_map<BlockId, uint64_t> big_totals;
    };
    // The locks of the shards of a set of trees (a bit a shard), taken in
    // shard order and given back when it ends.
    template <bool Exclusive>
    class Held;

    // Independent of the bits FlatIdMap places its keys by, so that a
    // shard's keys still spread over its slots.
    static unsigned shard_of(BlockId bid) {
        return static_cast<unsigned>((static_cast<uint64_t>(bid) * 0xD6E8FEB86659FD93ull) >> 32) % kShards;
    }
    static uint64_t shard_bit(BlockId bid) { return uint64_t{1} << shard_of(bid); }
    // The shards of the trees key(item) names for each item, a bit a shard.
    template <class Range, class Key>
    static uint64_t shards_of(const Range& range, Key key);
    Shard& shard(BlockId bid) { return shards_[shard_of(bid)]; }
    const Shard& shard(BlockId bid) const { return shards_[shard_of(bid)]; }

    Charge charge_locked(BlockId bid, uint64_t entries, AtomicCount& count, uint64_t budget);
    std::optional<SubnodeTreeSummary> find_locked(BlockId bid) const;
    bool emplace_locked(BlockId bid, const SubnodeTreeSummary& summary);

    // Bits 0-55 the entry total (all ones: the total is in big_totals),
    // 56-62 the height, 63 charged.
    static constexpr uint64_t kTotalMask = (uint64_t{1} << 56) - 1;
    std::array<Shard, kShards> shards_;
};

// The failed proofs of an opened file, by the BID a caller asked for; safe
// for concurrent callers, and an error is handed out as a copy.
class SubnodeFailureTable {
public:
    std::size_t size() const;
    bool empty() const { return count_.load() == 0; }
    bool contains(BlockId bid) const;
    std::optional<FormatError> find(BlockId bid) const;
    // Keeps the first error entered for a BID.
    void emplace(BlockId bid, FormatError error);

private:
    OwnedSharedMutex mutex_;
    AtomicCount count_ = 0;  // failures held, read without the lock
    std::unordered_map<BlockId, FormatError> failures_;
};

// The kept maps of the larger subnode trees, by bidSub as stored. A map is a
// handle on immutable shared storage, so it is handed out as a copy of the
// handle; safe for concurrent callers.
class KeptSubnodeMaps {
public:
    std::size_t size() const;
    bool empty() const { return kept_.load() == 0; }
    std::optional<SubnodeMap> find(BlockId bid) const;
    // True when a map is kept for any of `bids` (one lock for all; none
    // while no map is kept).
    bool contains_any(std::span<const BlockId> bids) const;
    // Keeps the first map entered for a BID.
    void emplace(BlockId bid, const SubnodeMap& map);

private:
    OwnedSharedMutex mutex_;
    AtomicCount kept_ = 0;  // maps kept, read without the lock
    std::unordered_map<BlockId, SubnodeMap> maps_;
};

// Subnode trees of at least this many entries keep their map in the opened
// file.
inline constexpr std::size_t kKeptSubnodeMapEntries = 64;

// One opened file may be read by several threads at once. The header, source
// and maps never change after the open; the subnode-tree state below changes
// while the file is held const, and each part of it is safe for concurrent
// callers (tables behind reader-writer locks, budgets charged atomically).
// Reading blocks and data trees from several threads needs a byte source that
// allows concurrent reads (see ReadAt::concurrent_reads); each thread keeps
// read-ahead windows of its own.
struct PstFile {
    PstHeader header;
    PstSource byte_source;
    ReaderLimits limits;
    NodeMap node_map;
    BlockMap block_map;
    std::vector<uint64_t> btree_page_offsets;  // every visited B-tree page, both trees, ascending
    // After a lenient open: the pages below a root that the walks skipped
    // (node B-tree first, each tree in walk order); their entries are absent
    // from the maps. Empty after a strict open.
    std::vector<SkippedBTreePage> skipped_btree_pages;

    // Subnode-tree state, empty after the open. Keys are bidSub values exactly
    // as stored. It starts on a cache line of its own (and the struct ends
    // with it): the thread that proves trees writes these locks and counts
    // for every message while other threads read the maps above.
    // The proven trees; a tree is charged to the file-wide budget of entries
    // handed out once, so that reading a sound store again never exhausts it.
    alignas(64) mutable SubnodeTreeTable subnode_tree_summaries;
    mutable SubnodeFailureTable subnode_tree_failures;
    mutable AtomicCount subnode_entries_read = 0;
    // The maps of the larger trees (kKeptSubnodeMapEntries entries or more),
    // kept once and shared: such a tree is read from the file once and handed
    // out again from here. A smaller tree is read again when it is asked for,
    // which costs no more than a block.
    mutable KeptSubnodeMaps subnode_maps;
    // Entries read from subnode blocks plus entries walked by proofs, held to
    // subnode_work_budget: the subnode trees of one open file cost at most a
    // small multiple of its length.
    mutable AtomicCount subnode_work = 0;

    const FormatGeometry& geometry() const { return header.geometry; }
};

// The workers a pool over this file may use: one a core when its byte
// source allows concurrent reads, else none.
[[nodiscard]] unsigned pool_workers_for(const PstFile& file);

// The node map's entry for a NID, or nullptr.
const NodeEntry* find_node(const PstFile& file, NodeId nid);
// The block map's entry for a BID (bit 0x1 ignored), or nullptr.
const BlockEntry* find_block(const PstFile& file, BlockId bid);

// The file over its header and its B-tree maps as an open read them, its
// subnode-tree state empty: what open_pst gives, and what a caller that kept
// those maps from an open of the same file builds again.
[[nodiscard]] PstFile assemble_pst_file(PstHeader header, PstSource source, const ReaderLimits& limits, NodeMap node_map,
                                        BlockMap block_map, std::vector<uint64_t> btree_page_offsets,
                                        std::vector<SkippedBTreePage> skipped_btree_pages);

// Opens a file: header, node B-tree, block B-tree. Without a problem list the
// open is strict; with one, problems that leave the file readable are appended
// in the order met (header, node B-tree, block B-tree) and the open goes on.
// The source is owned or borrowed as PstSource's constructor says; an owned
// source is released when the open fails.
[[nodiscard]] FormatResult<PstFile> open_pst(PstSource source, const ReaderLimits& limits,
                                             ProblemList* problems = nullptr);

struct PstFileWithProblems {
    PstFile file;
    ProblemList problems;
};

// A lenient open with a fresh problem list; on failure only the error is
// returned.
[[nodiscard]] FormatResult<PstFileWithProblems> open_pst_with_problems(PstSource source, const ReaderLimits& limits);

}  // namespace kelvane
