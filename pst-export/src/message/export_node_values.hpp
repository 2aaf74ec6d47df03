#pragma once
// The property values of one node as the export reader looks them up: every
// value of the node's property context resolved in ascending property ID,
// under the node's byte budget and with the first error that reading the
// node into a LogicalNode gives, but without a copy per value. Inline values
// are held in the list, heap items are views into the node's heap, and only
// values kept in subnodes are held as bytes of their own.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelvane/pst-format/ltp/heap.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-format/ndb/subnode_block.hpp"
#include "kelvane/pst-writer/ltp/writer_error.hpp"

namespace kelvane {

class ExportNodeValues {
public:
    struct Value {
        uint16_t prop_id = 0;
        uint16_t prop_type = 0;
        uint8_t inline_size = 0;
        bool is_inline = false;
        uint8_t inline_bytes[8] = {};
        uint32_t held = kNotHeld;          // index into held_, for subnode data
        std::span<const uint8_t> viewed;   // a heap item (or nothing)
    };
    static constexpr uint32_t kNotHeld = ~uint32_t{0};

    // Reads the property context of `heap` (client signature 0xBC) with the
    // node's subnode map (borrowed for the call only): the errors of
    // read_logical_node for such a heap, in the same order.
    [[nodiscard]] static WriterResult<ExportNodeValues> read(HeapOnNode heap, const PstFile& file,
                                                             const SubnodeMap& subnodes, const ReaderLimits& limits);

    // The property with the ID, or null (a property context holds each ID
    // once, so this is the first one with the ID in stored order).
    const Value* find(uint16_t prop_id) const;
    // The value's bytes, valid while this list lives and the value is not taken.
    std::span<const uint8_t> bytes(const Value& value) const;
    // Its bytes as owned bytes: moved out when held here (the value is then
    // left empty), copied otherwise.
    std::vector<uint8_t> take(const Value& value);

    // The text, 32-bit, time and binary rules of the export's property
    // lookups (export_properties.hpp) over these values.
    std::optional<std::string> find_string(uint16_t prop_id) const;
    std::optional<uint32_t> find_long(uint16_t prop_id) const;
    std::optional<uint64_t> find_time(uint16_t prop_id) const;
    // A PT_BINARY value taken out of the list (take).
    std::optional<std::vector<uint8_t>> take_binary(uint16_t prop_id);

    // The node's data blocks, for reuse once no value is looked at any more
    // (the views into the heap end with it).
    std::vector<std::vector<uint8_t>> release_blocks() && { return std::move(heap_).release_blocks(); }

private:
    HeapOnNode heap_;  // the views point into its blocks, which keep their place when it moves
    std::vector<Value> values_;
    std::vector<std::vector<uint8_t>> held_;
};

}  // namespace kelvane
