#pragma once
// Runs of nodes read ahead in one read: the file span of a node's own blocks,
// and the runs of consecutive nodes of a list whose spans touch, so that a
// thread that copies a run of nodes reads their blocks in one read of at
// most kNodeRunReadBytes, and nothing past the run's last node (the nodes
// beyond it may be another thread's, which reads them itself).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kelvane/pst-format/ndb/pst_file.hpp"

namespace kelvane {

// The reads ahead of a run: at most this many bytes (the most a read ahead
// takes).
inline constexpr uint64_t kNodeRunReadBytes = uint64_t{256} << 10;

// The file bytes [first, end) of blocks read together.
struct FileSpan {
    uint64_t first = 0;
    uint64_t end = 0;
};

// The span of a node's own blocks where they lie together: its data block,
// with its subnode tree's block when the two lie within kNodeReadAheadBytes
// (as read_node_blocks_ahead takes them); none when the data block is not in
// the block map.
[[nodiscard]] std::optional<FileSpan> node_blocks_span(const PstFile& file, const NodeEntry& entry);
// The same for the node `nid`: none when it is not in the node map.
[[nodiscard]] std::optional<FileSpan> node_blocks_span(const PstFile& file, NodeId nid);

// The nodes [first, end) of a list read ahead together, and their bytes
// (none: a node read as its readers ask).
struct NodeRun {
    size_t first = 0;
    size_t end = 0;
    std::optional<FileSpan> span;
};

// The run of a list's nodes from `at`, before `limit`, whose own blocks
// follow one another in the file (each node's beginning at or before the end
// of the one before, and not before the run's beginning), at most
// `max_bytes` (kNodeRunReadBytes unless given) in all; at least node `at`.
// `span_of(i)` gives the span of node i of the list (node_blocks_span), or
// none for a node that cannot join a run: the run ends before it.
template <class SpanOf>
[[nodiscard]] NodeRun node_run(size_t at, size_t limit, SpanOf&& span_of, uint64_t max_bytes = kNodeRunReadBytes) {
    NodeRun run{at, at + 1, span_of(at)};
    if (!run.span) return run;
    for (; run.end < limit; ++run.end) {
        const std::optional<FileSpan> next = span_of(run.end);
        if (!next || next->first < run.span->first || next->first > run.span->end) break;
        const uint64_t end = next->end > run.span->end ? next->end : run.span->end;
        if (end - run.span->first > max_bytes) break;
        run.span->end = end;
    }
    return run;
}

// The run's bytes read ahead into one of the calling thread's windows
// (PstSource::read_ahead_at); nothing for a run without a span.
void read_node_run(const PstFile& file, const NodeRun& run);

// The runs of an ordered pool's claims (ordered_pool.hpp) of `items` nodes,
// `chunk` a claim: before the first node of each run of a claim, its blocks
// are read ahead in one read, and no run reaches past the claim's last node,
// whose successors another worker reads. A claim is produced in order by one
// thread, which alone touches its entry: the end of the run it read last.
class ClaimRuns {
public:
    ClaimRuns(size_t items, size_t chunk) : items_(items), chunk_(chunk), until_((items + chunk - 1) / chunk, 0) {}

    // Before item `i` is produced, on the thread that produces it: the run
    // from `i` read ahead from `file` when `i` begins one. `span_of(k)` as
    // for node_run.
    template <class SpanOf>
    void read_before(const PstFile& file, size_t i, SpanOf&& span_of) {
        const size_t claim = i / chunk_;
        if (i < until_[claim]) return;
        const size_t limit = (claim + 1) * chunk_ < items_ ? (claim + 1) * chunk_ : items_;
        const NodeRun run = node_run(i, limit, span_of);
        until_[claim] = run.end;
        read_node_run(file, run);
    }

private:
    size_t items_;
    size_t chunk_;
    std::vector<size_t> until_;
};

}  // namespace kelvane
