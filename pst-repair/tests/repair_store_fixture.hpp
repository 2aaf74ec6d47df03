#pragma once
// The store of the repair damage table, written once by the project's store
// builder: 200 messages in nested folders (Inbox > Projects > Alpha > Deep,
// Archive > 2023 and 2024, Notes), with senders, To and Cc recipients,
// plain and HTML bodies, attachments of a few bytes to a few data blocks,
// and one message that carries an attached message. Every subject is unique,
// so the independent readers' copies are matched by subject.
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../pst-merge/tests/merge_scenarios.hpp"
#include "repair_fixtures.hpp"

namespace kelvane::testing {

struct RepairStore {
    std::vector<OutputNode> nodes;  // as the builder made them, before writing
    uint8_t crypt_method = 1;
    std::vector<uint8_t> image;
    std::map<std::string, NodeId> folders;   // by name
    std::map<std::string, NodeId> messages;  // by subject
    std::vector<NodeId> message_order;       // ascending NID
    NodeId host = 0;                         // the message that carries the attached one
    NodeId with_attachment = 0;              // a message with a file attachment and a subnode SLBLOCK
};

inline std::string repair_store_subject(uint32_t i) {
    std::string n = std::to_string(i);
    return "message " + std::string(3 - n.size(), '0') + n;
}

inline PlanMessage repair_store_message(uint32_t i) {
    PlanMessage m = plan_message(repair_store_subject(i), "Sender " + std::to_string(i % 17), i % 3 == 0);
    m.sender_address = "sender" + std::to_string(i % 17) + "@example.com";
    m.text_body = "Body of " + m.subject + ".\r\n" + std::string(i % 5 * 40, 'x') + "\r\nEnd.\r\n";
    if (i % 5 == 0) {
        const std::string html = "<html><body><p>" + m.subject + "</p></body></html>";
        m.html_body = std::vector<uint8_t>(html.begin(), html.end());
    }
    m.delivery_time = filetime_of_unix(1'700'000'000 + int64_t{i} * 3600);
    m.sent_time = filetime_of_unix(1'700'000'000 + int64_t{i} * 3600 - 60);
    m.recipients.push_back(PlanRecipient{"Reader " + std::to_string(i % 7), "reader" + std::to_string(i % 7) + "@example.com", 1});
    if (i % 4 == 0) m.recipients.push_back(PlanRecipient{"Copy Reader", "copy@example.com", 2});
    if (i % 8 == 1) {
        // From a few hundred bytes to a few data blocks.
        const size_t size = i % 16 == 1 ? 20'000 + i * 11 : 300 + i * 7;
        m.attachments.push_back(plan_attachment("file-" + std::to_string(i) + ".bin", byte_pattern(size, static_cast<uint8_t>(i))));
    }
    return m;
}

inline StorePlan repair_store_plan() {
    uint32_t next = 0;
    auto messages = [&next](uint32_t count) {
        std::vector<PlanMessage> out;
        for (uint32_t k = 0; k < count; ++k) out.push_back(repair_store_message(next++));
        return out;
    };
    PlanFolder inbox = plan_folder("Inbox", messages(50));
    PlanFolder projects = plan_folder("Projects", messages(30));
    PlanFolder alpha = plan_folder("Alpha", messages(20));
    alpha.children.push_back(plan_folder("Deep", messages(10)));
    projects.children.push_back(std::move(alpha));
    inbox.children.push_back(std::move(projects));
    PlanFolder archive = plan_folder("Archive");
    archive.children.push_back(plan_folder("2023", messages(40)));
    archive.children.push_back(plan_folder("2024", messages(30)));
    PlanFolder notes = plan_folder("Notes", messages(20));
    return store_plan("Repair store", {std::move(inbox), std::move(archive), std::move(notes)}, 0x26);
}

inline std::optional<std::string> node_text(const OutputNode& n, uint16_t prop_id) {
    auto map = read_property_map(n.data, n.subnodes);
    if (!map) return std::nullopt;
    auto it = map->find(prop_id);
    if (it == map->end()) return std::nullopt;
    return decode_utf16le_lossy(it->second.value);
}

inline std::vector<uint8_t> write_repair_nodes(std::vector<OutputNode> nodes, uint8_t crypt_method) {
    NodeListSource<WriterError> source(std::move(nodes));
    auto image = write_pst_file<WriterError>(source, crypt_method, InMemoryImage{},
                                             [](NdbWriteError e) { return WriterError(std::move(e)); });
    if (!image) throw std::runtime_error(image.error().to_string());
    return std::move(*image);
}

inline RepairStore build_repair_store() {
    auto built = store_node_list(repair_store_plan());
    if (!built) throw std::runtime_error(built.error().to_string());
    RepairStore s;
    s.crypt_method = built->crypt_method;
    for (const OutputNode& n : built->nodes) {
        if ((n.nid & 0x1F) == nid::kTypeNormalFolder) {
            if (auto name = node_text(n, 0x3001)) s.folders.emplace(*name, n.nid);
        } else if ((n.nid & 0x1F) == nid::kTypeNormalMessage) {
            if (auto subject = node_text(n, 0x0037)) s.messages.emplace(*subject, n.nid);
        }
    }
    if (s.messages.size() != 200) throw std::logic_error("the repair store lost a message");
    // The attached message: a message of a store of its own, carried by
    // message 009, which has a file attachment already.
    PlanMessage inner_message = repair_store_message(900);
    inner_message.subject = "attached note";
    inner_message.attachments.push_back(plan_attachment("inside.txt", byte_pattern(500, 3)));
    auto inner_nodes = store_node_list(store_plan("Inner", {plan_folder("Inner", {inner_message})}, 0x27));
    if (!inner_nodes) throw std::runtime_error(inner_nodes.error().to_string());
    const OutputNode inner = *find_output_node(inner_nodes->nodes, plan_message_nid(0));
    s.host = s.messages.at(repair_store_subject(9));
    s.with_attachment = s.messages.at(repair_store_subject(17));
    embed_message(built->nodes, s.host, inner, nid::make(0x10100, nid::kTypeNormalMessage));
    for (const auto& [subject, nid] : s.messages) s.message_order.push_back(nid);
    std::sort(s.message_order.begin(), s.message_order.end());
    s.nodes = std::move(built->nodes);
    s.image = write_repair_nodes(s.nodes, s.crypt_method);
    return s;
}

}  // namespace kelvane::testing
