#pragma once
// The pieces of a merged store's folders: the values a copied message's
// contents-table row takes, the rows of the later inputs' contents tables,
// and the table rows and folder properties made from them.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/read_context.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-merge/name_map_merge.hpp"
#include "kelvane/pst-writer/logical/logical_node.hpp"
#include "kelvane/pst-writer/logical/property_map.hpp"

namespace kelvane::merge_plan {

// The table of `nid` in `file` as columns and rows, or nothing when it cannot
// be loaded or is no table.
[[nodiscard]] std::optional<LogicalTable> load_table(const ReadContext& ctx, NodeId nid);

// A property's type and value as a row lookup finds it.
struct FoundValue {
    uint16_t prop_type = 0;
    std::span<const uint8_t> value;
};

// The properties of one copied message that its contents-table row can take,
// held compactly until the row is made.
class RowValues {
public:
    // The properties of `properties` whose ID is in `ids`.
    static RowValues from(const PropertyMap& properties, const std::set<uint16_t>& ids);
    std::optional<FoundValue> find(uint16_t prop_id) const;

    // The values as bytes, and back (nothing when the bytes are not values
    // written so).
    void append_to(std::vector<uint8_t>& out) const;
    static std::optional<RowValues> read(std::span<const uint8_t> bytes);

private:
    struct Item {
        uint16_t prop_id = 0;
        uint16_t prop_type = 0;
        size_t offset = 0;
        size_t length = 0;
    };
    std::vector<Item> items_;  // ascending ID
    std::vector<uint8_t> bytes_;
};

// A folder's properties, read back from its encoded property context.
class PropertyMapLookup {
public:
    explicit PropertyMapLookup(const PropertyMap& map) : map_(map) {}
    std::optional<FoundValue> find(uint16_t prop_id) const;

private:
    const PropertyMap& map_;
};

// One row of an input's contents table, with its table's columns.
struct SourceRow {
    const LogicalTable* table = nullptr;
    const std::unordered_map<uint32_t, size_t>* positions = nullptr;  // column tag (output's) -> position
    const LogicalRow* row = nullptr;
};

// The rows of the input contents tables merged into one output folder, by
// (input, row ID); a later row with the same key replaces an earlier one.
// Columns are found by their tag in the output's numbering: a named
// column of an input takes the ID its input's table gives it (a named ID the
// table lacks matches no column), so an input's cell never fills the column
// of another named property that happens to have its number in the output.
class SourceRows {
public:
    void add(uint64_t input, LogicalTable table, const NamedIdTable& named);
    std::optional<SourceRow> find(uint64_t input, NodeId row_id) const;

private:
    struct Table {
        LogicalTable table;
        std::unordered_map<uint32_t, size_t> positions;
    };
    std::vector<std::unique_ptr<Table>> tables_;
    std::map<std::pair<uint64_t, NodeId>, std::pair<size_t, size_t>> rows_;  // -> (table, row)
};

// One cell per column, in column order: the row ID (PidTagLtpRowId), 1
// (PidTagLtpRowVer), the value of the property with the column's ID when its
// type is the column's, the source row's cell of the identical tag, 0 for
// PidTagMessageStatus, or absent.
template <class Values>
LogicalRow build_table_row(std::span<const uint32_t> columns, uint32_t row_id, const Values& values,
                           const std::optional<SourceRow>& source);

// `existing` with the cells of PidTagContentCount, PidTagContentUnreadCount
// and PidTagSubfolders taken from `updated` (same columns).
LogicalRow take_count_cells(std::span<const uint32_t> columns, const LogicalRow& existing, const LogicalRow& updated);

// Replaces the type and value of the property `prop_id`, or appends it.
void set_folder_property(std::vector<LogicalProperty>& properties, uint16_t prop_id, uint16_t prop_type,
                         std::vector<uint8_t> value);

}  // namespace kelvane::merge_plan
