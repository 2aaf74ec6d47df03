#pragma once
// write_property_context: a list of properties as the content of a property
// context node ([MS-PST] 2.3.3): a heap with client signature 0xBC whose user
// root (HID 0x20) is a BTH from property ID (2 bytes) to type and value or
// value reference (6 bytes).
#include "kelvane/pst-writer/ltp/logical_values.hpp"
#include "kelvane/pst-writer/ltp/writer_error.hpp"
#include "kelvane/pst-writer/ltp/encoded_node.hpp"

#include <cstdint>
#include <span>

namespace kelvane {

// Properties in any order. PT_SHORT, PT_LONG, PT_FLOAT, PT_ERROR and
// PT_BOOLEAN go inline; the 8-byte types into one heap item each; every other
// type through store_variable_value. The heap items follow in ascending
// property ID order after the BTH header, then the BTH's own items; subnodes
// are numbered from `subnode_counter` in the same order. Refusals (PST-X004):
// "duplicate property ID", "property 0x{:04X}: {} bytes for a {}-byte type",
// "property 0x{:04X}: {} bytes for an {}-byte type" (8-byte types), and those
// of the heap. The counter keeps the increments made before a failure.
[[nodiscard]] WriterResult<EncodedNode> write_property_context(std::span<const LogicalProperty> properties,
                                                 uint32_t& subnode_counter);

// The same operation, under the merge builder's name.
[[nodiscard]] WriterResult<EncodedNode> build_property_context(std::span<const LogicalProperty> properties,
                                                 uint32_t& subnode_counter);

}  // namespace kelvane
