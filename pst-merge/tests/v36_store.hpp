#pragma once
// A store in the OST layout with 4 KiB pages (version 36): every node of a
// store the builder wrote, laid out again by the test image builder, each
// data block compressed where that makes it smaller and the block cut kept
// (a heap's blocks are its pages). Also the merge benchmark's generator: it
// needs nothing of the test framework.
#include <stdexcept>
#include <vector>

#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "tree_blocks.hpp"

namespace kelvane::testing {

namespace detail {

inline BlockId copy_stream(PstImageBuilder& b, const PstFile& from, BlockId bid) {
    if (bid == 0) return 0;
    auto blocks = read_data_tree_blocks(from, bid);
    if (!blocks) throw std::runtime_error(blocks.error().to_string());
    std::vector<BlockId> leaves;
    uint32_t total = 0;
    for (const auto& block : *blocks) {
        const std::vector<uint8_t> packed = zlib_compress(block);
        leaves.push_back(packed.size() < block.size() ? add_compressed_block(b, block) : b.add_data_block(block));
        total += static_cast<uint32_t>(block.size());
    }
    if (leaves.size() == 1) return leaves.front();
    return b.add_internal_block(xblock_bytes(1, total, leaves));
}

inline BlockId copy_subnodes(PstImageBuilder& b, const PstFile& from, BlockId bid) {
    if (bid == 0) return 0;
    auto map = read_subnode_tree(from, bid);
    if (!map) throw std::runtime_error(map.error().to_string());
    std::vector<SubnodeEntry> entries;
    for (const SubnodeEntry& e : *map)
        entries.push_back({e.nid, copy_stream(b, from, e.bid_data), copy_subnodes(b, from, e.bid_sub)});
    return add_slblock(b, entries);
}

}  // namespace detail

// The nodes of `v23` (any byte source the reader opens) laid out anew.
inline PstImageBuilder v36_ost_builder(PstSource v23) {
    auto opened = open_pst(std::move(v23), standard_reader_limits());
    if (!opened) throw std::runtime_error(opened.error().to_string());
    PstImageBuilder b({.version = 36, .crypt = CryptMethod::none, .ost = true, .whole_amap_intervals = false});
    for (const NodeEntry& n : opened->node_map) {
        b.add_node({.nid = n.nid,
                    .nid_parent = n.nid_parent,
                    .bid_data = detail::copy_stream(b, *opened, n.bid_data),
                    .bid_sub = detail::copy_subnodes(b, *opened, n.bid_sub)});
    }
    return b;
}

inline std::vector<uint8_t> as_v36_ost(const std::vector<uint8_t>& v23) {
    return v36_ost_builder(std::span<const uint8_t>(v23)).build().bytes;
}

}  // namespace kelvane::testing
