#pragma once
// Stores for the merge tests, made by the project's store builder and edited
// at the node level: named properties on messages and folders (with a
// name-to-ID map of the test's choosing), and loaded as merge inputs from
// memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/pst-format/catalog/guids.hpp"
#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/messaging/name_to_id_map.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-merge/merge_builder.hpp"
#include "kelvane/pst-merge/merge_input.hpp"
#include "kelvane/pst-split/mailbox.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-writer/logical/encode_logical_node.hpp"
#include "kelvane/pst-writer/logical/logical_object.hpp"
#include "kelvane/pst-writer/logical/property_map.hpp"
#include "kelvane/pst-writer/logical/name_to_id_map_encoder.hpp"
#include "kelvane/pst-writer/store/build_context.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "kelvane/pst-writer/write_pst.hpp"
#include "viewer_store.hpp"

namespace kelvane::testing {

// {00062002-0000-0000-C000-000000000046}, the property set of the one named
// property a new store's map holds (LID 0x8205 as 0x8000).
inline constexpr PropertySetGuid kCommonSet = {0x02, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                               0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// Another property set, for names only one input knows.
inline constexpr PropertySetGuid kOtherSet = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                              0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01};

inline NamedPropertyEntry named_lid(uint32_t lid, uint16_t guid_index, uint16_t property_index) {
    return NamedPropertyEntry{lid, guid_index, property_index};
}
inline NamedPropertyEntry named_string(std::string name, uint16_t guid_index, uint16_t property_index) {
    return NamedPropertyEntry{std::move(name), guid_index, property_index};
}

inline PlanFolder plan_folder(std::string name, std::vector<PlanMessage> messages = {},
                              std::vector<PlanFolder> children = {}, std::string container_class = "IPF.Note") {
    PlanFolder f;
    f.name = std::move(name);
    f.container_class = std::move(container_class);
    f.messages = std::move(messages);
    f.children = std::move(children);
    return f;
}

inline PlanMessage rich_message(std::string subject, std::string body, bool read = false) {
    PlanMessage m = plan_message(std::move(subject), "Sender", read);
    m.text_body = std::move(body);
    m.delivery_time = filetime_of_unix(1'700'000'000);
    m.recipients.push_back(PlanRecipient{"Reader One", "one@example.com", 1});
    m.recipients.push_back(PlanRecipient{"Reader Two", "two@example.com", 2});
    return m;
}

inline PlanAttachment plan_attachment(std::string name, std::vector<uint8_t> data) {
    PlanAttachment a;
    a.file_name = std::move(name);
    a.data = std::move(data);
    a.mime_type = "application/octet-stream";
    return a;
}

inline std::vector<uint8_t> byte_pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 7));
    return out;
}

inline StorePlan store_plan(std::string name, std::vector<PlanFolder> folders, uint8_t key_seed) {
    StorePlan plan = viewer_plan(std::move(folders), std::move(name));
    for (int i = 0; i < 16; ++i) plan.record_key[i] = static_cast<uint8_t>(key_seed + i);
    return plan;
}

inline OutputNode* find_output_node(std::vector<OutputNode>& nodes, NodeId nid) {
    for (OutputNode& n : nodes)
        if (n.nid == nid) return &n;
    return nullptr;
}

// The node's property list with `extra` set (replacing properties of the same
// ID), encoded again; its subnodes other than value subnodes stay.
inline void set_node_properties(std::vector<OutputNode>& nodes, NodeId nid, const std::vector<LogicalProperty>& extra) {
    OutputNode* n = find_output_node(nodes, nid);
    ASSERT_NE(n, nullptr) << "no node 0x" << std::hex << nid;
    auto map = read_property_map(n->data, n->subnodes);
    ASSERT_TRUE(map.has_value()) << map.error().to_string();
    for (const LogicalProperty& p : extra) (*map)[p.prop_id] = PropertyMapValue{p.prop_type, p.value};
    std::vector<LogicalProperty> list;
    for (auto& [id, v] : *map) list.push_back(LogicalProperty{v.value, id, v.prop_type});
    std::vector<SubnodeSpec> carried = n->subnodes;
    std::erase_if(carried, [](const SubnodeSpec& s) { return (s.nid & 0x1F) == 0x1F; });
    auto encoded = encode_property_node(nid, n->parent_nid, list, std::move(carried));
    ASSERT_TRUE(encoded.has_value()) << encoded.error().to_string();
    *n = std::move(*encoded);
}

