#pragma once
// The heaps of one node laid out again for the 4 KiB-page (version 36)
// layout, whose heap IDs are wide: block index in bits 19-31 and item index
// in bits 5-18, where the 512-byte-page layout has bits 16-31 and 5-15
// ([MS-PST] 2.3.1.1). Every HID a heap holds is re-encoded in place (items
// keep their sizes): the heap header's user root, BTH headers and index
// records, the values of a property context, a table context's row index,
// row matrix and every HNID cell of its rows. A row matrix kept in a subnode
// is cut again into blocks of the wider layout (as many whole rows as fit in
// 65,512 bytes, every block but the last filled up). The node's other bytes
// are left as they are. Needs nothing of the test framework.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "kelvane/pst-format/catalog/geometry.hpp"
#include "kelvane/pst-format/catalog/property_types.hpp"
#include "kelvane/pst-format/catalog/nids.hpp"

namespace kelvane::testing {

// One node's content: its data blocks and its subnodes, each with its own.
struct NodeContent {
    std::vector<std::vector<uint8_t>> blocks;
    struct Subnode;
    std::vector<Subnode> subnodes;
};
struct NodeContent::Subnode {
    NodeId nid = 0;
    NodeContent content;
};

namespace detail {

inline uint16_t heap_u16(std::span<const uint8_t> b, size_t at) {
    if (at + 2 > b.size()) throw std::runtime_error("heap field outside its block");
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
inline uint32_t heap_u32(std::span<const uint8_t> b, size_t at) {
    if (at + 4 > b.size()) throw std::runtime_error("heap field outside its block");
    return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 3]} << 24);
}
inline void heap_put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr uint8_t kHeapSignature = 0xEC;
constexpr uint8_t kClientBth = 0xB5;
constexpr uint8_t kClientPc = 0xBC;
constexpr uint8_t kClientTc = 0x7C;

// A heap's blocks with their page maps read, narrow HIDs in.
class NarrowHeap {
public:
    explicit NarrowHeap(std::vector<std::vector<uint8_t>>& blocks) : blocks_(blocks) {
        for (const std::vector<uint8_t>& block : blocks_) {
            const uint16_t map = heap_u16(block, 0);
            const uint16_t count = heap_u16(block, map);
            std::vector<uint16_t> offsets;
            for (uint32_t i = 0; i <= count; ++i) offsets.push_back(heap_u16(block, map + 4 + 2 * i));
            items_.push_back(std::move(offsets));
        }
    }

    struct Item {
        size_t block = 0;
        size_t offset = 0;
        size_t size = 0;
    };
    // The item a narrow HID names; nothing for 0 or an HNID naming a subnode.
    std::optional<Item> item(uint32_t hid) const {
        if (hid == 0 || (hid & 0x1F) != 0) return std::nullopt;
        const size_t block = hid >> 16;
        const size_t index = (hid >> 5) & 0x7FF;
        if (block >= items_.size() || index == 0 || index >= items_[block].size()) {
            throw std::runtime_error("heap ID names no item");
        }
        return Item{block, items_[block][index - 1], size_t{items_[block][index]} - items_[block][index - 1]};
    }
    static uint32_t widened(uint32_t hid) {
        if (hid == 0 || (hid & 0x1F) != 0) return hid;
        return ((hid >> 16) << 19) | (((hid >> 5) & 0x7FF) << 5);
    }
    // Re-encodes the HID (or leaves the HNID) at `at` of block `block`; the
    // narrow value it held.
    uint32_t widen_at(size_t block, size_t at) {
        const uint32_t narrow = heap_u32(blocks_[block], at);
        heap_put_u32(blocks_[block], at, widened(narrow));
        return narrow;
    }
    std::vector<uint8_t>& block(size_t index) { return blocks_[index]; }

private:
    std::vector<std::vector<uint8_t>>& blocks_;
    std::vector<std::vector<uint16_t>> items_;
};

// Re-encodes a BTH whose header `header_hid` names (narrow), calling
// `leaf(block, offset)` for every leaf record.
template <class Leaf>
void widen_bth(NarrowHeap& heap, uint32_t header_hid, const Leaf& leaf, uint8_t& key_size) {
    const auto header = heap.item(header_hid);
    if (!header) return;
    const std::vector<uint8_t>& hb = heap.block(header->block);
    if (hb.at(header->offset) != kClientBth) throw std::runtime_error("not a BTH header");
    key_size = hb.at(header->offset + 1);
    const uint8_t entry_size = hb.at(header->offset + 2);
    const uint8_t levels = hb.at(header->offset + 3);
    const uint32_t root = heap.widen_at(header->block, header->offset + 4);
    struct Level {
        uint32_t hid;
        uint8_t level;
    };
    std::vector<Level> pending{{root, levels}};
    while (!pending.empty()) {
        const Level at = pending.back();
        pending.pop_back();
        const auto records = heap.item(at.hid);
        if (!records) continue;
        const size_t record_size = at.level > 0 ? size_t{key_size} + 4 : size_t{key_size} + entry_size;
        for (size_t r = 0; r + record_size <= records->size; r += record_size) {
            const size_t offset = records->offset + r;
            if (at.level > 0) {
                pending.push_back({heap.widen_at(records->block, offset + key_size), static_cast<uint8_t>(at.level - 1)});
            } else {
                leaf(records->block, offset);
            }
        }
    }
}

