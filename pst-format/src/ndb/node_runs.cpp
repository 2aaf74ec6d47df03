/*
 * Finds one file range covering a node's data block and, when near enough, its subnode block, then
 * passes it to the byte source as a single read ahead.
 */
#include "kelvane/pst-format/ndb/node_runs.hpp"

#include <algorithm>

#include "kelvane/pst-format/ndb/block.hpp"

namespace kelvane {

std::optional<FileSpan> node_blocks_span(const PstFile& file, const NodeEntry& entry) {
    const BlockEntry* data = find_block(file, entry.bid_data);
    if (!data) return std::nullopt;
    const FormatGeometry& g = file.geometry();
    FileSpan span{data->ib, data->ib + block_slot_size(data->cb, g)};
    if (const BlockEntry* sub = entry.bid_sub != 0 ? find_block(file, entry.bid_sub) : nullptr) {
        const FileSpan both{std::min(span.first, sub->ib), std::max(span.end, sub->ib + block_slot_size(sub->cb, g))};
        // The joined span also counts whatever lies between the two blocks, so a distant subnode
        // block is left out and the data block's span stands alone.
        if (both.end - both.first <= kNodeReadAheadBytes) span = both;
    }
    return span;
}

std::optional<FileSpan> node_blocks_span(const PstFile& file, NodeId nid) {
    const NodeEntry* entry = find_node(file, nid);
    return entry ? node_blocks_span(file, *entry) : std::nullopt;
}

void read_node_run(const PstFile& file, const NodeRun& run) {
    if (run.span) file.byte_source.read_ahead_at(run.span->first, run.span->end - run.span->first);
}

}  // namespace kelvane
