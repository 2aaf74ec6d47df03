/*
 * Supplies subnode trees to work that runs ahead and is then repeated: ReadAheadTrees copies out
 * prefetched maps and logs each request, while AnsweredTrees replays stored answers in their
 * original order.
 */
#include "kelvane/pst-format/ndb/subnode_replay.hpp"

#include <utility>

#include "kelvane/pst-format/internal_fault.hpp"

namespace kelvane {

// False means the proof was not made or found an error; `prefetched` is filled even then.
bool read_trees_ahead(const PstFile& file, BlockId bid_sub, SubnodePrefetch& prefetched) {
    if (bid_sub == 0) return true;
    prefetched = prefetch_subnode_trees(file, bid_sub, file.limits.max_subnodes);
    const SubnodeProofAhead proof = prove_subnode_tree_ahead(file, bid_sub, prefetched);
    return proof.made && !proof.error;
}

FormatResult<SubnodeMap> ReadAheadTrees::read(const PstFile&, BlockId bid, const SubnodeBudget&) {
    reads.push_back(bid);
    const auto found = maps_.find(bid);
    if (found == maps_.end() || !found->second) {
        // Tells the caller that the error stems from a missing map, not from the file.
        missed = true;
        return std::unexpected(FormatError::bad_subnode_block(bid, "subnode tree not read ahead"));
    }
    return *found->second;
}

FormatResult<SubnodeMap> AnsweredTrees::read(const PstFile& file, BlockId bid, const SubnodeBudget& budget) {
    // Once the answers run out, requests go to the file.
    if (next_ == answers_.size()) return read_subnode_tree(file, bid, budget);
    internal_check(reads_[next_] == bid, "work asked for other subnode trees than on its worker");
    return std::move(answers_[next_++]);
}

}  // namespace kelvane
