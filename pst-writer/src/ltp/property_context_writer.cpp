#include "kelvane/pst-writer/ltp/property_context_writer.hpp"

#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-writer/ltp/bth_writer.hpp"
#include "kelvane/pst-writer/ltp/heap_builder.hpp"
#include "kelvane/pst-format/catalog/property_types.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

namespace kelvane {

[[nodiscard]] WriterResult<EncodedNode> write_property_context(std::span<const LogicalProperty> properties,
                                                 uint32_t& subnode_counter) {
    std::vector<std::size_t> order(properties.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return properties[a].prop_id < properties[b].prop_id;
    });
    for (std::size_t i = 1; i < order.size(); ++i)
        if (properties[order[i - 1]].prop_id == properties[order[i]].prop_id)
            return std::unexpected(WriterError::invalid_input("duplicate property ID"));

    HeapBuilder heap;
    EncodedNode node;
    KV_TRY_ASSIGN(const uint32_t header_hid, reserve_bth_header(heap));
    std::vector<uint8_t> records;
    records.reserve(order.size() * 8);
    for (std::size_t index : order) {
        const LogicalProperty& p = properties[index];
        const std::size_t len = p.value.size();
        uint32_t field = 0;
        if (const std::size_t width = inline_property_width(p.prop_type); width != 0) {
            if (len != width)
                return std::unexpected(WriterError::invalid_input(
                    fmt::format("property 0x{:04X}: {} bytes for a {}-byte type", p.prop_id, len, width)));
            for (std::size_t i = 0; i < width; ++i) field |= static_cast<uint32_t>(p.value[i]) << (8 * i);
        } else if (is_eight_byte_type(p.prop_type)) {
            if (len != 8)
                return std::unexpected(WriterError::invalid_input(
                    fmt::format("property 0x{:04X}: {} bytes for an {}-byte type", p.prop_id, len, 8)));
            KV_TRY_ASSIGN(field, add_heap_item(heap, p.value));
        } else {
            KV_TRY_ASSIGN(field, store_variable_value(heap, p.value, subnode_counter, node.subnodes));
        }
        append_u16_le(records, p.prop_id);
        append_u16_le(records, p.prop_type);
        append_u32_le(records, field);
    }
    KV_TRY(write_bth(heap, header_hid, 2, 6, std::span<const uint8_t>(records)));
    node.data = finish_heap(std::move(heap), 0xBC, header_hid);
    return node;
}

[[nodiscard]] WriterResult<EncodedNode> build_property_context(std::span<const LogicalProperty> properties,
                                                 uint32_t& subnode_counter) {
    return write_property_context(properties, subnode_counter);
}

}  // namespace kelvane
