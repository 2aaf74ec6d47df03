#pragma once
// Test helpers for message trees: a node read whole (decoded when it is a
// property or table context, raw otherwise) with the subnodes its content does
// not consume, and the comparison of a source tree with its re-encoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "kelvane/pst-format/ltp/heap.hpp"
#include "kelvane/pst-format/ltp/property_context.hpp"
#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-writer/logical/logical_object.hpp"

namespace kelvane::testing {

struct NodeTree {
    bool decoded = false;
    LogicalNode node;                   // decoded
    std::vector<uint8_t> raw;           // raw: the stream, joined
    std::map<uint32_t, NodeTree> children;  // carried subnodes (raw: every subnode)
};

inline bool is_logical_heap(const PstFile& f, const std::vector<std::vector<uint8_t>>& blocks) {
    if (blocks.empty() || blocks[0].size() <= 2 || blocks[0][2] != 0xEC) return false;
    auto heap = open_heap(blocks, f.geometry());
    return heap && (heap->client_signature() == 0xBC || heap->client_signature() == 0x7C);
}

inline void read_tree_into(const PstFile& f, BlockId bid_data, BlockId bid_sub, NodeTree& out) {
    std::vector<std::vector<uint8_t>> blocks;
    if (bid_data) {
        auto b = read_data_tree_blocks(f, bid_data);
        ASSERT_TRUE(b.has_value()) << b.error().to_string();
        blocks = std::move(*b);
    }
    SubnodeMap map;
    if (bid_sub) {
        auto m = read_subnode_tree(f, bid_sub);
        ASSERT_TRUE(m.has_value()) << m.error().to_string();
        map = std::move(*m);
    }
    SubnodeMap carried = map;
    if (is_logical_heap(f, blocks)) {
        auto read = read_logical_node(f, std::move(blocks), map);
        ASSERT_TRUE(read.has_value()) << read.error().to_string();
        out.decoded = true;
        out.node = std::move(read->node);
        carried = std::move(read->remaining);
    } else {
        for (const auto& b : blocks) out.raw.insert(out.raw.end(), b.begin(), b.end());
    }
    for (const SubnodeEntry& e : carried) read_tree_into(f, e.bid_data, e.bid_sub, out.children[e.nid]);
}

inline NodeTree read_tree(const PstFile& f, BlockId bid_data, BlockId bid_sub) {
    NodeTree t;
    read_tree_into(f, bid_data, bid_sub, t);
    return t;
}

inline NodeTree read_node_tree(const PstFile& f, NodeId nid) {
    const NodeEntry* e = find_node(f, nid);
    if (!e) {
        ADD_FAILURE() << "no node " << nid;
        return {};
    }
    return read_tree(f, e->bid_data, e->bid_sub);
}

using IdMap = std::function<uint16_t(uint16_t)>;

inline const std::vector<LogicalProperty>* properties_of(const NodeTree& t) {
    return t.decoded ? t.node.properties() : nullptr;
}

// The re-encoding `out` of `src`: the same properties with named IDs mapped
// (the message size and the attachment size recomputed, creation and
// modification times added where missing), the same tables with named column
// tags mapped, the same raw streams, the same carried subnodes, at every
// depth.
inline void expect_equivalent(const NodeTree& src, const NodeTree& out, const IdMap& map, const std::string& where) {
    ASSERT_EQ(src.decoded, out.decoded) << where;
    if (!src.decoded) {
        EXPECT_EQ(src.raw, out.raw) << where;
    } else if (const auto* sp = properties_of(src)) {
        const auto* op = properties_of(out);
        ASSERT_NE(op, nullptr) << where;
        std::map<uint16_t, const LogicalProperty*> got;
        for (const auto& p : *op) got[p.prop_id] = &p;
        const bool attachment = got.contains(0x3705);
        std::set<uint16_t> seen;
        for (const auto& p : *sp) {
            const uint16_t id = p.prop_id >= 0x8000 ? map(p.prop_id) : p.prop_id;
            seen.insert(id);
            auto it = got.find(id);
            ASSERT_NE(it, got.end()) << where << " lost property " << std::hex << p.prop_id;
            if ((id == 0x0E08 && p.prop_type == kPtLong) || (attachment && id == 0x0E20)) continue;
            EXPECT_EQ(it->second->prop_type, p.prop_type) << where << std::hex << " property " << id;
            EXPECT_EQ(it->second->value, p.value) << where << std::hex << " property " << id;
        }
        for (const auto& [id, p] : got) {
            if (!seen.contains(id)) {
                EXPECT_TRUE(id == 0x0E20 || id == 0x3007 || id == 0x3008) << where << " added " << std::hex << id;
            }
        }
    } else {
        const auto& st = *src.node.table();
        const auto* ot = out.node.table();
        ASSERT_NE(ot, nullptr) << where;
        std::vector<uint32_t> columns;
        for (uint32_t tag : st.columns) {
            columns.push_back(tag >= 0x80000000u ? (uint32_t(map(uint16_t(tag >> 16))) << 16) | (tag & 0xFFFF) : tag);
        }
        // Columns are stored in tag order, so a renumbering may move them.
        std::vector<uint32_t> sorted = columns;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(ot->columns, sorted) << where;
        ASSERT_EQ(ot->rows.size(), st.rows.size()) << where;
        for (size_t r = 0; r < st.rows.size(); ++r) {
            EXPECT_EQ(ot->rows[r].row_id, st.rows[r].row_id) << where;
            for (size_t c = 0; c < columns.size(); ++c) {
                const size_t at = size_t(std::find(sorted.begin(), sorted.end(), columns[c]) - sorted.begin());
                const auto a = st.rows[r].cell(c);
                const auto b = ot->rows[r].cell(at);
                ASSERT_EQ(a.has_value(), b.has_value()) << where << " row " << r << " column " << std::hex << columns[c];
                if (a) {
                    EXPECT_TRUE(std::equal(a->begin(), a->end(), b->begin(), b->end())) << where << " row " << r;
                }
            }
        }
    }
    std::vector<uint32_t> src_nids, out_nids;
    for (const auto& [nid, c] : src.children) src_nids.push_back(nid);
    for (const auto& [nid, c] : out.children) out_nids.push_back(nid);
    ASSERT_EQ(out_nids, src_nids) << where;
    for (const auto& [nid, c] : src.children) {
        expect_equivalent(c, out.children.at(nid), map, where + "/" + std::to_string(nid));
    }
}

}  // namespace kelvane::testing
