#pragma once
// Every value of a property context resolved at once, for readers that take
// a node whole: in ascending property ID, counted under the node's value
// budget (max_node_bytes) and with the first error that read_logical_node
// gives for the node, in the same order, but without a copy per value.
// Inline values are held in the list, heap items are views into the node's
// heap, and only values kept in subnodes are held as bytes of their own.
// The heap is borrowed: it must outlive the list (moving it keeps the views
// valid, since its blocks keep their place).
#include <cstdint>
#include <span>
#include <vector>

#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/ltp/heap.hpp"
#include "kelvane/pst-format/ltp/property_context.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/read_context.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-format/ndb/subnode_map.hpp"

namespace kelvane {

class PropertyValues {
public:
    struct Value {
        uint16_t prop_id = 0;
        uint16_t prop_type = 0;
        uint8_t inline_size = 0;
        bool is_inline = false;
        uint8_t inline_bytes[8] = {};
        uint32_t held = kNotHeld;         // index into held_, for subnode data
        std::span<const uint8_t> viewed;  // a heap item (or nothing)
    };
    static constexpr uint32_t kNotHeld = ~uint32_t{0};

    // The values of `properties`, opened over `heap`, resolved through the
    // node's subnode map (borrowed for the call only).
    [[nodiscard]] static FormatResult<PropertyValues> read(const HeapOnNode& heap, const PropertyContext& properties,
                                                           const ReadContext& ctx, const SubnodeMap& subnodes);

    // The property with the ID, or null (a property context holds each ID
    // once, so this is the first one with the ID in stored order).
    [[nodiscard]] const Value* find(uint16_t prop_id) const;
    // The value's bytes, valid while this list and the heap live and the
    // value is not taken.
    [[nodiscard]] std::span<const uint8_t> bytes(const Value& value) const;
    // Its bytes as owned bytes: moved out when held here (the value is then
    // left empty), copied otherwise.
    [[nodiscard]] std::vector<uint8_t> take(const Value& value);

private:
    std::vector<Value> values_;
    std::vector<std::vector<uint8_t>> held_;
};

}  // namespace kelvane
