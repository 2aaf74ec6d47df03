#pragma once
// The full read that several benchmarks take as their floor: one message
// read whole, its property context with every value (views, no copy per
// value) and the data of every subnode at every depth (recipients,
// attachments and their data), each block read and checked.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kelvane/pst-format/ltp/node_values.hpp"
#include "kelvane/pst-format/ltp/subnode_data.hpp"
#include "kelvane/pst-format/messaging/node_access.hpp"
#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane::bench {

// The data of every subnode below `subnodes`, at every depth; `bytes` counts
// what was read.
inline FormatStatus read_subnodes_whole(const PstFile& file, const SubnodeMap& subnodes, std::vector<uint8_t>& scratch,
                                        uint64_t& bytes, uint32_t level = 1) {
    for (const SubnodeEntry& entry : subnodes) {
        if (entry.bid_data != 0) {
            KV_TRY_ASSIGN(scratch, read_subnode_data(SubnodeBinding{subnodes, file}, entry.nid));
            bytes += scratch.size();
        }
        if (entry.bid_sub != 0 && level < kSubnodeDepthLimit) {
            KV_TRY_ASSIGN(const SubnodeMap own, read_subnode_tree(file, entry.bid_sub));
            KV_TRY(read_subnodes_whole(file, own, scratch, bytes, level + 1));
        }
    }
    return {};
}

// Message `nid` read whole. Every value is looked at (one byte of each), so
// the reads cannot be optimised away.
inline FormatStatus read_message_whole(const PstFile& file, NodeId nid, std::vector<uint8_t>& scratch, uint64_t& bytes) {
    KV_TRY_ASSIGN(auto node, open_node_property_context(file, nid, node_label::kMessage));
    NodeValueContext values(node.heap, bind_subnode_reader(node.subnodes, file), file.limits);
    auto visited = visit_property_values(values, node.properties, scratch,
                                         [&](const PropertyEntry&, std::span<const uint8_t> value) {
                                             bytes += value.size();
                                             if (!value.empty()) bytes += value[value.size() / 2] & 1;
                                         });
    if (!visited) return visited;
    return read_subnodes_whole(file, node.subnodes, scratch, bytes);
}

}  // namespace kelvane::bench
