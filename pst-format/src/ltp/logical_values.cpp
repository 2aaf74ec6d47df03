#include "kelvane/pst-format/ltp/logical_values.hpp"

#include <algorithm>

namespace kelvane {

LogicalRow::LogicalRow(uint32_t id, const std::vector<std::optional<std::vector<uint8_t>>>& cells) : row_id(id) {
    std::size_t total = 0;
    for (const auto& c : cells)
        if (c) total += c->size();
    reserve(cells.size(), total);
    for (const auto& c : cells) {
        if (c)
            add_cell(*c);
        else
            add_absent_cell();
    }
}

void LogicalRow::reserve(std::size_t cells, std::size_t bytes) {
    cells_.reserve(cells);
    bytes_.reserve(bytes);
}

void LogicalRow::add_cell(std::span<const uint8_t> value) {
    cells_.push_back(Cell{bytes_.size(), value.size()});
    bytes_.insert(bytes_.end(), value.begin(), value.end());
}

void LogicalRow::add_absent_cell() { cells_.push_back(Cell{bytes_.size(), kAbsent}); }

std::optional<std::span<const uint8_t>> LogicalRow::cell(std::size_t i) const {
    const Cell& c = cells_[i];
    if (c.length == kAbsent) return std::nullopt;
    return std::span<const uint8_t>(bytes_.data() + c.offset, c.length);
}

bool LogicalRow::operator==(const LogicalRow& other) const {
    if (row_id != other.row_id || cells_.size() != other.cells_.size()) return false;
    for (std::size_t i = 0; i < cells_.size(); ++i) {
        const auto a = cell(i);
        const auto b = other.cell(i);
        if (a.has_value() != b.has_value()) return false;
        if (a && !std::equal(a->begin(), a->end(), b->begin(), b->end())) return false;
    }
    return true;
}

}  // namespace kelvane
