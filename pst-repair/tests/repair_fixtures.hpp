#pragma once
// Stores for the repair tests, written by the project's store builder, then
// edited at the node level or damaged by byte patches of the written image.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "byte_patch.hpp"
#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/crc.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-writer/logical/encode_logical_node.hpp"
#include "kelvane/pst-writer/logical/property_map.hpp"
#include "viewer_store.hpp"

namespace kelvane::testing {

inline PlanMessage repair_message(std::string subject, bool read = false) {
    PlanMessage m = plan_message(std::move(subject), "Sender", read);
    m.text_body = "body of " + m.subject;
    m.delivery_time = filetime_of_unix(1'700'000'000);
    m.recipients.push_back(PlanRecipient{"Reader", "reader@example.com", 1});
    return m;
}

inline PlanFolder repair_folder(std::string name, std::vector<PlanMessage> messages = {},
                                std::vector<PlanFolder> children = {}) {
    PlanFolder f;
    f.name = std::move(name);
    f.container_class = "IPF.Note";
    f.messages = std::move(messages);
    f.children = std::move(children);
    return f;
}

// Inbox (three messages, the second with an attachment), Archive with a
// child Old (one message).
inline StorePlan repair_plan() {
    PlanMessage with_attachment = repair_message("second", true);
    PlanAttachment a;
    a.file_name = "data.bin";
    a.data = std::vector<uint8_t>(3000, 0x5A);
    a.mime_type = "application/octet-stream";
    with_attachment.attachments.push_back(std::move(a));
    return viewer_plan({repair_folder("Inbox", {repair_message("first"), std::move(with_attachment),
                                                repair_message("third")}),
                        repair_folder("Archive", {}, {repair_folder("Old", {repair_message("old one", true)})})},
                       "Damaged store");
}

// The node's property list with `extra` set, encoded again.
inline void set_properties(std::vector<OutputNode>& nodes, NodeId nid, const std::vector<LogicalProperty>& extra) {
    for (OutputNode& n : nodes) {
        if (n.nid != nid) continue;
        auto map = read_property_map(n.data, n.subnodes);
        if (!map) throw std::runtime_error(map.error().to_string());
        for (const LogicalProperty& p : extra) (*map)[p.prop_id] = PropertyMapValue{p.prop_type, p.value};
        std::vector<LogicalProperty> list;
        for (auto& [id, v] : *map) list.push_back(LogicalProperty{v.value, id, v.prop_type});
        std::vector<SubnodeSpec> carried = n.subnodes;
        std::erase_if(carried, [](const SubnodeSpec& s) { return (s.nid & 0x1F) == 0x1F; });
        auto encoded = encode_property_node(nid, n.parent_nid, list, std::move(carried));
        if (!encoded) throw std::runtime_error(encoded.error().to_string());
        n = std::move(*encoded);
        return;
    }
    throw std::invalid_argument("no such node");
}

// Moves the node under another nidParent.
inline void set_parent(std::vector<OutputNode>& nodes, NodeId nid, NodeId parent) {
    for (OutputNode& n : nodes)
        if (n.nid == nid) n.parent_nid = parent;
}

// The NID of the folder named `name` among the nodes, or 0.
inline NodeId folder_named(const std::vector<OutputNode>& nodes, std::string_view name) {
    for (const OutputNode& n : nodes) {
        if ((n.nid & 0x1F) != nid::kTypeNormalFolder) continue;
        auto map = read_property_map(n.data, n.subnodes);
        if (!map) continue;
        auto it = map->find(0x3001);
        if (it == map->end()) continue;
        if (decode_utf16le_lossy(it->second.value) == name) return n.nid;
    }
    return 0;
}

// An image held with the file opened over it, leniently.
struct OpenedImage {
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    PstFile file;
    ProblemList problems;
};

inline std::unique_ptr<OpenedImage> open_lenient(std::vector<uint8_t> bytes) {
    auto held = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    auto opened = open_pst_with_problems(PstSource(std::span<const uint8_t>(*held)), standard_reader_limits());
    if (!opened) {
        ADD_FAILURE() << opened.error().to_string();
        return nullptr;
    }
    return std::unique_ptr<OpenedImage>(new OpenedImage{held, std::move(opened->file), std::move(opened->problems)});
}

// The file offset of the first block of node `nid`'s data, read from the
// image's own maps.
inline uint64_t data_block_offset(const std::vector<uint8_t>& image, NodeId nid) {
    auto opened = open_lenient(image);
    if (!opened) return 0;
    const NodeEntry* node = opened->file.node_map.find(nid);
    if (!node) throw std::invalid_argument("no such node");
    const BlockEntry* block = find_block(opened->file, node->bid_data);
    if (!block) throw std::invalid_argument("no such block");
    return block->ib;
}

// Makes the first entry of node `nid`'s subnode block (an SLBLOCK of level
// 0) name that same block as its own subnode tree, the block's CRC sealed
// again, so that the node's subnode tree contains itself.
inline void loop_subnode_tree(std::vector<uint8_t>& image, NodeId nid) {
    uint64_t ib = 0, bid_sub = 0;
    uint16_t cb = 0;
    {
        auto opened = open_lenient(image);
        if (!opened) throw std::invalid_argument("store does not open");
        const NodeEntry* node = opened->file.node_map.find(nid);
        if (!node || node->bid_sub == 0) throw std::invalid_argument("no subnode tree");
        const BlockEntry* block = find_block(opened->file, node->bid_sub);
        if (!block) throw std::invalid_argument("no such block");
        ib = block->ib;
        cb = block->cb;
        bid_sub = node->bid_sub;
    }
    std::span<uint8_t> bytes(image);
    if (bytes[ib] != 0x02 || bytes[ib + 1] != 0x00) throw std::invalid_argument("not an SLBLOCK of level 0");
    put_u64(bytes, ib + 8 + 16, bid_sub);
    const uint64_t slot = (uint64_t{cb} + 16 + 63) / 64 * 64;
    put_u32(bytes, ib + slot - 16 + 4, update_crc32(0, bytes.subspan(ib, cb)));
}

}  // namespace kelvane::testing
