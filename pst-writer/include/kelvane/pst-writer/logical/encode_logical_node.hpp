#pragma once
// The writing end of the logical layer: a LogicalObject (a property list or
// a table, with the subnodes its content does not consume) encoded again as
// node content for the NDB writer.
#include "kelvane/pst-writer/logical/logical_object.hpp"
#include "kelvane/pst-writer/ltp/writer_error.hpp"
#include "kelvane/pst-writer/ltp/encoded_node.hpp"

namespace kelvane {

// A property list through write_property_context, a table through
// write_table_context; new subnodes (values and row matrices too large for
// the heap) take NIDs (index << 5) | 0x1F, from one past the highest index
// (NID >> 5) among the object's subnodes (top level), never below 1025.
// The result's subnodes are the object's own, unchanged and in their order,
// then the new ones in the order of creation. The writers' refusals
// (PST-X004) are returned unchanged.
[[nodiscard]] WriterResult<EncodedNode> encode_logical_node(LogicalObject object);

}  // namespace kelvane
