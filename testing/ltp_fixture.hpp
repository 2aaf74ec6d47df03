#pragma once
// A small test-side builder of heap-on-node bytes: heap blocks with their
// page maps, BTHs, property contexts and table contexts, laid out plainly so
// that tests can also patch single bytes. It writes what the format allows,
// not what a particular writer does.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "byte_patch.hpp"
#include "kelvane/pst-format/le.hpp"

namespace kelvane::testing {

// Where item `item` (from 1) of a finished heap block starts.
inline size_t test_item_offset(const std::vector<uint8_t>& block, size_t item) {
    const size_t ib_hnpm = read_u16_le(block, 0);
    const size_t at = ib_hnpm + 4 + 2 * (item - 1);
    return read_u16_le(block, at);
}
inline std::vector<uint8_t> le32(uint32_t v) { return u32_le_bytes(v); }

inline size_t test_heap_header_size(size_t index) {
    if (index == 0) return 12;
    if (index >= 8 && index % 128 == 8) return 66;
    return 2;
}

// Items go into the current block while they fit (items plus the page map
// within `block_size` bytes and at most `max_items` items), else into a new
// block. HIDs follow the narrow or the wide layout.
class TestHeapBuilder {
public:
    explicit TestHeapBuilder(bool wide = false, size_t block_size = 8176, size_t max_items = 2047)
        : wide_(wide), block_size_(block_size), max_items_(max_items) {
        blocks_.emplace_back();
    }

    uint32_t hid(size_t block, size_t item) const {
        return wide_ ? static_cast<uint32_t>((block << 19) | (item << 5))
                     : static_cast<uint32_t>((block << 16) | (item << 5));
    }

    uint32_t add(std::span<const uint8_t> bytes) {
        Block* b = &blocks_.back();
        const size_t index = blocks_.size() - 1;
        auto fits = [&](const Block& blk, size_t idx) {
            size_t used = test_heap_header_size(idx) + blk.data.size() + bytes.size();
            used += used % 2;
            return blk.items.size() < max_items_ && used + 4 + 2 * (blk.items.size() + 2) <= block_size_;
        };
        if (!fits(*b, index)) {
            new_block();
            b = &blocks_.back();
        }
        b->items.push_back(b->data.size());
        b->data.insert(b->data.end(), bytes.begin(), bytes.end());
        return hid(blocks_.size() - 1, b->items.size());
    }
    uint32_t add(const std::vector<uint8_t>& bytes) { return add(std::span<const uint8_t>(bytes)); }

    // Overwrites an item already added with bytes of the same length.
    void overwrite(uint32_t hid, std::span<const uint8_t> bytes) {
        const size_t block = wide_ ? hid >> 19 : hid >> 16;
        const size_t item = wide_ ? (hid >> 5) & 0x3FFF : (hid >> 5) & 0x7FF;
        Block& b = blocks_.at(block);
        std::copy(bytes.begin(), bytes.end(), b.data.begin() + b.items.at(item - 1));
    }

    void new_block() { blocks_.emplace_back(); }
    size_t block_count() const { return blocks_.size(); }

