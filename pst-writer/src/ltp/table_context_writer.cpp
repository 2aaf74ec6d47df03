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

struct TableContextWriter::ColumnLayout {
    uint32_t tag = 0;
    uint16_t ib = 0;
    uint8_t cb = 0;
    uint8_t bit = 0;
    std::size_t fixed = 0;  // width of a fixed-size value, 0 for an HNID column
};

TableContextWriter::TableContextWriter() = default;
TableContextWriter::TableContextWriter(TableContextWriter&&) noexcept = default;
TableContextWriter& TableContextWriter::operator=(TableContextWriter&&) noexcept = default;
TableContextWriter::~TableContextWriter() = default;

WriterResult<TableContextWriter> TableContextWriter::start(std::span<const uint32_t> columns, uint32_t subnode_counter) {
    const std::size_t n = columns.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return columns[a] < columns[b]; });
    for (std::size_t i = 1; i < n; ++i)
        if (columns[order[i - 1]] == columns[order[i]])
            return std::unexpected(WriterError::invalid_input("duplicate column tag"));
    if (n > 255) return std::unexpected(WriterError::invalid_input("more than 255 columns"));

    TableContextWriter w;
    w.counter_ = subnode_counter;
    // Row layout: row ID and row version first, then the 8- and 4-byte
    // columns interleaved by tag, the 2-byte and the 1-byte columns, the CEB.
    std::vector<ColumnLayout>& layout = w.layout_;  // indexed by the caller's column index
    layout.resize(n);
    std::size_t cursor = 8;
    for (std::size_t c : order) {
        ColumnLayout& col = layout[c];
        col.tag = columns[c];
        const auto type = static_cast<uint16_t>(col.tag & 0xFFFF);
        col.fixed = fixed_value_width(type);
        col.cb = static_cast<uint8_t>(col.fixed != 0 ? col.fixed : 4);
        if (col.tag == kTagLtpRowId) {
            col.ib = 0;
            w.has_row_id_ = true;
        } else if (col.tag == kTagLtpRowVer) {
            col.ib = 4;
        } else if (type != 0x0002 && type != 0x000B) {
            col.ib = static_cast<uint16_t>(cursor);
            cursor += col.cb;
        }
    }
    w.tci_4b_ = cursor;
    w.tci_2b_ = cursor;
    for (uint16_t wanted : {uint16_t{0x0002}, uint16_t{0x000B}}) {
        for (std::size_t c : order) {
            if ((layout[c].tag & 0xFFFF) != wanted) continue;
            layout[c].ib = static_cast<uint16_t>(cursor);
            cursor += layout[c].cb;
        }
        if (wanted == 0x0002) w.tci_2b_ = cursor;
    }
    w.tci_1b_ = cursor;
    const std::size_t ceb_bytes = (n + 7) / 8;
    w.row_size_ = w.tci_1b_ + ceb_bytes;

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

    w.order_ = std::move(order);
    w.rows_per_block_ = kHeapBlockSize / w.row_size_;
    const std::vector<uint8_t> placeholder(22 + 8 * n, 0);
    KV_TRY_ASSIGN(w.tcinfo_hid_, add_heap_item(w.heap_, placeholder));
    return w;
}

void TableContextWriter::spill_closed_blocks(ChunkSpill* spill) {
    spill_ = spill;
    heap_.spill_closed_blocks(spill);
}

std::size_t TableContextWriter::held_bytes() const {
    std::size_t bytes = heap_.held_bytes() + index_.capacity() * sizeof(index_[0]);
    for (const auto& block : matrix_) bytes += block.capacity();
    return bytes;
}

WriterStatus TableContextWriter::add_row(const LogicalRow& row) {
    const std::size_t n = layout_.size();
    if (row.cell_count() != n)
        return std::unexpected(WriterError::invalid_input(
            fmt::format("row 0x{:X} has {} cells for {} columns", row.row_id, row.cell_count(), n)));
    // The matrix is kept as the blocks it is written in: whole rows each.
    if (rows_ % rows_per_block_ == 0) {
        // The block before is full, and not the last: it is written as is.
        if (spill_ && !matrix_.empty()) {
            std::vector<uint8_t>& full = matrix_.back();
            full.resize(kHeapBlockSize, 0);
            if (const std::optional<uint64_t> at = spill_->put(full)) {
                spilled_matrix_.emplace_back(static_cast<uint32_t>(matrix_.size() - 1), *at);
                std::vector<uint8_t>().swap(full);
            }
        }
        matrix_.emplace_back();
        matrix_.back().reserve(std::min(rows_per_block_, std::size_t{64}) * row_size_);
    }
    std::vector<uint8_t>& block = matrix_.back();
    const std::size_t at = block.size();
    block.resize(at + row_size_, 0);
    uint8_t* out = block.data() + at;
    store_u32_le(out, row.row_id);
    for (std::size_t c = 0; c < n; ++c) {
        const auto value = row.cell(c);
        if (!value) continue;
        const ColumnLayout& col = layout_[c];
        if (col.fixed != 0) {
            if (value->size() != col.fixed)
                return std::unexpected(WriterError::invalid_input(fmt::format(
                    "column 0x{:08X}: {} bytes for a {}-byte type", col.tag, value->size(), col.fixed)));
            std::memcpy(out + col.ib, value->data(), col.fixed);
        } else {
            KV_TRY_ASSIGN(const uint32_t hnid, store_variable_value(heap_, *value, counter_, node_.subnodes));
            store_u32_le(out + col.ib, hnid);
        }
        out[tci_1b_ + col.bit / 8] |= static_cast<uint8_t>(0x80u >> (col.bit % 8));
    }
    if (has_row_id_ && load_u32_le(out) != row.row_id)
        return std::unexpected(
            WriterError::invalid_input(fmt::format("row 0x{:X}: row ID cell disagrees with row ID", row.row_id)));
    index_.emplace_back(row.row_id, static_cast<uint32_t>(rows_));
    ++rows_;
    return {};
}

