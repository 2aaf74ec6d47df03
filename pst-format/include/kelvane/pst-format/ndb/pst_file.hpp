#pragma once
// An opened PST or OST file: header, byte source, limits, the node and block
// maps loaded from the two B-trees, and the state that reading subnode trees
// keeps.
#include <cstddef>
#include <cstdint>
#include <optional>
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

// The proven trees of an opened file, by bidSub as stored: each tree's
// summary and whether it was charged to the file's budget of entries handed
// out. Sixteen bytes a tree or so, in one array, since a store has a tree for
// most of its messages.
class SubnodeTreeTable {
public:
    std::size_t size() const { return packed_.size(); }
    bool empty() const { return packed_.empty(); }
    bool contains(BlockId bid) const { return packed_.contains(bid); }
    std::optional<SubnodeTreeSummary> find(BlockId bid) const;
    // The summary of a tree the table holds (std::out_of_range otherwise).
    SubnodeTreeSummary at(BlockId bid) const;
    // Enters a tree unless it is there already; false when it was.
    bool emplace(BlockId bid, const SubnodeTreeSummary& summary);
    bool charged(BlockId bid) const;
    // Marks a tree the table holds as charged.
    void mark_charged(BlockId bid);

private:
    // Bits 0-55 the entry total (all ones: the total is in big_totals_),
    // 56-62 the height, 63 charged.
    static constexpr uint64_t kTotalMask = (uint64_t{1} << 56) - 1;
    FlatIdMap<BlockId, uint64_t> packed_;
    std::unordered_map<BlockId, uint64_t> big_totals_;
};

// Subnode trees of at least this many entries keep their map in the opened
// file.
inline constexpr std::size_t kKeptSubnodeMapEntries = 64;

// One PstFile is used by one thread at a time: reading subnode trees updates
// the mutable state below without a lock, while the file is held const. The
// rest (header, source, maps) is only read, so other threads may read blocks
// and data trees of the file at the same time when its byte source allows
// concurrent reads (see ReadAt::concurrent_reads).
struct PstFile {
    PstHeader header;
    PstSource byte_source;
    ReaderLimits limits;
    NodeMap node_map;
    BlockMap block_map;
    std::vector<uint64_t> btree_page_offsets;  // every visited B-tree page, both trees, ascending

    // Subnode-tree state, empty after the open. Keys are bidSub values exactly
    // as stored.
    // The proven trees; a tree is charged to the file-wide budget of entries
    // handed out once, so that reading a sound store again never exhausts it.
    mutable SubnodeTreeTable subnode_tree_summaries;
    mutable std::unordered_map<BlockId, FormatError> subnode_tree_failures;
    mutable uint64_t subnode_entries_read = 0;
    // The maps of the larger trees (kKeptSubnodeMapEntries entries or more),
    // kept once and shared: such a tree is read from the file once and handed
    // out again from here. A smaller tree is read again when it is asked for,
    // which costs no more than a block.
    mutable std::unordered_map<BlockId, SubnodeMap> subnode_maps;
    // Entries read from subnode blocks plus entries walked by proofs, held to
    // subnode_work_budget: the subnode trees of one open file cost at most a
    // small multiple of its length.
    mutable uint64_t subnode_work = 0;

    const FormatGeometry& geometry() const { return header.geometry; }
};

// The node map's entry for a NID, or nullptr.
const NodeEntry* find_node(const PstFile& file, NodeId nid);
// The block map's entry for a BID (bit 0x1 ignored), or nullptr.
const BlockEntry* find_block(const PstFile& file, BlockId bid);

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