// The rows of a row matrix: every block holds as many whole rows as fit.
inline std::vector<uint8_t> matrix_rows(const std::vector<std::vector<uint8_t>>& blocks, size_t row_size) {
    std::vector<uint8_t> rows;
    for (const std::vector<uint8_t>& block : blocks) {
        for (size_t at = 0; at + row_size <= block.size(); at += row_size) {
            rows.insert(rows.end(), block.begin() + static_cast<std::ptrdiff_t>(at),
                        block.begin() + static_cast<std::ptrdiff_t>(at + row_size));
        }
    }
    return rows;
}

inline std::vector<std::vector<uint8_t>> wide_matrix_blocks(const std::vector<uint8_t>& rows, size_t row_size) {
    const size_t per_block = kGeometryV36.max_block_data / row_size;
    std::vector<std::vector<uint8_t>> blocks;
    for (size_t at = 0; at < rows.size(); at += per_block * row_size) {
        const size_t end = std::min(rows.size(), at + per_block * row_size);
        std::vector<uint8_t> block(rows.begin() + static_cast<std::ptrdiff_t>(at),
                                   rows.begin() + static_cast<std::ptrdiff_t>(end));
        if (end < rows.size()) block.resize(kGeometryV36.max_block_data, 0);
        blocks.push_back(std::move(block));
    }
    return blocks;
}

inline void widen_heap(NodeContent& node) {
    if (node.blocks.empty() || node.blocks[0].size() < 12 || node.blocks[0][2] != kHeapSignature) return;
    const uint8_t client = node.blocks[0][3];
    if (client != kClientBth && client != kClientPc && client != kClientTc) return;
    NarrowHeap heap(node.blocks);
    const uint32_t user_root = heap.widen_at(0, 4);
    uint8_t key_size = 0;
    if (client == kClientBth) {
        widen_bth(heap, user_root, [](size_t, size_t) {}, key_size);
        return;
    }
    if (client == kClientPc) {
        // Records: property ID (2), type (2), value or HNID (4).
        widen_bth(heap, user_root, [&heap](size_t block, size_t offset) {
            const uint16_t type = heap_u16(heap.block(block), offset + 2);
            if (!is_inline_property_type(type)) heap.widen_at(block, offset + 4);
        }, key_size);
        return;
    }
    // TCINFO: type, column count, the four row offsets, row index, rows,
    // deprecated index, then the column descriptions.
    const auto info = heap.item(user_root);
    if (!info) return;
    const size_t at = info->offset;
    std::vector<uint8_t>& ib = heap.block(info->block);
    const uint8_t columns = ib.at(at + 1);
    const size_t ceb_offset = heap_u16(ib, at + 2 + 2 * 2);
    const size_t row_size = heap_u16(ib, at + 2 + 3 * 2);
    struct Column {
        uint16_t type;
        uint16_t data_offset;
        uint8_t bit;
    };
    std::vector<Column> hnid_columns;
    for (size_t c = 0; c < columns; ++c) {
        const size_t d = at + 22 + 8 * c;
        const auto type = static_cast<uint16_t>(heap_u32(ib, d) & 0xFFFF);
        if (!is_fixed_width_type(type)) hnid_columns.push_back({type, heap_u16(ib, d + 4), ib.at(d + 7)});
    }
    const uint32_t row_index = heap.widen_at(info->block, at + 10);
    const uint32_t rows_hnid = heap.widen_at(info->block, at + 14);
    heap.widen_at(info->block, at + 18);
    widen_bth(heap, row_index, [](size_t, size_t) {}, key_size);
    if (row_size == 0 || rows_hnid == 0) return;
    const auto widen_cells = [&](uint8_t* row) {
        for (const Column& c : hnid_columns) {
            if ((row[ceb_offset + c.bit / 8] & (0x80u >> (c.bit % 8))) == 0) continue;
            std::vector<uint8_t> cell(row + c.data_offset, row + c.data_offset + 4);
            heap_put_u32(cell, 0, NarrowHeap::widened(heap_u32(cell, 0)));
            std::copy(cell.begin(), cell.end(), row + c.data_offset);
        }
    };
    if (const auto matrix = heap.item(rows_hnid)) {
        std::vector<uint8_t>& mb = heap.block(matrix->block);
        for (size_t r = 0; r + row_size <= matrix->size; r += row_size) widen_cells(mb.data() + matrix->offset + r);
        return;
    }
    for (NodeContent::Subnode& sub : node.subnodes) {
        if (sub.nid != rows_hnid) continue;
        std::vector<uint8_t> rows = matrix_rows(sub.content.blocks, row_size);
        for (size_t r = 0; r + row_size <= rows.size(); r += row_size) widen_cells(rows.data() + r);
        sub.content.blocks = wide_matrix_blocks(rows, row_size);
        return;
    }
}

}  // namespace detail

// Widens every heap of `node` and of its subnodes, at every depth. Subnodes
// of the LTP type (0x1F) hold values or row matrices, not heaps.
inline void widen_heap_ids(NodeContent& node) {
    detail::widen_heap(node);
    for (NodeContent::Subnode& sub : node.subnodes) {
        if ((sub.nid & 0x1F) != 0x1F) widen_heap_ids(sub.content);
    }
}

}  // namespace kelvane::testing
