#pragma once
// A store in the OST layout with 4 KiB pages (version 36): every node of a
// store the builder wrote, laid out again by the test image builder, each
// data block compressed where that makes it smaller and the block cut kept
// (a heap's blocks are its pages), every heap ID re-encoded in the wide form
// and row matrices in subnodes cut into the layout's larger blocks. Also the
// merge benchmark's generator: it needs nothing of the test framework.
#include <stdexcept>
#include <vector>

#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "ost_heap_ids.hpp"
#include "tree_blocks.hpp"

namespace kelvane::testing {

namespace detail {

inline NodeContent read_content(const PstFile& from, BlockId data, BlockId sub) {
    NodeContent content;
    if (data != 0) {
        auto blocks = read_data_tree_blocks(from, data);
        if (!blocks) throw std::runtime_error(blocks.error().to_string());
        content.blocks = std::move(*blocks);
    }
    if (sub != 0) {
        auto map = read_subnode_tree(from, sub);
        if (!map) throw std::runtime_error(map.error().to_string());
        for (const SubnodeEntry& e : *map)
            content.subnodes.push_back({e.nid, read_content(from, e.bid_data, e.bid_sub)});
    }
    return content;
}

inline BlockId put_stream(PstImageBuilder& b, const std::vector<std::vector<uint8_t>>& blocks) {
    if (blocks.empty()) return 0;
    std::vector<BlockId> leaves;
    uint32_t total = 0;
    for (const auto& block : blocks) {
        const std::vector<uint8_t> packed = zlib_compress(block);
        leaves.push_back(packed.size() < block.size() ? add_compressed_block(b, block) : b.add_data_block(block));
        total += static_cast<uint32_t>(block.size());
    }
    if (leaves.size() == 1) return leaves.front();
    return b.add_internal_block(xblock_bytes(1, total, leaves));
}

inline BlockId put_subnodes(PstImageBuilder& b, const std::vector<NodeContent::Subnode>& subnodes) {
    if (subnodes.empty()) return 0;
    std::vector<SubnodeEntry> entries;
    for (const NodeContent::Subnode& sub : subnodes)
        entries.push_back({sub.nid, put_stream(b, sub.content.blocks), put_subnodes(b, sub.content.subnodes)});
    return add_slblock(b, entries);
}

}  // namespace detail

// The nodes of `v23` (any byte source the reader opens) laid out anew, their
// heaps with wide heap IDs (ost_heap_ids.hpp).
inline PstImageBuilder v36_ost_builder(PstSource v23) {
    auto opened = open_pst(std::move(v23), standard_reader_limits());
    if (!opened) throw std::runtime_error(opened.error().to_string());
    PstImageBuilder b({.version = 36, .crypt = CryptMethod::none, .ost = true, .whole_amap_intervals = false});
    for (const NodeEntry& n : opened->node_map) {
        NodeContent content = detail::read_content(*opened, n.bid_data, n.bid_sub);
        widen_heap_ids(content);
        b.add_node({.nid = n.nid,
                    .nid_parent = n.nid_parent,
                    .bid_data = detail::put_stream(b, content.blocks),
                    .bid_sub = detail::put_subnodes(b, content.subnodes)});
    }
    return b;
}

inline std::vector<uint8_t> as_v36_ost(const std::vector<uint8_t>& v23) {
    return v36_ost_builder(std::span<const uint8_t>(v23)).build().bytes;
}

}  // namespace kelvane::testing
