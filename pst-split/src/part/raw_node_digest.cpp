// The raw node stream, read from a file or over a node as copied.
#include "kelvane/pst-split/raw_node_digest.hpp"

#include <array>
#include <vector>

#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/messaging/node_access.hpp"
#include "kelvane/pst-format/ndb/block.hpp"
#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"

namespace kelvane {
namespace {

void update_u64(Sha256& state, uint64_t v) {
    std::array<uint8_t, 8> bytes{};
    store_u64_le(bytes.data(), v);
    state.update(bytes);
}

void update_u32(Sha256& state, uint32_t v) {
    std::array<uint8_t, 4> bytes{};
    store_u32_le(bytes.data(), v);
    state.update(bytes);
}

// One stream's data: its length, then its bytes. Where a stream's blocks are
// cut does not change the digest.
void update_data(Sha256& state, const DataChunks& chunks) {
    uint64_t length = 0;
    for (const auto& chunk : chunks) length += chunk.size();
    update_u64(state, length);
    for (const auto& chunk : chunks) state.update(chunk);
}

// The subnodes of one level and everything below them, without recursion:
// a copied node's nesting is bounded by its reader, but its teardown and
// this walk need no stack of that depth.
void update_subnodes(Sha256& state, const std::vector<SubnodeSpec>& top) {
    struct Level {
        const std::vector<SubnodeSpec>* subnodes;
        size_t next = 0;
    };
    std::vector<Level> levels{{&top}};
    update_u64(state, top.size());
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.subnodes->size()) {
            levels.pop_back();
            continue;
        }
        const SubnodeSpec& spec = (*level.subnodes)[level.next++];
        update_u32(state, spec.nid);
        update_data(state, spec.data);
        update_u64(state, spec.children.size());
        if (!spec.children.empty()) levels.push_back(Level{&spec.children});
    }
}

}  // namespace

FormatStatus hash_raw_node(const PstFile& file, Sha256& state, BlockId bid_data, BlockId bid_sub) {
    read_node_blocks_ahead(file, bid_data, bid_sub);
    std::vector<std::vector<uint8_t>> blocks;
    if (bid_data != 0) {
        KV_TRY_ASSIGN(blocks, read_data_tree_blocks(file, bid_data));
    }
    update_data(state, blocks);
    std::vector<std::vector<uint8_t>>().swap(blocks);
    if (bid_sub == 0) {
        update_u64(state, 0);
        return {};
    }
    // Nesting is bounded: the reader proves every subnode structure at most
    // kSubnodeDepthLimit levels deep before it hands a tree out.
    KV_TRY_ASSIGN(const SubnodeMap subnodes, read_subnode_tree(file, bid_sub));
    update_u64(state, subnodes.size());
    for (const SubnodeEntry& entry : subnodes) {
        update_u32(state, entry.nid);
        KV_TRY(hash_raw_node(file, state, entry.bid_data, entry.bid_sub));
    }
    return {};
}

FormatResult<Sha256Digest> raw_message_digest(const PstFile& file, NodeId nid) {
    const NodeEntry* entry = find_node(file, nid);
    if (!entry) return std::unexpected(FormatError::node_not_found(nid, node_label::kMessage));
    // One state a thread, begun afresh for every digest: a digest a message
    // costs no context of its own.
    thread_local Sha256 state;
    state.begin();
    KV_TRY(hash_raw_node(file, state, entry->bid_data, entry->bid_sub));
    return state.end();
}

Sha256Digest raw_node_digest(const OutputNode& node) {
    thread_local Sha256 state;
    state.begin();
    update_data(state, node.data);
    update_subnodes(state, node.subnodes);
    return state.end();
}

}  // namespace kelvane
