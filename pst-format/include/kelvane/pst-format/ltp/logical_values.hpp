#pragma once
// The owned values of a logical node: one property of a property list, and
// one row of a table. Both hold raw little-endian values as stored: the
// fixed-width types at their exact width, strings in their stored encoding
// (PT_UNICODE as UTF-16LE without terminator), binary values as they are.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelvane {

struct LogicalProperty {
    std::vector<uint8_t> value;
    uint16_t prop_id = 0;
    uint16_t prop_type = 0;

    bool operator==(const LogicalProperty&) const = default;
};

// One row of a table: one cell per column of its table, in the table's
// column order, each absent or a (possibly empty) byte string; and the row ID
// (dwRowID). The cells of a row share one byte buffer, so a row costs two
// allocations however many cells it has.
class LogicalRow {
public:
    uint32_t row_id = 0;

    LogicalRow() = default;
    explicit LogicalRow(uint32_t id) : row_id(id) {}
    // A row from a list of optional cell values.
    LogicalRow(uint32_t id, const std::vector<std::optional<std::vector<uint8_t>>>& cells);

    void reserve(std::size_t cells, std::size_t bytes);
    void add_cell(std::span<const uint8_t> value);
    void add_absent_cell();

    std::size_t cell_count() const { return cells_.size(); }
    bool has_cell(std::size_t i) const { return cells_[i].length != kAbsent; }
    // The cell's bytes, or nothing when the cell is absent.
    std::optional<std::span<const uint8_t>> cell(std::size_t i) const;

    bool operator==(const LogicalRow& other) const;

private:
    static constexpr uint64_t kAbsent = ~uint64_t{0};
    struct Cell {
        uint64_t offset = 0;
        uint64_t length = kAbsent;
    };
    std::vector<uint8_t> bytes_;
    std::vector<Cell> cells_;
};

}  // namespace kelvane
