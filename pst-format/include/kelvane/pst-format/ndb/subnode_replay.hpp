#pragma once
// Work on a message done on a worker thread without touching the opened
// file's subnode state, and its subnode reads replayed on the calling thread.
//
// The worker reads the maps of the message's subnode trees ahead
// (prefetch_subnode_trees, which changes nothing in the file) and does its
// work over them through ReadAheadTrees (installed with
// ScopedSubnodeTreeReader), which notes every tree the work asks for, in
// order. The calling thread then asks the file for the same trees in the same
// order (proofs, remembered failures and budget charges as if it did the work
// itself) and keeps the worker's result when every answer is a map. When the
// file refuses one, the work is done again on the calling thread, the answers
// given so far handed back in order through AnsweredTrees, so that its result
// is the one the calling thread alone gives.
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/subnode_budget.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"

namespace kelvane {

class ReadAheadTrees final : public SubnodeTreeReader {
public:
    explicit ReadAheadTrees(const SubnodePrefetch& maps) : maps_(maps) {}

    // Charges nothing: the budget is left to the calling thread's replay.
    FormatResult<SubnodeMap> read(const PstFile& file, BlockId bid, const SubnodeBudget& budget) override;

    std::vector<BlockId> reads;  // in the order asked
    bool missed = false;         // a tree not read ahead: the worker's result cannot be used

private:
    const SubnodePrefetch& maps_;
};

class AnsweredTrees final : public SubnodeTreeReader {
public:
    AnsweredTrees(std::span<const BlockId> reads, std::vector<FormatResult<SubnodeMap>>& answers)
        : reads_(reads), answers_(answers) {}

    // The next answer, which must be for `bid`; past the answers, the file's
    // under `budget`.
    FormatResult<SubnodeMap> read(const PstFile& file, BlockId bid, const SubnodeBudget& budget) override;

private:
    std::span<const BlockId> reads_;
    std::vector<FormatResult<SubnodeMap>>& answers_;
    std::size_t next_ = 0;
};

// On a worker, before work that walks the subnode trees under `bid_sub`
// (none when 0): their maps read ahead into `prefetched`, and the structure
// proven over them (depth, entries), which bounds the walk before the maps
// are trusted with it. False when the proof could not be made or failed:
// the work is then left to the calling thread.
[[nodiscard]] bool read_trees_ahead(const PstFile& file, BlockId bid_sub, SubnodePrefetch& prefetched);

// The calling thread's part of work done on a worker: the file is asked for
// every tree the work read (`reads`, over the maps the worker read ahead), in
// order. When every answer is a map the worker's result stands (`ahead()`);
// when the file refuses one, `here()` does the work again on this thread with
// the answers so far handed back in order, so that its result is the one
// this thread alone gives. The file is asked under `budget`, which `here()`
// must read under too.
template <class Here, class Ahead>
auto replay_tree_reads(const PstFile& file, const SubnodeBudget& budget, std::span<const BlockId> reads,
                       SubnodePrefetch& prefetched, Here&& here, Ahead&& ahead) -> decltype(here()) {
    std::vector<FormatResult<SubnodeMap>> answers;
    answers.reserve(reads.size());
    for (const BlockId bid : reads) {
        answers.push_back(read_subnode_tree(file, bid, budget, &prefetched));
        if (!answers.back()) {
            AnsweredTrees answered(reads, answers);
            const ScopedSubnodeTreeReader scope(answered);
            return here();
        }
    }
    return ahead();
}

// The same under the file's own budget.
template <class Here, class Ahead>
auto replay_tree_reads(const PstFile& file, std::span<const BlockId> reads, SubnodePrefetch& prefetched, Here&& here,
                       Ahead&& ahead) -> decltype(here()) {
    return replay_tree_reads(file, SubnodeBudget(file), reads, prefetched, std::forward<Here>(here),
                             std::forward<Ahead>(ahead));
}

}  // namespace kelvane