inline void set_name_map(std::vector<OutputNode>& nodes, const NameToIdMap& map) {
    OutputNode* n = find_output_node(nodes, nid::kNameToIdMap);
    ASSERT_NE(n, nullptr);
    auto encoded = encode_property_node(nid::kNameToIdMap, n->parent_nid, encode_name_to_id_map(map), {});
    ASSERT_TRUE(encoded.has_value()) << encoded.error().to_string();
    *n = std::move(*encoded);
}

// The NID of the folder the builder writes for the k-th user folder of a plan
// in pre-order (k from 0).
inline NodeId user_folder_nid(uint32_t k) { return nid::make(kFirstUserFolderIndex + k, nid::kTypeNormalFolder); }
// The NID of the k-th message of a plan (k from 0).
inline NodeId plan_message_nid(uint32_t k) { return nid::make(kFirstMessageIndex + k, nid::kTypeNormalMessage); }

// A store image opened as a file.
struct OpenedStore {
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    PstFile file;
};

inline std::optional<OpenedStore> open_store_image(std::vector<uint8_t> bytes) {
    auto held = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    auto file = open_pst(PstSource(std::span<const uint8_t>(*held)), standard_reader_limits());
    if (!file) {
        ADD_FAILURE() << file.error().to_string();
        return std::nullopt;
    }
    return OpenedStore{held, std::move(*file)};
}

// Loads each (label, image) as a merge input; a failure fails the test.
inline std::vector<MergeInput> load_inputs(std::vector<std::pair<std::string, std::vector<uint8_t>>> images) {
    std::vector<MergeInput> inputs;
    for (auto& [label, bytes] : images) {
        auto input = load_merge_input(label, InputSource::memory(std::move(bytes)), standard_reader_limits());
        if (!input) {
            ADD_FAILURE() << label << ": " << input.error().to_string();
            return {};
        }
        inputs.push_back(std::move(*input));
    }
    return inputs;
}

// The merged store written into memory (its deferred contents tables read
// on `workers` threads, by default one a core), or empty with a test failure.
inline std::vector<uint8_t> write_merged_image(const MergedStore& store, Workers workers = {}) {
    MergedNodeSource source(store, workers);
    auto image = write_pst_file<MergeError>(source, static_cast<uint8_t>(store.inputs.front().file.header.crypt_method),
                                            InMemoryImage{});
    if (!image) {
        ADD_FAILURE() << image.error().to_string();
        return {};
    }
    return std::move(*image);
}

// Every node of a merged store as the node source hands it out (taking of
// the base's messages what `takes` asks for).
inline std::vector<OutputNode> pull_merged_nodes(const MergedStore& store, BaseCopyTakes takes = {}) {
    MergedNodeSource source(store, {}, takes);
    std::vector<OutputNode> nodes;
    for (;;) {
        auto item = source.next_node();
        if (!item) {
            ADD_FAILURE() << item.error().to_string();
            return {};
        }
        if (!item->has_value()) return nodes;
        nodes.push_back(std::move(**item));
    }
}

inline std::vector<uint8_t> write_nodes(std::vector<OutputNode> nodes, uint8_t crypt_method) {
    NodeListSource<NdbWriteError> source(std::move(nodes));
    auto image = write_pst_file(source, crypt_method, InMemoryImage{});
    if (!image) {
        ADD_FAILURE() << image.error().to_string();
        return {};
    }
    return std::move(*image);
}

// Node edits that need the decoded content of a store's nodes: `original` is
// the store the nodes were read from (before any edit).

// The table node, edited as a LogicalTable and encoded again.
inline void edit_table_node(std::vector<OutputNode>& nodes, const PstFile& original, NodeId nid,
                            const std::function<void(LogicalTable&)>& edit) {
    auto object = load_logical_object(original, nid);
    ASSERT_TRUE(object.has_value() && object->node.is_table()) << "table 0x" << std::hex << nid;
    edit(*object->node.table());
    auto encoded = encode_logical_node(std::move(*object));
    ASSERT_TRUE(encoded.has_value()) << encoded.error().to_string();
    OutputNode* n = find_output_node(nodes, nid);
    ASSERT_NE(n, nullptr);
    n->data = std::move(encoded->data);
    n->subnodes = std::move(encoded->subnodes);
}

// A PT_LONG property of a node of the original store (0 when absent).
inline uint32_t long_value_of(const PstFile& original, NodeId nid, uint16_t prop_id) {
    auto object = load_logical_object(original, nid);
    if (!object || !object->node.is_properties()) return 0;
    for (const LogicalProperty& p : *object->node.properties())
        if (p.prop_id == prop_id && p.value.size() == 4) return read_u32_le(p.value, 0);
    return 0;
}

