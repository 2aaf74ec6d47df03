#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-writer/ltp/table_context_writer.hpp"

#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-writer/ltp/bth_writer.hpp"
#include "kelvane/pst-writer/ltp/heap_builder.hpp"
#include "kelvane/pst-format/catalog/property_types.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <numeric>

namespace kelvane {
namespace {

struct ColumnLayout {
    uint32_t tag = 0;
    uint16_t ib = 0;
    uint8_t cb = 0;
    uint8_t bit = 0;
    std::size_t fixed = 0;  // width of a fixed-size value, 0 for an HNID column
};

}  // namespace

[[nodiscard]] WriterResult<EncodedNode> write_table_context(std::span<const uint32_t> columns, std::span<const LogicalRow> rows,
                                              uint32_t& subnode_counter) {
    const std::size_t n = columns.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return columns[a] < columns[b]; });
    for (std::size_t i = 1; i < n; ++i)
        if (columns[order[i - 1]] == columns[order[i]])
            return std::unexpected(WriterError::invalid_input("duplicate column tag"));
    if (n > 255) return std::unexpected(WriterError::invalid_input("more than 255 columns"));

    // Row layout: row ID and row version first, then the 8- and 4-byte
    // columns interleaved by tag, the 2-byte and the 1-byte columns, the CEB.
    std::vector<ColumnLayout> layout(n);  // indexed by the caller's column index
    bool has_row_id = false;
    std::size_t cursor = 8;
    for (std::size_t c : order) {
        ColumnLayout& col = layout[c];
        col.tag = columns[c];
        const auto type = static_cast<uint16_t>(col.tag & 0xFFFF);
        col.fixed = fixed_value_width(type);
        col.cb = static_cast<uint8_t>(col.fixed != 0 ? col.fixed : 4);
        if (col.tag == kTagLtpRowId) {
            col.ib = 0;
            has_row_id = true;
        } else if (col.tag == kTagLtpRowVer) {
            col.ib = 4;
        } else if (type != 0x0002 && type != 0x000B) {
            col.ib = static_cast<uint16_t>(cursor);
            cursor += col.cb;
        }
    }
    const std::size_t tci_4b = cursor;
    std::size_t tci_2b = cursor;
    for (uint16_t wanted : {uint16_t{0x0002}, uint16_t{0x000B}}) {
        for (std::size_t c : order) {
            if ((layout[c].tag & 0xFFFF) != wanted) continue;
            layout[c].ib = static_cast<uint16_t>(cursor);
            cursor += layout[c].cb;
        }
        if (wanted == 0x0002) tci_2b = cursor;
    }
    const std::size_t tci_1b = cursor;
    const std::size_t ceb_bytes = (n + 7) / 8;
    const std::size_t row_size = tci_1b + ceb_bytes;

    // Cell existence bits: 0 and 1 for the row ID and row version columns,
    // then the lowest free position for each other column in tag order.
    std::vector<bool> taken(std::max<std::size_t>(2, n), false);
    for (std::size_t c : order) {
        if (layout[c].tag == kTagLtpRowId) layout[c].bit = 0, taken[0] = true;
        if (layout[c].tag == kTagLtpRowVer) layout[c].bit = 1, taken[1] = true;
    }
    for (std::size_t c : order) {
        if (layout[c].tag == kTagLtpRowId || layout[c].tag == kTagLtpRowVer) continue;
        auto it = std::find(taken.begin(), taken.end(), false);
        if (it == taken.end()) it = taken.insert(taken.end(), false);
        *it = true;
        layout[c].bit = static_cast<uint8_t>(it - taken.begin());
    }
    if (taken.size() > 8 * ceb_bytes)
        return std::unexpected(WriterError::invalid_input("row ID/version bits cannot be placed for this column set"));

    HeapBuilder heap;
    EncodedNode node;
    const std::vector<uint8_t> placeholder(22 + 8 * n, 0);
    KV_TRY_ASSIGN(const uint32_t tcinfo_hid, add_heap_item(heap, placeholder));

    std::vector<uint8_t> matrix(rows.size() * row_size, 0);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const LogicalRow& row = rows[r];
        if (row.cell_count() != n)
            return std::unexpected(WriterError::invalid_input(
                fmt::format("row 0x{:X} has {} cells for {} columns", row.row_id, row.cell_count(), n)));
        uint8_t* out = matrix.data() + r * row_size;
        store_u32_le(out, row.row_id);
        for (std::size_t c = 0; c < n; ++c) {
            const auto value = row.cell(c);
            if (!value) continue;
            const ColumnLayout& col = layout[c];
            if (col.fixed != 0) {
                if (value->size() != col.fixed)
                    return std::unexpected(WriterError::invalid_input(fmt::format(
                        "column 0x{:08X}: {} bytes for a {}-byte type", col.tag, value->size(), col.fixed)));
                std::memcpy(out + col.ib, value->data(), col.fixed);
            } else {
                KV_TRY_ASSIGN(const uint32_t hnid, store_variable_value(heap, *value, subnode_counter, node.subnodes));
                store_u32_le(out + col.ib, hnid);
            }
            out[tci_1b + col.bit / 8] |= static_cast<uint8_t>(0x80u >> (col.bit % 8));
        }
        if (has_row_id && load_u32_le(out) != row.row_id)
            return std::unexpected(
                WriterError::invalid_input(fmt::format("row 0x{:X}: row ID cell disagrees with row ID", row.row_id)));
    }

    // Row index: row ID -> row number, in ascending row ID order.
    std::vector<std::pair<uint32_t, uint32_t>> index(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) index[r] = {rows[r].row_id, static_cast<uint32_t>(r)};
    std::stable_sort(index.begin(), index.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < index.size(); ++i)
        if (index[i - 1].first == index[i].first)
            return std::unexpected(WriterError::invalid_input("duplicate row ID"));
    std::vector<uint8_t> records(index.size() * 8);
    for (std::size_t i = 0; i < index.size(); ++i) {
        store_u32_le(records.data() + 8 * i, index[i].first);
        store_u32_le(records.data() + 8 * i + 4, index[i].second);
    }
    KV_TRY_ASSIGN(const uint32_t row_index_hid, reserve_bth_header(heap));
    KV_TRY(write_bth(heap, row_index_hid, 4, 4, std::span<const uint8_t>(records)));

    uint32_t hnid_rows = 0;
    if (!matrix.empty() && matrix.size() <= kMaxHeapItemSize) {
        KV_TRY_ASSIGN(hnid_rows, add_heap_item(heap, matrix));
    } else if (!matrix.empty()) {
        KV_TRY_ASSIGN(hnid_rows, take_subnode_nid(subnode_counter));
        const std::size_t per_block = kHeapBlockSize / row_size;
        SubnodeSpec spec;
        spec.nid = hnid_rows;
        for (std::size_t first = 0; first < rows.size(); first += per_block) {
            const std::size_t count = std::min(per_block, rows.size() - first);
            const auto begin = matrix.begin() + static_cast<std::ptrdiff_t>(first * row_size);
            std::vector<uint8_t> block(begin, begin + static_cast<std::ptrdiff_t>(count * row_size));
            if (first + count < rows.size()) block.resize(kHeapBlockSize, 0);
            spec.data.push_back(std::move(block));
        }
        node.subnodes.push_back(std::move(spec));
    }

    std::vector<uint8_t> tcinfo(22 + 8 * n, 0);
    tcinfo[0] = 0x7C;
    tcinfo[1] = static_cast<uint8_t>(n);
    store_u16_le(&tcinfo[2], static_cast<uint16_t>(tci_4b));
    store_u16_le(&tcinfo[4], static_cast<uint16_t>(tci_2b));
    store_u16_le(&tcinfo[6], static_cast<uint16_t>(tci_1b));
    store_u16_le(&tcinfo[8], static_cast<uint16_t>(row_size));
    store_u32_le(&tcinfo[10], row_index_hid);
    store_u32_le(&tcinfo[14], hnid_rows);
    for (std::size_t i = 0; i < n; ++i) {
        const ColumnLayout& col = layout[order[i]];
        uint8_t* d = &tcinfo[22 + 8 * i];
        store_u32_le(d, col.tag);
        store_u16_le(d + 4, col.ib);
        d[6] = col.cb;
        d[7] = col.bit;
    }
    replace_heap_item(heap, tcinfo_hid, tcinfo);
    node.data = finish_heap(std::move(heap), 0x7C, tcinfo_hid);
    return node;
}

}  // namespace kelvane
