#include "kelvane/pst-writer/store/build_context.hpp"

#include <algorithm>

#include "kelvane/pst-writer/ltp/table_context_writer.hpp"
#include "kelvane/pst-writer/store/property_list.hpp"

namespace kelvane {

std::vector<uint8_t> make_entry_id(const RecordKey& record_key, uint32_t nid) {
    std::vector<uint8_t> id(24, 0);
    std::copy(record_key.begin(), record_key.end(), id.begin() + 4);
    const auto n = u32_le_bytes(nid);
    std::copy(n.begin(), n.end(), id.begin() + 20);
    return id;
}

std::map<uint32_t, const LogicalProperty*> index_properties_by_tag(std::span<const LogicalProperty> properties) {
    std::map<uint32_t, const LogicalProperty*> index;
    for (const auto& p : properties) {
        index.emplace((static_cast<uint32_t>(p.prop_id) << 16) | p.prop_type, &p);
    }
    return index;
}

LogicalRow build_row_cells(std::span<const uint32_t> columns, uint32_t row_id, uint32_t row_version,
                           std::span<const LogicalProperty> properties) {
    const auto index = index_properties_by_tag(properties);
    const auto id_bytes = u32_le_bytes(row_id);
    const auto version_bytes = u32_le_bytes(row_version);
    LogicalRow row(row_id);
    size_t total = 0;
    for (uint32_t tag : columns) {
        if (auto it = index.find(tag); it != index.end()) total += it->second->value.size();
    }
    row.reserve(columns.size(), total + 8);
    for (uint32_t tag : columns) {
        if (tag == kTagLtpRowId) {
            row.add_cell(id_bytes);
        } else if (tag == kTagLtpRowVer) {
            row.add_cell(version_bytes);
        } else if (auto it = index.find(tag); it != index.end()) {
            row.add_cell(it->second->value);
        } else {
            row.add_absent_cell();
        }
    }
    return row;
}

}  // namespace kelvane
