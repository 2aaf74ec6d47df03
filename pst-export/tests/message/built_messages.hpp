#pragma once
// Messages built by hand for the conversion's tests: a property list, a
// recipient table and attachment objects encoded by the project's writer and
// put in place of a message of a store the store builder wrote.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-writer/logical/encode_logical_node.hpp"
#include "kelvane/pst-writer/logical/property_node.hpp"
#include "viewer_store.hpp"

namespace kelvane::testing {

using Cell = std::optional<std::vector<uint8_t>>;

inline LogicalProperty binary_property(uint16_t id, std::vector<uint8_t> bytes) {
    return LogicalProperty{std::move(bytes), id, 0x0102};
}

inline std::vector<uint8_t> utf16(std::string_view utf8) { return *encode_utf16le(utf8); }
inline std::vector<uint8_t> le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// One recipient row: the cells in the order of BuiltMessage::recipient_columns.
struct BuiltRecipient {
    std::vector<Cell> cells;
};

struct BuiltMessage {
    std::vector<LogicalProperty> properties = {};
    // Column tags of the recipient table and its rows; no table without columns.
    std::vector<uint32_t> recipient_columns = {};
    std::vector<std::vector<Cell>> recipient_rows = {};
    // Property lists of the attachment objects, subnodes 0x8025, 0x8045, ...
    std::vector<std::vector<LogicalProperty>> attachments = {};
    // Subnodes given as they are (a broken attachment object, say).
    std::vector<SubnodeSpec> raw_subnodes = {};
};

inline SubnodeSpec encoded_subnode(NodeId nid, LogicalNode node) {
    LogicalObject object;
    object.node = std::move(node);
    auto encoded = encode_logical_node(std::move(object));
    if (!encoded) throw std::runtime_error(encoded.error().to_string());
    return SubnodeSpec(nid, DataChunks(std::move(encoded->data)), std::move(encoded->subnodes));
}

inline std::vector<SubnodeSpec> built_subnodes(const BuiltMessage& m) {
    std::vector<SubnodeSpec> subnodes;
    if (!m.recipient_columns.empty()) {
        LogicalTable table;
        table.columns = m.recipient_columns;
        uint32_t row_id = 1;
        for (const auto& cells : m.recipient_rows) table.rows.emplace_back(row_id++, cells);
        subnodes.push_back(encoded_subnode(nid::kRecipientTableSubnode, LogicalNode{std::move(table)}));
    }
    for (size_t i = 0; i < m.attachments.size(); ++i) {
        subnodes.push_back(encoded_subnode(((0x401 + static_cast<uint32_t>(i)) << 5) | 0x05, LogicalNode{m.attachments[i]}));
    }
    for (const SubnodeSpec& s : m.raw_subnodes) subnodes.push_back(s);
    std::sort(subnodes.begin(), subnodes.end(), [](const SubnodeSpec& a, const SubnodeSpec& b) { return a.nid < b.nid; });
    return subnodes;
}

// Replaces message node `nid` by the built message.
inline void replace_with_built(std::vector<OutputNode>& nodes, NodeId nid, const BuiltMessage& m) {
    for (OutputNode& n : nodes) {
        if (n.nid != nid) continue;
        auto encoded = encode_property_node(nid, n.parent_nid, m.properties, built_subnodes(m));
        if (!encoded) throw std::runtime_error(encoded.error().to_string());
        n = std::move(*encoded);
        return;
    }
    throw std::invalid_argument("no such node");
}

// Replaces node `nid` by a table context of the given columns and rows.
inline void replace_with_table(std::vector<OutputNode>& nodes, NodeId nid, std::vector<uint32_t> columns) {
    for (OutputNode& n : nodes) {
        if (n.nid != nid) continue;
        LogicalObject object;
        object.node = LogicalNode{LogicalTable{std::move(columns), {}}};
        auto encoded = encode_logical_node(std::move(object));
        if (!encoded) throw std::runtime_error(encoded.error().to_string());
        n.data = std::move(encoded->data);
        n.subnodes = std::move(encoded->subnodes);
        return;
    }
    throw std::invalid_argument("no such node");
}

// A store of one folder "Inbox" with `count` plain messages, of which those
// named in `built` are replaced; the NIDs of the messages in plan order.
struct BuiltStore {
    std::vector<uint8_t> image;
    std::vector<NodeId> messages;
};

inline BuiltStore build_message_store(size_t count, const std::function<void(std::vector<OutputNode>&,
                                                                           const std::vector<NodeId>&)>& edit) {
    PlanFolder inbox;
    inbox.name = "Inbox";
    inbox.container_class = "IPF.Note";
    for (size_t i = 0; i < count; ++i) inbox.messages.push_back(plan_message("message " + std::to_string(i)));
    BuiltStore out;
    out.image = build_store(viewer_plan({inbox}), [&](std::vector<OutputNode>& nodes) {
        out.messages = message_nids(nodes);
        if (edit) edit(nodes, out.messages);
    });
    return out;
}

// The [MS-OXRTFCP] uncompressed form ("MELA") of `rtf`.
inline std::vector<uint8_t> mela_stream(std::string_view rtf) {
    std::vector<uint8_t> out = le32(static_cast<uint32_t>(rtf.size() + 12));
    for (uint8_t b : le32(static_cast<uint32_t>(rtf.size()))) out.push_back(b);
    for (char c : std::string_view("MELA")) out.push_back(static_cast<uint8_t>(c));
    for (int i = 0; i < 4; ++i) out.push_back(0);
    out.insert(out.end(), rtf.begin(), rtf.end());
    return out;
}

}  // namespace kelvane::testing
