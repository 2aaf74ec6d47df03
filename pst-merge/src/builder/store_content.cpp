/*
 * Supplies the values and rows from which a merged store's tables are built. Selected properties
 * are packed into one buffer that can be written out as bytes and read back, while source tables
 * are indexed by input and row ID with their columns already under output tags. The row builder
 * then fills each column from the first of these that has it. Lookups return views into the object
 * searched, so that object must outlive them.
 */
#include "store_content.hpp"

#include <algorithm>
#include <array>

#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-writer/logical/logical_object.hpp"
#include "kelvane/pst-writer/logical/named_id_remap.hpp"

namespace kelvane::merge_plan {
namespace {

constexpr PropertyTag kTagMessageStatus = make_property_tag(kPidTagMessageStatus, kPtLong);

// Matches on the ID alone, whatever type the column's tag carries.
bool is_count_column(uint32_t tag) {
    const uint16_t id = property_tag_id(tag);
    return id == kPidTagContentCount || id == kPidTagContentUnreadCount || id == kPidTagSubfolders;
}

}  // namespace

// A node that fails to load and one that is not a table both give nothing; the load error is
// dropped.
std::optional<LogicalTable> load_table(const ReadContext& ctx, NodeId nid) {
    auto object = load_logical_object(ctx, nid);
    if (!object || !object->node.is_table()) return std::nullopt;
    return std::move(*object->node.table());
}

RowValues RowValues::from(const PropertyMap& properties, const std::set<uint16_t>& ids) {
    RowValues out;
    // A first pass adds up the sizes so that the buffer is allocated once.
    size_t total = 0;
    for (const auto& [id, v] : properties)
        if (ids.contains(id)) total += v.value.size();
    out.bytes_.reserve(total);
    for (const auto& [id, v] : properties) {
        if (!ids.contains(id)) continue;
        // The offset is the buffer's size before the value is appended: values of 4 and 10 bytes
        // get offsets 0 and 4.
        out.items_.push_back(Item{id, v.prop_type, out.bytes_.size(), v.value.size()});
        out.bytes_.insert(out.bytes_.end(), v.value.begin(), v.value.end());
    }
    return out;
}

std::optional<FoundValue> RowValues::find(uint16_t prop_id) const {
    // A binary search, so the items must ascend by property ID, whether they came from a property
    // map or from stored bytes.
    const auto it = std::lower_bound(items_.begin(), items_.end(), prop_id,
                                     [](const Item& item, uint16_t id) { return item.prop_id < id; });
    if (it == items_.end() || it->prop_id != prop_id) return std::nullopt;
    return FoundValue{it->prop_type, std::span<const uint8_t>(bytes_).subspan(it->offset, it->length)};
}

// A count of items, then each item's ID, type and length, then the values'
// bytes in the items' order.
void RowValues::append_to(std::vector<uint8_t>& out) const {
    // Offsets are not written, since the reader rebuilds them from the lengths. Two values of 4
    // and 10 bytes take 4 + 16 + 14 = 34 bytes.
    append_u32_le(out, static_cast<uint32_t>(items_.size()));
    for (const Item& item : items_) {
        append_u16_le(out, item.prop_id);
        append_u16_le(out, item.prop_type);
        append_u32_le(out, static_cast<uint32_t>(item.length));
    }
    out.insert(out.end(), bytes_.begin(), bytes_.end());
}

std::optional<RowValues> RowValues::read(std::span<const uint8_t> bytes) {
    constexpr size_t kItemBytes = 8;
    if (bytes.size() < 4) return std::nullopt;
    const uint32_t count = read_u32_le(bytes, 0);
    // Dividing avoids an overflow in count times item size, and bounds the reservation below by
    // the real input. With 34 bytes, a count above 3 is refused here.
    if (count > (bytes.size() - 4) / kItemBytes) return std::nullopt;
    RowValues out;
    out.items_.reserve(count);
    size_t at = 4;
    size_t total = 0;
    for (uint32_t i = 0; i < count; ++i, at += kItemBytes) {
        const uint32_t length = read_u32_le(bytes, at + 4);
        out.items_.push_back(Item{read_u16_le(bytes, at), read_u16_le(bytes, at + 2), total, length});
        total += length;
    }
    // What follows the items must match the summed lengths exactly, so both a cut-off buffer and
    // one with trailing bytes are refused. In the 34-byte case, 34 - 20 leaves 14.
    if (bytes.size() - at != total) return std::nullopt;
    out.bytes_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
    return out;
}

std::optional<FoundValue> PropertyMapLookup::find(uint16_t prop_id) const {
    const auto it = map_.find(prop_id);
    if (it == map_.end()) return std::nullopt;
    return FoundValue{it->second.prop_type, it->second.value};
}

void SourceRows::add(uint64_t input, LogicalTable table, const NamedIdTable& named) {
    // Each table has its own allocation, so pointers given out by find stay good when the list of
    // tables grows.
    auto held = std::make_unique<Table>();
    held->table = std::move(table);
    for (size_t c = 0; c < held->table.columns.size(); ++c) {
        const uint32_t tag = held->table.columns[c];
        const uint16_t id = property_tag_id(tag);
        if (!is_named_property_id(id)) {
            // Positions are keyed by output tag. If the input's 0x8003 maps to 0x8012, its column
            // is found under 0x8012 with the same type. A named column without a mapping gets no
            // position, so its cells are never used.
            held->positions.emplace(tag, c);
        } else if (const auto output = named.find(id); output != named.end()) {
            held->positions.emplace(make_property_tag(output->second, property_tag_type(tag)), c);
        }
    }
    const size_t index = tables_.size();
    // A row ID added again for the same input replaces the earlier entry.
    for (size_t r = 0; r < held->table.rows.size(); ++r)
        rows_[{input, held->table.rows[r].row_id}] = {index, r};
    tables_.push_back(std::move(held));
}

std::optional<SourceRow> SourceRows::find(uint64_t input, NodeId row_id) const {
    const auto it = rows_.find({input, row_id});
    if (it == rows_.end()) return std::nullopt;
    const Table& t = *tables_[it->second.first];
    return SourceRow{&t.table, &t.positions, &t.table.rows[it->second.second]};
}

// Adds exactly one cell per column, absent or not, because cells are addressed by column position.
// The order of the checks is the order of precedence: row ID and version, the given values, the
// source row, then the message status default.
template <class Values>
LogicalRow build_table_row(std::span<const uint32_t> columns, uint32_t row_id, const Values& values,
                           const std::optional<SourceRow>& source) {
    LogicalRow row(row_id);
    row.reserve(columns.size(), columns.size() * 8);
    std::array<uint8_t, 4> word{};
    for (uint32_t tag : columns) {
        if (tag == kTagLtpRowId) {
            store_u32_le(word.data(), row_id);
            row.add_cell(word);
            continue;
        }
        // The version is always 1, even when the source row holds another.
        if (tag == kTagLtpRowVer) {
            store_u32_le(word.data(), 1);
            row.add_cell(word);
            continue;
        }
        // A value whose type differs from the column's is passed over, and the source row gets its
        // chance.
        if (auto found = values.find(property_tag_id(tag)); found && found->prop_type == property_tag_type(tag)) {
            row.add_cell(found->value);
            continue;
        }
        if (source) {
            const auto at = source->positions->find(tag);
            if (at != source->positions->end()) {
                // A cell absent in the source row falls through too, so a missing message status
                // still becomes 0.
                if (auto cell = source->row->cell(at->second)) {
                    row.add_cell(*cell);
                    continue;
                }
            }
        }
        if (tag == kTagMessageStatus) {
            store_u32_le(word.data(), 0);
            row.add_cell(word);
            continue;
        }
        row.add_absent_cell();
    }
    return row;
}

// The template's body is in this file, so each lookup type used elsewhere needs its instantiation
// here.
template LogicalRow build_table_row<RowValues>(std::span<const uint32_t>, uint32_t, const RowValues&,
                                               const std::optional<SourceRow>&);
template LogicalRow build_table_row<PropertyMapLookup>(std::span<const uint32_t>, uint32_t,
                                                       const PropertyMapLookup&, const std::optional<SourceRow>&);

// Both rows must follow the given column layout, since cells are read by position. A count absent
// from the updated row comes out absent; the existing count is not used instead.
LogicalRow take_count_cells(std::span<const uint32_t> columns, const LogicalRow& existing, const LogicalRow& updated) {
    LogicalRow row(existing.row_id);
    for (size_t c = 0; c < columns.size(); ++c) {
        const LogicalRow& from = is_count_column(columns[c]) ? updated : existing;
        if (auto cell = from.cell(c)) {
            row.add_cell(*cell);
        } else {
            row.add_absent_cell();
        }
    }
    return row;
}

void set_folder_property(std::vector<LogicalProperty>& properties, uint16_t prop_id, uint16_t prop_type,
                         std::vector<uint8_t> value) {
    for (LogicalProperty& p : properties) {
        // The first match is changed in place, type included, which keeps its position; a new
        // property goes to the end, not into ID order.
        if (p.prop_id == prop_id) {
            p.prop_type = prop_type;
            p.value = std::move(value);
            return;
        }
    }
    properties.push_back(LogicalProperty{std::move(value), prop_id, prop_type});
}

}  // namespace kelvane::merge_plan
