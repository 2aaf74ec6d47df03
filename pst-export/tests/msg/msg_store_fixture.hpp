#pragma once
// Message nodes made by hand for the .msg model's tests: a property list, a
// recipient table, attachments and attached messages at any depth, written
// into a store made by the store builder and opened again.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/messaging/name_to_id_map.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-writer/logical/property_node.hpp"
#include "kelvane/pst-writer/ltp/table_context_writer.hpp"
#include "kelvane/pst-writer/store/message_nodes.hpp"
#include "viewer_store.hpp"

namespace kelvane::testing {

using Bytes = std::vector<uint8_t>;

inline LogicalProperty binary_property(uint16_t id, Bytes value) { return LogicalProperty{std::move(value), id, 0x0102}; }
inline LogicalProperty typed_property(uint16_t id, uint16_t type, Bytes value) {
    return LogicalProperty{std::move(value), id, type};
}
inline Bytes utf16_bytes(std::string_view text) { return unicode_property(0, text).value; }

struct MessageSpec;

// How an attachment names the message it holds.
enum class AttachedRef {
    HeapItem,        // PT_OBJECT 0x3701 whose heap item holds the NID and a size
    MissingSubnode,  // the same, but the attachment lacks that subnode
    None,            // no 0x3701 at all
};

struct AttachmentSpec {
    std::vector<LogicalProperty> properties;  // 0x3701 for an attached message is added
    std::shared_ptr<MessageSpec> embedded;
    AttachedRef ref = AttachedRef::HeapItem;
};

struct MessageSpec {
    std::vector<LogicalProperty> properties;
    std::vector<uint32_t> recipient_columns;  // none: no recipient table
    std::vector<std::vector<std::optional<Bytes>>> recipient_rows;  // one cell per column
    std::vector<AttachmentSpec> attachments;
    bool as_table = false;  // the node is a table context of the recipient columns instead
    bool recipients_as_properties = false;  // node 0x692 is a property context (of `properties`)
    bool drop_value_subnodes = false;       // the subnodes the writer made for large values are removed
};

// The NID under which attachment i keeps its attached message.
inline NodeId embedded_message_nid(uint32_t i) { return nid::make(0x10100 + i, nid::kTypeNormalMessage); }

inline OutputNode encode_spec(const MessageSpec& spec, NodeId nid, NodeId parent);

inline SubnodeSpec encode_recipients(const MessageSpec& spec) {
    std::vector<LogicalRow> rows;
    for (std::size_t r = 0; r < spec.recipient_rows.size(); ++r) {
        std::vector<std::optional<Bytes>> cells = spec.recipient_rows[r];
        for (std::size_t c = 0; c < spec.recipient_columns.size(); ++c) {
            if (spec.recipient_columns[c] == kTagLtpRowId) cells[c] = u32_le_bytes(static_cast<uint32_t>(r + 1));
            if (spec.recipient_columns[c] == kTagLtpRowVer) cells[c] = u32_le_bytes(static_cast<uint32_t>(r + 7));
        }
        rows.emplace_back(static_cast<uint32_t>(r + 1), cells);
    }
    uint32_t counter = kFirstSubnodeIndex;
    auto table = write_table_context(spec.recipient_columns, rows, counter);
    if (!table) throw std::runtime_error(table.error().to_string());
    return SubnodeSpec(nid::kRecipientTableSubnode, std::move(table->data), std::move(table->subnodes));
}

inline OutputNode encode_spec(const MessageSpec& spec, NodeId nid, NodeId parent) {
    std::vector<SubnodeSpec> subs;
    if (spec.as_table) {
        SubnodeSpec table = encode_recipients(spec);
        OutputNode node;
        node.data = std::move(table.data).take();
        node.subnodes = std::move(table.children);
        node.nid = nid;
        node.parent_nid = parent;
        return node;
    }
    if (!spec.recipient_columns.empty()) subs.push_back(encode_recipients(spec));
    if (spec.recipients_as_properties) {
        auto pc = encode_property_node(nid::kRecipientTableSubnode, 0, spec.properties, {});
        if (!pc) throw std::runtime_error(pc.error().to_string());
        subs.emplace_back(nid::kRecipientTableSubnode, std::move(pc->data), std::move(pc->subnodes));
    }
    for (uint32_t i = 0; i < spec.attachments.size(); ++i) {
        const AttachmentSpec& a = spec.attachments[i];
        std::vector<LogicalProperty> props = a.properties;
        std::vector<SubnodeSpec> children;
        if (a.embedded) {
            const NodeId inner = embedded_message_nid(i);
            OutputNode encoded = encode_spec(*a.embedded, inner, 0);
            if (a.ref != AttachedRef::None) {
                Bytes object = u32_le_bytes(inner);
                append_u32_le(object, static_cast<uint32_t>(measure_encoded_size(encoded.data, encoded.subnodes)));
                props.push_back(typed_property(kPidTagAttachDataBinary, kPtObject, object));
            }
            if (a.ref != AttachedRef::MissingSubnode)
                children.emplace_back(inner, std::move(encoded.data), std::move(encoded.subnodes));
        }
        const NodeId attach_nid = attachment_subnode_nid(i);
        auto attachment = encode_property_node(attach_nid, 0, props, std::move(children));
        if (!attachment) throw std::runtime_error(attachment.error().to_string());
        subs.emplace_back(attach_nid, std::move(attachment->data), std::move(attachment->subnodes));
    }
    auto node = encode_property_node(nid, parent, spec.properties, std::move(subs));
    if (!node) throw std::runtime_error(node.error().to_string());
    if (spec.drop_value_subnodes)
        std::erase_if(node->subnodes, [](const SubnodeSpec& s) {
            return nid::type_of(s.nid) != nid::kTypeAttachment && s.nid != nid::kRecipientTableSubnode;
        });
    return std::move(*node);
}

// NIDs of the hand-made messages: the k-th spec's node.
inline NodeId spec_message_nid(uint32_t k) { return nid::make(0x30000 + k, nid::kTypeNormalMessage); }

// A store from the builder with the specs' message nodes added, opened.
struct SpecStore {
    explicit SpecStore(const std::vector<MessageSpec>& specs) {
        image = build_store(viewer_plan({PlanFolder{"Inbox", "IPF.Note", {plan_message("base")}, {}}}),
                            [&specs](std::vector<OutputNode>& nodes) {
                                for (uint32_t k = 0; k < specs.size(); ++k)
                                    nodes.push_back(encode_spec(specs[k], spec_message_nid(k), nid::kIpmSubtree));
                            });
        auto opened = open_pst(std::vector<uint8_t>(image), standard_reader_limits());
        if (!opened) throw std::runtime_error(opened.error().to_string());
        file.emplace(std::move(*opened));
    }
    std::vector<uint8_t> image;
    std::optional<PstFile> file;
};

// A property set of its own, the map's first GUID (index 3).
inline constexpr std::array<uint8_t, 16> kTestPropertySet = {0x20, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                             0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// One entry of a source map (assigned member by member: g++ 12 warns about
// the variant of an aggregate initialised in place).
inline NamedPropertyEntry named_entry(std::variant<std::string, uint32_t> name, uint16_t guid_index,
                                      uint16_t property_index) {
    NamedPropertyEntry e;
    e.name = std::move(name);
    e.guid_index = guid_index;
    e.property_index = property_index;
    return e;
}

// A source map defining 0x8005 (numeric 0x8233 in the test set) and 0x8002
// (the string "Keywords" in PS_PUBLIC_STRINGS); nothing else.
inline NameToIdMap test_name_map() {
    NameToIdMap map;
    map.guids = {kTestPropertySet};
    map.entries.push_back(named_entry(uint32_t{0x8233}, 3, 5));
    map.entries.push_back(named_entry(std::string("Keywords"), 2, 2));
    map.bucket_count = 251;
    return map;
}

}  // namespace kelvane::testing
