#pragma once
// Subnode trees with their nesting: before a node's subnode tree is handed out
// the first time, the whole structure below it is proven (every nested tree
// readable, at most 32 levels deep, at most max_subnodes entries in all); the
// outcome is remembered in the opened file. A file-wide budget bounds the
// subnode entries handed out, another the work of reading and proving them.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kelvane/pst-format/flat_id_map.hpp"
#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/subnode_block.hpp"
#include "kelvane/pst-format/ndb/subnode_budget.hpp"
#include "kelvane/pst-format/ndb/subnode_prefetch.hpp"
#include "kelvane/pst-format/small_vector.hpp"

namespace kelvane {

inline constexpr uint32_t kSubnodeDepthLimit = 32;

// The trees one proof walked to their end.
using SubnodeProofRecord = FlatIdMap<BlockId, SubnodeTreeSummary>;

// The subnode map of the tree under `bid` (a bidSub other than 0).
//
// A tree is proven once. The map of a larger tree (kKeptSubnodeMapEntries
// entries or more) is kept in the opened file (shared, immutable), so a later
// call hands out the same storage after a lookup, without reading or copying;
// a smaller tree is read again, one or two blocks.
//
// Budgets:
// - entries handed out: each distinct tree is charged once, the first time
//   it is handed out; handing it out again is free, so a sound store can be
//   read any number of times. A tree that would carry the count past
//   subnode_entry_budget fails with PST-N011 and is not charged.
// - work: every entry a proof reads from a subnode block and every entry it
//   walks is counted in subnode_work; a call that would pass
//   subnode_work_budget fails with PST-N011 ("subnode entries examined in
//   this file"). A tree proven before costs a lookup (and, for a smaller
//   tree, reading it), which is not counted: so the work of all calls is at
//   most the budget plus a block a call.
//
// Failures of the proof are remembered under `bid` and answered again without
// reading, except a failed read of the byte source (PST-N001), which says
// nothing about the file's bytes and is tried again on the next call, and the
// work budget, which belongs to the open file rather than to the tree.
//
// `prefetched`, when given, holds maps another thread read with
// prefetch_subnode_trees; the proof takes a tree's map out of it (moved, not
// shared) instead of reading its blocks, once: a tree met again in the proof
// is read from the file. The outcome is the same as without it.
[[nodiscard]] FormatResult<SubnodeMap> read_subnode_tree(const PstFile& file, BlockId bid,
                                                         SubnodePrefetch* prefetched = nullptr);
// The same, charged to `budget` (subnode_budget.hpp) instead of the file's
// own counts; the limits, the errors and what the file remembers are the
// same.
[[nodiscard]] FormatResult<SubnodeMap> read_subnode_tree(const PstFile& file, BlockId bid, const SubnodeBudget& budget,
                                                         SubnodePrefetch* prefetched = nullptr);

// A proof of the structure under one bidSub worked out on a thread that must
// leave the opened file alone, over maps read ahead, so that the thread that
// owns the file's budgets only checks and records its outcome
// (read_subnode_tree with the proof below). It is worked out as if the file
// knew none of the trees it meets; the calling thread uses it only when that
// still holds, and when its work fits the work budget, and else proves the
// tree itself: either way the answer, the budgets charged and what the file
// remembers are those of read_subnode_tree.
struct SubnodeProofAhead {
    bool made = false;                   // false: the calling thread proves the tree itself
    // Every tree the proof looked up, the top one first, and the trees it
    // walked to their end; mostly one each, held in the record itself.
    SmallVector<BlockId, 2> looked_up;
    SmallVector<std::pair<BlockId, SubnodeTreeSummary>, 2> proven;
    std::vector<std::pair<BlockId, SubnodeMap>> kept;            // the larger maps it read
    uint64_t work = 0;                   // the work it counted
    std::optional<FormatError> error;    // its failure
    SubnodeMap map;                      // the top tree's map, when it succeeded
    // map.size(), taken where the map was made: the thread that records the
    // proof need not reach into another thread's fresh memory for it.
    std::size_t map_entries = 0;
};

// The worker's part: the proof of the tree under `bid` over `prefetched`
// (maps copied out, the prefetch left as it is) and, for a tree it lacks,
// the file's blocks. Changes nothing in the file.
[[nodiscard]] SubnodeProofAhead prove_subnode_tree_ahead(const PstFile& file, BlockId bid,
                                                         const SubnodePrefetch& prefetched);

// read_subnode_tree(file, bid, prefetched) answered from `ahead` where it
// holds (see SubnodeProofAhead); the map handed out is moved out of it.
[[nodiscard]] FormatResult<SubnodeMap> read_subnode_tree(const PstFile& file, BlockId bid, SubnodeProofAhead& ahead,
                                                         SubnodePrefetch* prefetched);

// Another reader of subnode trees for the calls of read_subnode_tree made on
// one thread while a ScopedSubnodeTreeReader is alive: a worker that must
// leave the file's budgets alone reads ahead through one, and the calling
// thread answers a worker's calls again, in order, through another. The
// reader's own calls of read_subnode_tree go to the file, under the budget
// the call was made with.
class SubnodeTreeReader {
public:
    virtual ~SubnodeTreeReader() = default;
    virtual FormatResult<SubnodeMap> read(const PstFile& file, BlockId bid, const SubnodeBudget& budget) = 0;
};

class ScopedSubnodeTreeReader {
public:
    explicit ScopedSubnodeTreeReader(SubnodeTreeReader& reader);
    ~ScopedSubnodeTreeReader();
    ScopedSubnodeTreeReader(const ScopedSubnodeTreeReader&) = delete;
    ScopedSubnodeTreeReader& operator=(const ScopedSubnodeTreeReader&) = delete;

private:
    SubnodeTreeReader* previous_;
};

// The file-wide budget of entries handed out: 64 entries for each node of the
// node map, at least 100000.
uint64_t subnode_entry_budget(const PstFile& file);

// The file-wide work budget: one unit for every 8 bytes of the file, at least
// 100000. A subnode entry takes 24 bytes of the file, so a sound file whose
// every tree is read and proven uses less than a third of it.
uint64_t subnode_work_budget(const PstFile& file);

// Reads the maps of the tree under `bid` and of the trees nested below it
// (each once, at most `max_entries` entries in all, not below the depth
// limit) without touching the opened file's state, so that it may run on
// another thread than the file's user while that one reads on. A tree that
// cannot be read is left out (the proof meets its error itself).
SubnodePrefetch prefetch_subnode_trees(const PstFile& file, BlockId bid, uint64_t max_entries);

}  // namespace kelvane
