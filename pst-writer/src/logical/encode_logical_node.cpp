/*
 * Turns a decoded node back into data blocks and subnodes. The content's type selects the property
 * or table context writer, and the subnodes that writer creates are appended to those the object
 * already carried.
 */
#include "kelvane/pst-writer/logical/encode_logical_node.hpp"

#include <type_traits>
#include <utility>

#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-writer/logical/property_node.hpp"
#include "kelvane/pst-writer/ltp/property_context_writer.hpp"
#include "kelvane/pst-writer/ltp/table_context_writer.hpp"

namespace kelvane {

[[nodiscard]] WriterResult<EncodedNode> encode_logical_node(LogicalObject object) {
    // Numbering starts above the carried subnodes, so that new ones cannot take a NID already in
    // use.
    uint32_t counter = first_new_subnode_index(object.subnodes);
    const auto encode = [&counter](const auto& content) -> WriterResult<EncodedNode> {
        if constexpr (std::is_same_v<std::decay_t<decltype(content)>, LogicalNode::Properties>) {
            return write_property_context(content, counter);
        } else {
            return write_table_context(content.columns, content.rows, counter);
        }
    };
    KV_TRY_ASSIGN(EncodedNode written, std::visit(encode, object.node.content));

    EncodedNode out;
    out.data = std::move(written.data);
    out.subnodes = std::move(object.subnodes);
    out.subnodes.reserve(out.subnodes.size() + written.subnodes.size());
    for (SubnodeSpec& s : written.subnodes) out.subnodes.push_back(std::move(s));
    return out;
}

}  // namespace kelvane
