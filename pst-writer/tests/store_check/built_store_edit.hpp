#pragma once
// Editing a built store's nodes before they are written: a node's property
// list or table rows read back with the project's readers, changed, and
// encoded again; raw bytes of a node's content patched; nodes dropped,
// copied or given another parent. Then the file is written into memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvane/pst-format/le/utf16.hpp"
#include "kelvane/pst-format/ltp/heap.hpp"
#include "kelvane/pst-format/ltp/property_context.hpp"
#include "kelvane/pst-format/ltp/table_context.hpp"
#include "kelvane/pst-writer/ltp/logical_values.hpp"
#include "kelvane/pst-writer/ltp/property_context_writer.hpp"
#include "kelvane/pst-writer/ltp/table_context_writer.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "kelvane/pst-writer/write_pst.hpp"
#include "store_nodes.hpp"

namespace kelvane::testing {

inline std::vector<uint8_t> utf16_bytes(std::string_view text) { return encode_utf16le(text).value(); }
inline std::vector<uint8_t> u32_bytes(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

struct EditableTable {
    std::vector<uint32_t> columns;
    std::vector<LogicalRow> rows;

    size_t column(uint32_t tag) const {
        auto it = std::find(columns.begin(), columns.end(), tag);
        if (it == columns.end()) throw std::logic_error("no such column");
        return static_cast<size_t>(it - columns.begin());
    }
    // A copy of row `i` with the cell of `tag` replaced (nullopt: absent).
    LogicalRow with_cell(size_t i, uint32_t tag, std::optional<std::vector<uint8_t>> value) const {
        const LogicalRow& r = rows.at(i);
        std::vector<std::optional<std::vector<uint8_t>>> cells;
        for (size_t c = 0; c < r.cell_count(); ++c) {
            auto cell = r.cell(c);
            if (cell) cells.emplace_back(std::vector<uint8_t>(cell->begin(), cell->end()));
            else cells.emplace_back(std::nullopt);
        }
        cells[column(tag)] = std::move(value);
        return LogicalRow(r.row_id, cells);
    }
    // A copy of row `i` listing `row_id` instead (row ID cell included).
    LogicalRow with_row_id(size_t i, uint32_t row_id) const {
        LogicalRow r = with_cell(i, 0x67F20003, u32_bytes(row_id));
        r.row_id = row_id;
        return r;
    }
    size_t row_of(uint32_t row_id) const {
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i].row_id == row_id) return i;
        throw std::logic_error("no such row");
    }
};

class BuiltStore {
public:
    std::vector<OutputNode> nodes;

    explicit BuiltStore(const StorePlan& plan) {
        auto built = store_node_list(plan);
        if (!built) throw std::runtime_error("build failed: " + built.error().to_string());
        nodes = std::move(built->nodes);
    }

    bool has(uint32_t nid) const {
        return std::any_of(nodes.begin(), nodes.end(), [&](const OutputNode& n) { return n.nid == nid; });
    }
    OutputNode& node(uint32_t nid) {
        for (auto& n : nodes)
            if (n.nid == nid) return n;
        throw std::logic_error("no such node " + std::to_string(nid));
    }
    void drop(uint32_t nid) {
        std::erase_if(nodes, [&](const OutputNode& n) { return n.nid == nid; });
    }
    // A copy of node `from` under NID `to` (replacing any node `to`).
    void copy(uint32_t from, uint32_t to, std::optional<uint32_t> parent = std::nullopt) {
        OutputNode n = node(from);
        n.nid = to;
        if (parent) n.parent_nid = *parent;
        drop(to);
        nodes.push_back(std::move(n));
    }

    std::vector<LogicalProperty> properties(uint32_t nid) {
        const OutputNode& n = node(nid);
        auto heap = open_heap_standard(n.data);
        if (!heap) throw std::runtime_error(heap.error().to_string());
        auto pc = open_property_context(*heap);
        if (!pc) throw std::runtime_error(pc.error().to_string());
        std::vector<LogicalProperty> out;
        for (const PropertyEntry& e : *pc) {
            const StoredValue v = take_inline_property_value(e);
            LogicalProperty p;
            p.prop_id = e.prop_id;
            p.prop_type = e.prop_type;
            p.value = v.is_inline() ? std::vector<uint8_t>(v.bytes().begin(), v.bytes().end()) : resolve(n, *heap, v.hnid());
            out.push_back(std::move(p));
        }
        return out;
    }
    void set_properties(uint32_t nid, const std::vector<LogicalProperty>& props) {
        OutputNode& n = node(nid);
        uint32_t counter = 1025;
        auto enc = write_property_context(props, counter);
        if (!enc) throw std::runtime_error(enc.error().to_string());
        n.data = std::move(enc->data);
        n.subnodes = std::move(enc->subnodes);
    }
    // Sets (or, with no value, removes) one property of a node.
    void set_property(uint32_t nid, uint16_t id, uint16_t type, std::optional<std::vector<uint8_t>> value) {
        auto props = properties(nid);
        std::erase_if(props, [&](const LogicalProperty& p) { return p.prop_id == id; });
        if (value) props.push_back(LogicalProperty{std::move(*value), id, type});
        set_properties(nid, props);
    }