WriterResult<EncodedNode> TableContextWriter::finish() && {
    const std::size_t n = layout_.size();
    // The row index's header is replaced once its items are in: from here
    // on the heap's blocks stay in memory.
    heap_.spill_closed_blocks(nullptr);
    // Row index: row ID -> row number, in ascending row ID order.
    std::stable_sort(index_.begin(), index_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < index_.size(); ++i)
        if (index_[i - 1].first == index_[i].first)
            return std::unexpected(WriterError::invalid_input("duplicate row ID"));
    std::vector<uint8_t> records(index_.size() * 8);
    for (std::size_t i = 0; i < index_.size(); ++i) {
        store_u32_le(records.data() + 8 * i, index_[i].first);
        store_u32_le(records.data() + 8 * i + 4, index_[i].second);
    }
    index_ = {};
    KV_TRY_ASSIGN(const uint32_t row_index_hid, reserve_bth_header(heap_));
    KV_TRY(write_bth(heap_, row_index_hid, 4, 4, std::span<const uint8_t>(records)));
    records = {};

    // Up to 3580 bytes the matrix (then within its first block) is a heap
    // item, else a subnode of its blocks, each but the last filled to 8176.
    uint32_t hnid_rows = 0;
    const std::size_t matrix_bytes = rows_ * row_size_;
    if (matrix_bytes != 0 && matrix_bytes <= kMaxHeapItemSize) {
        KV_TRY_ASSIGN(hnid_rows, add_heap_item(heap_, matrix_.front()));
    } else if (matrix_bytes != 0) {
        KV_TRY_ASSIGN(hnid_rows, take_subnode_nid(counter_));
        SubnodeSpec spec;
        spec.nid = hnid_rows;
        spec.data.reserve(matrix_.size());
        for (std::size_t b = 0; b < matrix_.size(); ++b) {
            // A spilled block is empty here (and every other holds a row).
            if (b + 1 < matrix_.size() && !matrix_[b].empty()) matrix_[b].resize(kHeapBlockSize, 0);
            spec.data.push_back(std::move(matrix_[b]));
        }
        node_.subnodes.push_back(std::move(spec));
        for (const auto& [block, offset] : spilled_matrix_) {
            node_.spilled.push_back(SpilledChunk{hnid_rows, block, offset, static_cast<uint32_t>(kHeapBlockSize)});
        }
    }
    matrix_ = {};
    spilled_matrix_ = {};

    std::vector<uint8_t> tcinfo(22 + 8 * n, 0);
    tcinfo[0] = 0x7C;
    tcinfo[1] = static_cast<uint8_t>(n);
    store_u16_le(&tcinfo[2], static_cast<uint16_t>(tci_4b_));
    store_u16_le(&tcinfo[4], static_cast<uint16_t>(tci_2b_));
    store_u16_le(&tcinfo[6], static_cast<uint16_t>(tci_1b_));
    store_u16_le(&tcinfo[8], static_cast<uint16_t>(row_size_));
    store_u32_le(&tcinfo[10], row_index_hid);
    store_u32_le(&tcinfo[14], hnid_rows);
    for (std::size_t i = 0; i < n; ++i) {
        const ColumnLayout& col = layout_[order_[i]];
        uint8_t* d = &tcinfo[22 + 8 * i];
        store_u32_le(d, col.tag);
        store_u16_le(d + 4, col.ib);
        d[6] = col.cb;
        d[7] = col.bit;
    }
    replace_heap_item(heap_, tcinfo_hid_, tcinfo);
    node_.data = finish_heap(std::move(heap_), 0x7C, tcinfo_hid_, &node_.spilled);
    return std::move(node_);
}

[[nodiscard]] WriterResult<EncodedNode> write_table_context(std::span<const uint32_t> columns, std::span<const LogicalRow> rows,
                                              uint32_t& subnode_counter) {
    KV_TRY_ASSIGN(auto writer, TableContextWriter::start(columns, subnode_counter));
    // The caller's counter follows every subnode taken, also up to a failure.
    for (const LogicalRow& row : rows) {
        if (auto added = writer.add_row(row); !added) {
            subnode_counter = writer.subnode_counter();
            return std::unexpected(std::move(added).error());
        }
    }
    auto node = std::move(writer).finish();
    subnode_counter = writer.subnode_counter();
    return node;
}

}  // namespace kelvane