// The row with its row ID (and its PidTagLtpRowId cell) changed.
inline LogicalRow with_row_id(const std::vector<uint32_t>& columns, const LogicalRow& row, uint32_t row_id) {
    std::vector<std::optional<std::vector<uint8_t>>> cells;
    for (size_t c = 0; c < columns.size(); ++c) {
        auto cell = row.cell(c);
        if (columns[c] == kTagLtpRowId) {
            cells.push_back(long_property(0, row_id).value);
        } else if (cell) {
            cells.emplace_back(std::vector<uint8_t>(cell->begin(), cell->end()));
        } else {
            cells.emplace_back();
        }
    }
    return LogicalRow(row_id, cells);
}

// Moves the message's row out of `from`'s contents table and, with `to`,
// into `to`'s (without, the message node goes too), keeping the folders'
// content counts right; both folders' unread counts become 0.
inline void move_message_row(std::vector<OutputNode>& nodes, const PstFile& original, NodeId message, NodeId from,
                             std::optional<NodeId> to) {
    std::optional<LogicalRow> row;
    edit_table_node(nodes, original, nid::contents_table(from), [&](LogicalTable& t) {
        auto at = std::find_if(t.rows.begin(), t.rows.end(), [&](const LogicalRow& r) { return r.row_id == message; });
        ASSERT_NE(at, t.rows.end());
        row = *at;
        t.rows.erase(at);
    });
    set_node_properties(nodes, from, {long_property(kPidTagContentCount, long_value_of(original, from, kPidTagContentCount) - 1),
                                      long_property(kPidTagContentUnreadCount, 0)});
    if (!to) {
        std::erase_if(nodes, [&](const OutputNode& n) { return n.nid == message; });
        return;
    }
    ASSERT_TRUE(row.has_value());
    edit_table_node(nodes, original, nid::contents_table(*to), [&](LogicalTable& t) {
        LogicalRow moved = *row;
        t.rows.push_back(std::move(moved));
    });
    set_node_properties(nodes, *to, {long_property(kPidTagContentCount, long_value_of(original, *to, kPidTagContentCount) + 1),
                                     long_property(kPidTagContentUnreadCount, 0)});
    find_output_node(nodes, message)->parent_nid = *to;
}

// Every folder's row in its parent's hierarchy table holds the counts and the
// subfolder flag of the folder's own property context.
inline void expect_hierarchy_rows_agree(const PstFile& file, const MailboxFolder& folder) {
    if (folder.children.empty()) return;  // some stores have no hierarchy table for a leaf folder
    auto table = load_logical_object(file, nid::hierarchy_table(folder.nid));
    ASSERT_TRUE(table.has_value()) << table.error().to_string();
    ASSERT_TRUE(table->node.is_table());
    const LogicalTable& t = *table->node.table();
    for (const MailboxFolder& child : folder.children) {
        auto pc = load_logical_object(file, child.nid);
        ASSERT_TRUE(pc.has_value() && pc->node.is_properties());
        const auto row = std::find_if(t.rows.begin(), t.rows.end(), [&](const LogicalRow& r) { return r.row_id == child.nid; });
        ASSERT_NE(row, t.rows.end()) << "no hierarchy row for folder " << child.name;
        for (size_t c = 0; c < t.columns.size(); ++c) {
            const uint16_t id = property_tag_id(t.columns[c]);
            if (id != kPidTagContentCount && id != kPidTagContentUnreadCount && id != kPidTagSubfolders) continue;
            const auto& props = *pc->node.properties();
            const auto p = std::find_if(props.begin(), props.end(), [id](const LogicalProperty& x) { return x.prop_id == id; });
            ASSERT_NE(p, props.end());
            const auto cell = row->cell(c);
            ASSERT_TRUE(cell.has_value());
            EXPECT_EQ(std::vector<uint8_t>(cell->begin(), cell->end()), p->value)
                << "folder " << child.name << " property 0x" << std::hex << id;
        }
        expect_hierarchy_rows_agree(file, child);
    }
}

// "path: subject" for every message of the tree below `folder` (paths from
// the folder's children), sorted.
inline void collect_subjects(const MailboxFolder& folder, const std::string& path, std::vector<std::string>& out) {
    for (const MessageSummary& m : folder.messages) out.push_back(path + ": " + m.subject.value());
    for (const MailboxFolder& child : folder.children) collect_subjects(child, path + "/" + child.name, out);
}

inline std::vector<std::string> subjects_by_folder(const PstFile& file) {
    auto mailbox = load_mailbox(file);
    if (!mailbox) {
        ADD_FAILURE() << mailbox.error().to_string();
        return {};
    }
    std::vector<std::string> out;
    collect_subjects(mailbox->root_folder, "", out);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace kelvane::testing