    EditableTable table(uint32_t nid) {
        const OutputNode& n = node(nid);
        auto heap = open_heap_standard(n.data);
        if (!heap) throw std::runtime_error(heap.error().to_string());
        auto tc = open_table_context(*heap, 1'000'000, [&](uint32_t snid) -> FormatResult<std::vector<std::vector<uint8_t>>> {
            for (const SubnodeSpec& s : n.subnodes)
                if (s.nid == snid) return s.data;
            return std::unexpected(FormatError::bad_value_reference(snid, "no such subnode"));
        });
        if (!tc) throw std::runtime_error(tc.error().to_string());
        EditableTable out;
        for (const TableColumn& c : tc->columns()) out.columns.push_back(c.tag);
        for (const TableRow row : *tc) {
            std::vector<std::optional<std::vector<uint8_t>>> cells;
            for (const TableColumn& c : tc->columns()) {
                auto cell = read_table_cell(*tc, row, c);
                if (!cell) cells.push_back(std::nullopt);
                else if (cell->is_inline()) cells.push_back(std::vector<uint8_t>(cell->bytes().begin(), cell->bytes().end()));
                else cells.push_back(resolve(n, *heap, cell->hnid()));
            }
            out.rows.emplace_back(row.row_id, cells);
        }
        return out;
    }
    void set_table(uint32_t nid, const EditableTable& t) {
        OutputNode& n = node(nid);
        uint32_t counter = 1025;
        auto enc = write_table_context(t.columns, t.rows, counter);
        if (!enc) throw std::runtime_error(enc.error().to_string());
        n.data = std::move(enc->data);
        n.subnodes = std::move(enc->subnodes);
    }

    // Overwrites the 4-byte cell of column `tag` in row `row_id` of a table
    // node kept in one heap block, as stored (an HNID for variable types).
    void patch_cell(uint32_t nid, uint32_t row_id, uint32_t tag, uint32_t stored) {
        OutputNode& n = node(nid);
        auto heap = open_heap_standard(n.data);
        auto tc = open_table_context(*heap, 1'000'000, nullptr);
        if (!tc || tc->row_matrix_hnid() == 0 || (tc->row_matrix_hnid() & 0x1F) != 0)
            throw std::logic_error("patch_cell needs a row matrix in the heap");
        const auto matrix = resolve_heap_id(*heap, tc->row_matrix_hnid()).value();
        const size_t block = tc->row_matrix_hnid() >> 16;
        const size_t matrix_offset = static_cast<size_t>(matrix.data() - heap->data_blocks()[block].data());
        for (const TableRow row : *tc) {
            if (row.row_id != row_id) continue;
            for (const TableColumn& c : tc->columns()) {
                if (c.tag != tag) continue;
                const size_t at = matrix_offset + row.row_index * tc->row_size() + c.ib_data;
                for (int i = 0; i < 4; ++i) n.data[block][at + i] = static_cast<uint8_t>(stored >> (8 * i));
                return;
            }
        }
        throw std::logic_error("no such cell");
    }

    std::vector<uint8_t> image(uint8_t crypt_method = 1) const {
        NodeListSource<WriterError> source(nodes);
        auto bytes = write_pst_file<WriterError>(source, crypt_method, InMemoryImage{},
                                                 [](NdbWriteError e) { return WriterError(std::move(e)); });
        if (!bytes) throw std::runtime_error("write failed: " + bytes.error().to_string());
        return std::move(*bytes);
    }

private:
    static std::vector<uint8_t> resolve(const OutputNode& n, const HeapOnNode& heap, uint32_t hnid) {
        auto v = read_hnid_value(heap, hnid, [&](uint32_t snid) -> FormatResult<std::vector<uint8_t>> {
            for (const SubnodeSpec& s : n.subnodes) {
                if (s.nid != snid) continue;
                std::vector<uint8_t> joined;
                for (const auto& c : s.data) joined.insert(joined.end(), c.begin(), c.end());
                return joined;
            }
            return std::unexpected(FormatError::bad_value_reference(snid, "no such subnode"));
        });
        if (!v) throw std::runtime_error(v.error().to_string());
        return v->value_or(std::vector<uint8_t>{});
    }
};

}  // namespace kelvane::testing
