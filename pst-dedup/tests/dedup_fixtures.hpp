#pragma once
// Stores for the dedup tests, made by the project's store builder and edited
// at the node level where a case needs what the builder does not write.
//
// The duplicates store. The builder numbers a folder's subfolders' messages
// before its own, and the mailbox lists folders by name, so its messages
// (plan message numbers) stand in candidate order as:
//   Inbox: 1 "Alpha" (body CR LF, a file), 2 an exact copy of 1, 3 "Beta",
//          4 "Alpha" with LF line ends and two more at the end;
//   Inbox/Sub: 0 an exact copy of 1;
//   Order: 9 "Delta" (recipients one, two; files a, b), 10 the same with
//          recipients and files in the other order;
//   Other: 5 and 6 "Gamma", the same but for a property no content key
//          reads; 7 and 8 appointments "Meeting" that differ the same way.
// Messages the builder writes from one plan are not byte-identical (their
// search keys differ), so the exact copies are node copies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../pst-merge/tests/merge_scenarios.hpp"
#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/messaging/name_to_id_map_reader.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-split/mailbox.hpp"

namespace kelvane::testing {

inline constexpr uint16_t kPidTagLastVerbExecuted = 0x1081;  // read by no content key

inline PlanMessage alpha_message(std::string body = "Line one\r\nLine two\r\n") {
    PlanMessage m = rich_message("Alpha", std::move(body));
    m.attachments.push_back(plan_attachment("alpha.bin", byte_pattern(2500, 3)));
    return m;
}

inline PlanMessage appointment(std::string subject) {
    PlanMessage m = rich_message(std::move(subject), "Room 4\r\n");
    m.message_class = "IPM.Appointment";
    return m;
}

inline PlanMessage delta_message(bool swapped) {
    PlanMessage m = rich_message("Delta", "Order\r\n");
    m.recipients.clear();
    PlanRecipient one{"Reader One", "one@example.com", 1};
    PlanRecipient two{"Reader Two", "two@example.com", 1};
    PlanAttachment a = plan_attachment("a.txt", byte_pattern(100, 1));
    PlanAttachment b = plan_attachment("b.txt", byte_pattern(120, 2));
    m.recipients = swapped ? std::vector<PlanRecipient>{two, one} : std::vector<PlanRecipient>{one, two};
    m.attachments = swapped ? std::vector<PlanAttachment>{b, a} : std::vector<PlanAttachment>{a, b};
    return m;
}

inline StorePlan duplicates_plan() {
    return store_plan("Duplicates",
                      {plan_folder("Inbox",
                                   {alpha_message(), alpha_message(), rich_message("Beta", "Other\r\n"),
                                    alpha_message("Line one\nLine two\n\n\n")},
                                   {plan_folder("Sub", {alpha_message()})}),
                       plan_folder("Other", {rich_message("Gamma", "G\r\n"), rich_message("Gamma", "G\r\n"),
                                             appointment("Meeting"), appointment("Meeting")}),
                       plan_folder("Order", {delta_message(false), delta_message(true)})},
                      0x20);
}

inline void mark_outside_keys(std::vector<OutputNode>& nodes) {
    set_node_properties(nodes, plan_message_nid(6), {long_property(kPidTagLastVerbExecuted, 0x105)});
    set_node_properties(nodes, plan_message_nid(8), {long_property(kPidTagLastVerbExecuted, 0x105)});
}

// Message `to` becomes a node copy of message `from`.
inline void copy_message_node(std::vector<OutputNode>& nodes, NodeId from, NodeId to) {
    OutputNode* source = find_output_node(nodes, from);
    OutputNode* target = find_output_node(nodes, to);
    ASSERT_TRUE(source != nullptr && target != nullptr);
    target->data = source->data;
    target->subnodes = source->subnodes;
}

inline std::vector<uint8_t> duplicates_store(const NodeEdit& more = {}) {
    return build_store(duplicates_plan(), [&](std::vector<OutputNode>& nodes) {
        mark_outside_keys(nodes);
        copy_message_node(nodes, plan_message_nid(1), plan_message_nid(2));
        copy_message_node(nodes, plan_message_nid(1), plan_message_nid(0));
        if (more) more(nodes);
    });
}

// The first attachment of message `nid` turned into a copy of its attachment
// table: a node that is no property context, which no key of content can read.
inline void spoil_first_attachment(std::vector<OutputNode>& nodes, NodeId nid) {
    OutputNode* n = find_output_node(nodes, nid);
    ASSERT_NE(n, nullptr);
    const SubnodeSpec* table = nullptr;
    for (const SubnodeSpec& s : n->subnodes)
        if (s.nid == nid::kAttachmentTableSubnode) table = &s;
    ASSERT_NE(table, nullptr);
    const SubnodeSpec copy = *table;
    for (SubnodeSpec& s : n->subnodes) {
        if ((s.nid & 0x1F) != nid::kTypeAttachment) continue;
        s = SubnodeSpec(s.nid, copy.data, copy.children);
        return;
    }
    FAIL() << "no attachment";
}

struct LoadedImage {
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    PstFile file;
    Mailbox mailbox;
    NameToIdMap names;
};

inline LoadedImage load_image_store(std::vector<uint8_t> image) {
    auto held = std::make_shared<const std::vector<uint8_t>>(std::move(image));
    auto file = open_pst(PstSource(std::span<const uint8_t>(*held)), standard_reader_limits());
    if (!file) throw std::runtime_error(file.error().to_string());
    auto mailbox = load_mailbox(*file);
    if (!mailbox) throw std::runtime_error(mailbox.error().to_string());
    auto names = read_name_to_id_map_strict(*file);
    if (!names) throw std::runtime_error(names.error().to_string());
    return LoadedImage{held, std::move(*file), std::move(*mailbox), std::move(*names)};
}

inline std::vector<uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Flips one byte of the header's last reserved field, which no CRC covers and
// no reader looks at: the file's hash changes, its reading does not.
inline void touch_reserved_byte(const std::filesystem::path& path) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.is_open()) << path;
    f.seekg(540);
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x5A);
    f.seekp(540);
    f.write(&c, 1);
    ASSERT_TRUE(f.flush());
}

inline void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace kelvane::testing