    std::vector<std::vector<uint8_t>> finish(uint8_t client_signature, uint32_t user_root) const {
        std::vector<std::vector<uint8_t>> out;
        for (size_t i = 0; i < blocks_.size(); ++i) {
            const Block& blk = blocks_[i];
            const size_t h = test_heap_header_size(i);
            std::vector<uint8_t> b(h, 0);
            b.insert(b.end(), blk.data.begin(), blk.data.end());
            if (b.size() % 2) b.push_back(0);
            const size_t ib_hnpm = b.size();
            put_u16(b, 0, static_cast<uint16_t>(ib_hnpm));
            if (i == 0) {
                b[2] = 0xEC;
                b[3] = client_signature;
                put_u32(b, 4, user_root);
            }
            append_u16_le(b, static_cast<uint16_t>(blk.items.size()));
            append_u16_le(b, 0);
            for (size_t off : blk.items) append_u16_le(b, static_cast<uint16_t>(h + off));
            append_u16_le(b, static_cast<uint16_t>(h + blk.data.size()));
            out.push_back(std::move(b));
        }
        return out;
    }

private:
    struct Block {
        std::vector<uint8_t> data;
        std::vector<size_t> items;
    };
    bool wide_;
    size_t block_size_;
    size_t max_items_;
    std::vector<Block> blocks_;
};

// A BTH over sorted (key + entry) records, `per_node` records in each node;
// returns the HID of its header.
inline uint32_t add_test_bth(TestHeapBuilder& heap, uint8_t key_size, uint8_t entry_size,
                             const std::vector<std::vector<uint8_t>>& records, size_t per_node = 0) {
    const size_t leaf_size = key_size + entry_size;
    if (per_node == 0) per_node = std::max<size_t>(1, 3580 / leaf_size);
    std::vector<uint8_t> header = {0xB5, key_size, entry_size, 0, 0, 0, 0, 0};
    if (records.empty()) return heap.add(header);
    struct Node {
        std::vector<uint8_t> first_key;
        uint32_t hid;
    };
    std::vector<Node> level;
    for (size_t i = 0; i < records.size(); i += per_node) {
        std::vector<uint8_t> item;
        for (size_t j = i; j < std::min(records.size(), i + per_node); ++j)
            item.insert(item.end(), records[j].begin(), records[j].end());
        level.push_back({std::vector<uint8_t>(records[i].begin(), records[i].begin() + key_size), heap.add(item)});
    }
    uint8_t levels = 0;
    const size_t index_per_node = per_node;
    while (level.size() > 1) {
        std::vector<Node> up;
        for (size_t i = 0; i < level.size(); i += index_per_node) {
            std::vector<uint8_t> item;
            for (size_t j = i; j < std::min(level.size(), i + index_per_node); ++j) {
                item.insert(item.end(), level[j].first_key.begin(), level[j].first_key.end());
                append_u32_le(item, level[j].hid);
            }
            up.push_back({level[i].first_key, heap.add(item)});
        }
        level = std::move(up);
        ++levels;
    }
    header[3] = levels;
    put_u32(header, 4, level[0].hid);
    return heap.add(header);
}

// A property of a test property context: its value field (inline value or
// HNID) as stored.
struct TestProperty {
    uint16_t id;
    uint16_t type;
    uint32_t value;
};

inline std::vector<std::vector<uint8_t>> pc_records(std::vector<TestProperty> props) {
    std::sort(props.begin(), props.end(), [](auto& a, auto& b) { return a.id < b.id; });
    std::vector<std::vector<uint8_t>> records;
    for (const auto& p : props) {
        std::vector<uint8_t> r;
        append_u16_le(r, p.id);
        append_u16_le(r, p.type);
        append_u32_le(r, p.value);
        records.push_back(std::move(r));
    }
    return records;
}

// Finishes `heap` as a property context with these properties.
inline std::vector<std::vector<uint8_t>> build_test_pc(TestHeapBuilder& heap, std::vector<TestProperty> props,
                                                       size_t per_node = 0) {
    const uint32_t root = add_test_bth(heap, 2, 6, pc_records(std::move(props)), per_node);
    return heap.finish(0xBC, root);
}

// Row layout of a test table: columns with their offsets and bits, the four
// TCI offsets.
struct TestTableLayout {
    struct Column {
        uint32_t tag;
        uint16_t ib;
        uint8_t cb;
        uint8_t bit;
    };
    std::vector<Column> columns;  // ascending tag
    uint16_t tci[4] = {4, 4, 4, 4};
    size_t row_size() const { return tci[3]; }
    size_t column_of(uint32_t tag) const {
        for (size_t i = 0; i < columns.size(); ++i)
            if (columns[i].tag == tag) return i;
        throw std::logic_error("no such test column");
    }
};

inline uint8_t test_type_width(uint16_t t) {
    if (t == 0x0002) return 2;
    if (t == 0x0005 || t == 0x0006 || t == 0x0007 || t == 0x0014 || t == 0x0040) return 8;
    if (t == 0x000B) return 1;
    return 4;
}

// Lays the tags out: the row ID at 0 (bit 0), the row version at 4 (bit 1),
// the other 8- and 4-byte cells in tag order from offset 8, then the 2-byte
// and the 1-byte cells, then the cell existence block.
inline TestTableLayout make_test_layout(std::vector<uint32_t> tags) {
    std::sort(tags.begin(), tags.end());
    TestTableLayout l;
    size_t off = 8;
    std::map<uint32_t, uint16_t> ib;
    for (uint32_t t : tags) {
        if (t == 0x67F20003) ib[t] = 0;
        else if (t == 0x67F30003) ib[t] = 4;
    }
    for (uint32_t t : tags)
        if (!ib.count(t) && test_type_width(t & 0xFFFF) >= 4) { ib[t] = static_cast<uint16_t>(off); off += test_type_width(t & 0xFFFF); }
    l.tci[0] = static_cast<uint16_t>(off);
    for (uint32_t t : tags)
        if (!ib.count(t) && test_type_width(t & 0xFFFF) == 2) { ib[t] = static_cast<uint16_t>(off); off += 2; }
    l.tci[1] = static_cast<uint16_t>(off);
    for (uint32_t t : tags)
        if (!ib.count(t) && test_type_width(t & 0xFFFF) == 1) { ib[t] = static_cast<uint16_t>(off); off += 1; }
    l.tci[2] = static_cast<uint16_t>(off);
    l.tci[3] = static_cast<uint16_t>(off + (tags.size() + 7) / 8);
    uint8_t bit = 2;
    for (uint32_t t : tags) {
        uint8_t b = t == 0x67F20003 ? 0 : t == 0x67F30003 ? 1 : bit++;
        l.columns.push_back({t, ib[t], test_type_width(t & 0xFFFF), b});
    }
    return l;
}

// One row: its ID at offset 0 and the given cells (column index -> stored
// bytes); every given cell gets its existence bit.
inline std::vector<uint8_t> make_test_row(const TestTableLayout& l, uint32_t row_id,
                                          const std::map<size_t, std::vector<uint8_t>>& cells) {
    std::vector<uint8_t> row(l.row_size(), 0);
    put_u32(row, 0, row_id);
    for (const auto& [c, bytes] : cells) {
        const auto& col = l.columns[c];
        std::copy(bytes.begin(), bytes.end(), row.begin() + col.ib);
        row[l.tci[2] + col.bit / 8] |= static_cast<uint8_t>(0x80 >> (col.bit % 8));
    }
    return row;
}

struct TestTable {
    std::vector<std::vector<uint8_t>> heap_blocks;
    // The Row Matrix blocks when it lives in subnode `matrix_nid`.
    std::vector<std::vector<uint8_t>> matrix_blocks;
    uint32_t matrix_nid = 0;
};

// Finishes `heap` as a table context. Rows are stored in the given order
// (row index = position); the row index maps each row's ID to its position,
// except for the positions listed in `unindexed`.
// With `matrix_nid` set the Row Matrix goes into that subnode, cut into
// blocks of `block_size` bytes (whole rows, non-last blocks padded).
inline TestTable build_test_tc(TestHeapBuilder& heap, const TestTableLayout& l,
                               const std::vector<std::vector<uint8_t>>& rows, uint32_t matrix_nid = 0,
                               size_t block_size = 8176, const std::vector<size_t>& unindexed = {}) {
    TestTable out;
    std::vector<std::pair<uint32_t, uint32_t>> index;
    for (size_t i = 0; i < rows.size(); ++i)
        if (std::find(unindexed.begin(), unindexed.end(), i) == unindexed.end())
            index.emplace_back(rows[i][0] | (rows[i][1] << 8) | (rows[i][2] << 16) | (static_cast<uint32_t>(rows[i][3]) << 24),
                           static_cast<uint32_t>(i));
    std::sort(index.begin(), index.end());
    std::vector<std::vector<uint8_t>> records;
    for (auto [id, pos] : index) {
        std::vector<uint8_t> r;
        append_u32_le(r, id);
        append_u32_le(r, pos);
        records.push_back(std::move(r));
    }
    // The TCINFO first (filled in at the end), so that it is the heap's
    // first item as writers lay it out.
    std::vector<uint8_t> tcinfo(22 + 8 * l.columns.size(), 0);
    const uint32_t tcinfo_hid = heap.add(tcinfo);
    const uint32_t row_index = add_test_bth(heap, 4, 4, records);
    uint32_t hnid_rows = 0;
    if (!rows.empty()) {
        if (matrix_nid != 0) {
            const size_t per_block = std::max<size_t>(1, block_size / l.row_size());
            std::vector<uint8_t> blk;
            for (size_t i = 0; i < rows.size(); ++i) {
                blk.insert(blk.end(), rows[i].begin(), rows[i].end());
                if ((i + 1) % per_block == 0 && i + 1 < rows.size()) {
                    blk.resize(block_size, 0);
                    out.matrix_blocks.push_back(std::move(blk));
                    blk.clear();
                }
            }
            out.matrix_blocks.push_back(std::move(blk));
            out.matrix_nid = matrix_nid;
            hnid_rows = matrix_nid;
        } else {
            std::vector<uint8_t> matrix;
            for (const auto& r : rows) matrix.insert(matrix.end(), r.begin(), r.end());
            hnid_rows = heap.add(matrix);
        }
    }
    tcinfo[0] = 0x7C;
    tcinfo[1] = static_cast<uint8_t>(l.columns.size());
    for (int i = 0; i < 4; ++i) put_u16(tcinfo, 2 + 2 * i, l.tci[i]);
    put_u32(tcinfo, 10, row_index);
    put_u32(tcinfo, 14, hnid_rows);
    for (size_t i = 0; i < l.columns.size(); ++i) {
        put_u32(tcinfo, 22 + 8 * i, l.columns[i].tag);
        put_u16(tcinfo, 26 + 8 * i, l.columns[i].ib);
        tcinfo[28 + 8 * i] = l.columns[i].cb;
        tcinfo[29 + 8 * i] = l.columns[i].bit;
    }
    heap.overwrite(tcinfo_hid, tcinfo);
    out.heap_blocks = heap.finish(0x7C, tcinfo_hid);
    return out;
}

}  // namespace kelvane::testing
