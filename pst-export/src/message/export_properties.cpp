#include "kelvane/pst-export/message/export_properties.hpp"

#include <algorithm>
#include <string_view>

#include "kelvane/pst-export/common/export_text.hpp"
#include "kelvane/pst-format/catalog/property_types.hpp"
#include "kelvane/pst-format/le.hpp"

namespace kelvane {
namespace {

const LogicalProperty* find_first(std::span<const LogicalProperty> properties, uint16_t prop_id) {
    const auto found = std::find_if(properties.begin(), properties.end(),
                                    [prop_id](const LogicalProperty& p) { return p.prop_id == prop_id; });
    return found == properties.end() ? nullptr : &*found;
}

constexpr uint32_t tag_of(uint16_t prop_id, uint16_t prop_type) {
    return (static_cast<uint32_t>(prop_id) << 16) | prop_type;
}

}  // namespace

std::optional<std::string> find_string_property(std::span<const LogicalProperty> properties, uint16_t prop_id) {
    const LogicalProperty* p = find_first(properties, prop_id);
    if (p == nullptr) return std::nullopt;
    return decode_export_text(p->prop_type, p->value);
}

std::optional<uint32_t> find_long_property(std::span<const LogicalProperty> properties, uint16_t prop_id) {
    const LogicalProperty* p = find_first(properties, prop_id);
    if (p == nullptr || p->prop_type != kPtLong || p->value.size() < 4) return std::nullopt;
    return load_u32_le(p->value.data());
}

std::optional<uint64_t> find_time_property(std::span<const LogicalProperty> properties, uint16_t prop_id) {
    const LogicalProperty* p = find_first(properties, prop_id);
    if (p == nullptr || p->prop_type != kPtSysTime || p->value.size() < 8) return std::nullopt;
    const uint64_t time = load_u64_le(p->value.data());
    if (time == 0) return std::nullopt;
    return time;
}

std::optional<std::vector<uint8_t>> find_binary_property(std::span<const LogicalProperty> properties,
                                                         uint16_t prop_id) {
    const LogicalProperty* p = find_first(properties, prop_id);
    if (p == nullptr || p->prop_type != kPtBinary) return std::nullopt;
    return p->value;
}

std::optional<std::vector<uint8_t>> take_binary_property(std::vector<LogicalProperty>& properties, uint16_t prop_id) {
    const auto found = std::find_if(properties.begin(), properties.end(),
                                    [prop_id](const LogicalProperty& p) { return p.prop_id == prop_id; });
    if (found == properties.end() || found->prop_type != kPtBinary) return std::nullopt;
    return std::move(found->value);
}

std::optional<std::string> read_table_string_cell(std::span<const uint32_t> columns, const LogicalRow& row,
                                                  uint16_t prop_id) {
    for (const uint16_t prop_type : {kPtUnicode, kPtString8}) {
        const auto column = std::find(columns.begin(), columns.end(), tag_of(prop_id, prop_type));
        if (column == columns.end()) continue;
        const auto index = static_cast<size_t>(column - columns.begin());
        if (index >= row.cell_count()) continue;
        const auto cell = row.cell(index);
        if (!cell) continue;
        return decode_export_text(prop_type, *cell);
    }
    return std::nullopt;
}

}  // namespace kelvane
