/*
 * Fills in properties whose values follow from the rest of a list, then puts the list in property
 * ID order. The presence of PidTagAttachMethod marks an attachment, which gets a size; otherwise
 * PidTagMessageSize marks a message, which gets its missing times. Other lists are only sorted.
 */
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-writer/logical/derived_properties.hpp"

#include <algorithm>

#include "kelvane/pst-format/ltp/property_context.hpp"

namespace kelvane {
namespace {

bool has_id(const std::vector<LogicalProperty>& props, uint16_t id) {
    return std::any_of(props.begin(), props.end(), [id](const LogicalProperty& p) { return p.prop_id == id; });
}

void derive_attachment_size(std::vector<LogicalProperty>& props) {
    // The placeholder goes in before the sum because the size counts its own four bytes: values of
    // 10 and 6 bytes without a size give 20.
    if (!has_id(props, kPidTagAttachSize)) props.push_back(LogicalProperty{u32_le_bytes(0), kPidTagAttachSize, kPtLong});
    uint64_t total = 0;
    for (const LogicalProperty& p : props) total += p.value.size();
    // PT_LONG is signed, so a larger total is capped at its maximum.
    const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(total, 0x7FFFFFFF));
    auto it = std::find_if(props.begin(), props.end(), [](const LogicalProperty& p) { return p.prop_id == kPidTagAttachSize; });
    *it = LogicalProperty{u32_le_bytes(size), kPidTagAttachSize, kPtLong};
}

void derive_message_times(std::vector<LogicalProperty>& props) {
    std::vector<uint8_t> reference(8, 0);
    // The first usable time in this order wins; with none, the reference stays all zero.
    for (uint16_t id : {kPidTagCreationTime, kPidTagLastModificationTime, kPidTagMessageDeliveryTime, kPidTagClientSubmitTime}) {
        auto it = std::find_if(props.begin(), props.end(), [id](const LogicalProperty& p) {
            return p.prop_id == id && p.prop_type == kPtSysTime && p.value.size() == 8;
        });
        if (it != props.end()) {
            reference = it->value;
            break;
        }
    }
    if (!has_id(props, kPidTagCreationTime)) props.push_back(LogicalProperty{reference, kPidTagCreationTime, kPtSysTime});
    if (!has_id(props, kPidTagLastModificationTime)) {
        props.push_back(LogicalProperty{reference, kPidTagLastModificationTime, kPtSysTime});
    }
}

}  // namespace

void add_derived_properties(std::vector<LogicalProperty>& properties) {
    if (has_id(properties, kPidTagAttachMethod)) {
        derive_attachment_size(properties);
    } else if (has_id(properties, kPidTagMessageSize)) {
        derive_message_times(properties);
    }
    // Stable, so entries with the same ID keep their relative order.
    std::stable_sort(properties.begin(), properties.end(),
                     [](const LogicalProperty& a, const LogicalProperty& b) { return a.prop_id < b.prop_id; });
}

}  // namespace kelvane
