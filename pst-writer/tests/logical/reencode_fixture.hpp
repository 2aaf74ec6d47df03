#pragma once
// Message trees built with the project's own writers, for the re-encoding
// tests: property and table contexts as subnodes, written into a file by the
// NDB writer and opened again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../ndb/writer_fixtures.hpp"
#include "kelvane/pst-format/ltp/property_context.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-writer/logical/reencode_message.hpp"
#include "kelvane/pst-writer/ltp/property_context_writer.hpp"
#include "kelvane/pst-writer/ltp/table_context_writer.hpp"

namespace kelvane::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes utf16(const std::string& ascii) {
    Bytes b;
    for (char c : ascii) b.insert(b.end(), {uint8_t(c), 0});
    return b;
}
inline Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
inline uint32_t le32_of(const Bytes& b) { return b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24); }
inline LogicalProperty prop(uint16_t id, uint16_t type, Bytes value) { return {std::move(value), id, type}; }

inline EncodedNode pc(const std::vector<LogicalProperty>& props) {
    uint32_t counter = 1025;
    auto e = write_property_context(props, counter);
    if (!e) ADD_FAILURE() << e.error().to_string();
    return e ? std::move(*e) : EncodedNode{};
}

inline EncodedNode tc(const std::vector<uint32_t>& columns, const std::vector<LogicalRow>& rows) {
    uint32_t counter = 1025;
    auto e = write_table_context(columns, rows, counter);
    if (!e) ADD_FAILURE() << e.error().to_string();
    return e ? std::move(*e) : EncodedNode{};
}

// A subnode holding the encoded content; its value subnodes become its
// children, followed by `more`.
inline SubnodeSpec sub(uint32_t nid, EncodedNode e, std::vector<SubnodeSpec> more = {}) {
    SubnodeSpec s(nid, std::move(e.data), std::move(e.subnodes));
    for (auto& m : more) s.children.push_back(std::move(m));
    return s;
}

inline OutputNode message_node(uint32_t nid, EncodedNode e, std::vector<SubnodeSpec> more = {}) {
    SubnodeSpec s = sub(nid, std::move(e), std::move(more));
    return node(nid, std::move(s.data), std::move(s.children), 0x8022);
}

// The file, opened over its own copy of the bytes.
struct OpenedImage {
    std::vector<uint8_t> bytes;
    PstFile file;
};

inline std::unique_ptr<OpenedImage> open_image(std::vector<uint8_t> bytes) {
    auto f = open_pst(PstSource(std::move(bytes)), standard_reader_limits());
    if (!f) {
        ADD_FAILURE() << f.error().to_string();
        return nullptr;
    }
    auto out = std::make_unique<OpenedImage>(OpenedImage{{}, std::move(*f)});
    return out;
}

inline std::unique_ptr<OpenedImage> write_and_open(std::vector<OutputNode> nodes) {
    return open_image(write_to_memory(std::move(nodes)));
}

// reencode_message over one node of the file, as its callers run it.
inline WriterResult<EncodedNode> reencode_node(const PstFile& f, NodeId nid, const NamedIdRemap& remap,
                                               const SubnodeNidChoice& choose = {}) {
    const NodeEntry* e = find_node(f, nid);
    if (!e) return std::unexpected(WriterError(FormatError::node_not_found(nid, "node")));
    std::vector<std::vector<uint8_t>> blocks;
    if (e->bid_data) {
        auto b = read_data_tree_blocks(f, e->bid_data);
        if (!b) return std::unexpected(WriterError(b.error()));
        blocks = std::move(*b);
    }
    SubnodeMap map;
    if (e->bid_sub) {
        auto m = read_subnode_tree(f, e->bid_sub);
        if (!m) return std::unexpected(WriterError(m.error()));
        map = std::move(*m);
    }
    return reencode_message(f, std::move(blocks), map, remap, choose);
}

// A remap that adds `offset` to every named ID and records each call.
struct RecordingRemap {
    uint16_t offset = 0x100;
    std::vector<uint16_t> calls;
    NamedIdRemap remap() {
        return [this](uint16_t id) -> WriterResult<uint16_t> {
            calls.push_back(id);
            return uint16_t(id + offset);
        };
    }
    uint16_t map(uint16_t id) const { return uint16_t(id + offset); }
};

}  // namespace kelvane::testing
