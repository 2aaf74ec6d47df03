#include "kelvane/pst-format/ltp/property_values.hpp"

#include <algorithm>
#include <utility>

#include "kelvane/pst-format/catalog/property_types.hpp"
#include "kelvane/pst-format/ltp/node_values.hpp"
#include "kelvane/pst-format/ltp/subnode_data.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {

FormatResult<PropertyValues> PropertyValues::read(const HeapOnNode& heap, const PropertyContext& properties,
                                                  const ReadContext& ctx, const SubnodeMap& subnodes) {
    PropertyValues out;
    // Every value in ascending ID, resolved and counted as read_property_values
    // resolves and counts them, so that the first failure is the same.
    NodeValueContext context(heap, bind_subnode_reader(subnodes, ctx.file), ctx.limits);
    out.values_.reserve(properties.size());
    std::vector<uint8_t> scratch;
    KV_TRY(visit_property_values(context, properties, scratch,
                                 [&](const PropertyEntry& entry, std::span<const uint8_t> bytes) {
                                     Value& v = out.values_.emplace_back();
                                     v.prop_id = entry.prop_id;
                                     v.prop_type = entry.prop_type;
                                     if (inline_property_width(entry.prop_type) != 0) {
                                         v.is_inline = true;
                                         v.inline_size = static_cast<uint8_t>(bytes.size());
                                         std::copy(bytes.begin(), bytes.end(), v.inline_bytes);
                                     } else if (entry.value != 0 && hnid_is_subnode(entry.value)) {
                                         // Subnode data: the scratch buffer it was read into.
                                         v.held = static_cast<uint32_t>(out.held_.size());
                                         out.held_.push_back(std::move(scratch));
                                         scratch = {};
                                     } else {
                                         v.viewed = bytes;  // a heap item (or nothing)
                                     }
                                 }));
    return out;
}

const PropertyValues::Value* PropertyValues::find(uint16_t prop_id) const {
    const auto it = std::lower_bound(values_.begin(), values_.end(), prop_id,
                                     [](const Value& v, uint16_t id) { return v.prop_id < id; });
    return it != values_.end() && it->prop_id == prop_id ? &*it : nullptr;
}

std::span<const uint8_t> PropertyValues::bytes(const Value& value) const {
    if (value.held != kNotHeld) return held_[value.held];
    if (value.is_inline) return std::span<const uint8_t>(value.inline_bytes, value.inline_size);
    return value.viewed;
}

std::vector<uint8_t> PropertyValues::take(const Value& value) {
    if (value.held != kNotHeld) return std::exchange(held_[value.held], {});
    const std::span<const uint8_t> view = bytes(value);
    return std::vector<uint8_t>(view.begin(), view.end());
}

}  // namespace kelvane
