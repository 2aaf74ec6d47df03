#pragma once
// Runs of nodes read ahead in one read: the file span of a node's own blocks,
// and the runs of consecutive nodes of a list whose spans touch, so that a
// thread that copies a run of nodes reads their blocks in one read of at
// most kNodeRunReadBytes, and nothing past the run's last node (the nodes
// beyond it may be another thread's, which reads them itself).
#include <cstddef>
#include <cstdint>
#include <optional>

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
// kNodeRunReadBytes in all; at least node `at`. `span_of(i)` gives the span
// of node i of the list (node_blocks_span), or none for a node that cannot
// join a run: the run ends before it.
template <class SpanOf>
[[nodiscard]] NodeRun node_run(size_t at, size_t limit, SpanOf&& span_of) {
    NodeRun run{at, at + 1, span_of(at)};
    if (!run.span) return run;
    for (; run.end < limit; ++run.end) {
        const std::optional<FileSpan> next = span_of(run.end);
        if (!next || next->first < run.span->first || next->first > run.span->end) break;
        const uint64_t end = next->end > run.span->end ? next->end : run.span->end;
        if (end - run.span->first > kNodeRunReadBytes) break;
        run.span->end = end;
    }
    return run;
}

// The run's bytes read ahead into one of the calling thread's windows
// (PstSource::read_ahead_at); nothing for a run without a span.
void read_node_run(const PstFile& file, const NodeRun& run);

}  // namespace kelvane
