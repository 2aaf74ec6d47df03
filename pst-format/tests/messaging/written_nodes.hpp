#pragma once
// Message-model fixtures: property and table contexts encoded by the LTP
// writer, an encoded node placed as a subnode with its own subnodes, and a
// store of written nodes opened in memory.
#include <stdexcept>
#include <utility>
#include <vector>

#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-writer/ltp/property_context_writer.hpp"
#include "kelvane/pst-writer/ltp/table_context_writer.hpp"
#include "kelvane/pst-writer/write_pst.hpp"

namespace kelvane::testing {

inline EncodedNode property_node(const std::vector<LogicalProperty>& props) {
    uint32_t counter = 1025;
    auto encoded = write_property_context(props, counter);
    if (!encoded) throw std::runtime_error(encoded.error().to_string());
    return std::move(*encoded);
}

inline EncodedNode table_node(const std::vector<uint32_t>& columns, const std::vector<LogicalRow>& rows) {
    uint32_t counter = 1025;
    auto encoded = write_table_context(columns, rows, counter);
    if (!encoded) throw std::runtime_error(encoded.error().to_string());
    return std::move(*encoded);
}

inline SubnodeSpec subnode_of(EncodedNode encoded, NodeId nid) {
    SubnodeSpec spec(nid, DataChunks(std::move(encoded.data)));
    spec.children = std::move(encoded.subnodes);
    return spec;
}

inline PstFile open_written_nodes(std::vector<OutputNode> nodes) {
    NodeListSource<NdbWriteError> source(std::move(nodes));
    auto image = write_pst_file(source, 0x01, InMemoryImage{});
    if (!image) throw std::runtime_error(image.error().to_string());
    auto file = open_pst(std::move(*image), standard_reader_limits());
    if (!file) throw std::runtime_error(file.error().to_string());
    return std::move(*file);
}

}  // namespace kelvane::testing
