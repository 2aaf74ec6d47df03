#pragma once
// Three small stores to merge. Alpha is the base. Beta matches some of its
// folders by name in another case, adds a folder that carries a named
// property, fills a subfolder whose parent gains nothing, has a message in
// its wastebasket, and numbers the named properties it shares with Alpha
// differently (its 0x8000 is Alpha's 0x8001). Gamma has Beta's store name,
// an "ARCHIVE" folder and a message with an embedded message.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-writer/ltp/table_context_writer.hpp"
#include "kelvane/pst-writer/store/message_nodes.hpp"
#include "kelvane/pst-writer/store/template_columns.hpp"
#include "merge_fixtures.hpp"

namespace kelvane::testing {

// Named IDs of the scenario, in the stores that define them.
inline constexpr uint16_t kAlphaCommon = 0x8000;    // LID 0x8205 of kCommonSet
inline constexpr uint16_t kAlphaKeywords = 0x8001;  // "Keywords" of PS_PUBLIC_STRINGS
inline constexpr uint16_t kBetaKeywords = 0x8000;
inline constexpr uint16_t kBetaProject = 0x8001;  // "Project" of kOtherSet: new to the output
inline constexpr uint16_t kBetaCommon = 0x8002;

inline NameToIdMap alpha_names() {
    NameToIdMap m;
    m.guids = {kCommonSet};
    m.entries = {named_lid(0x8205, 3, 0), named_string("Keywords", 2, 1)};
    m.bucket_count = 251;
    return m;
}

inline NameToIdMap beta_names() {
    NameToIdMap m;
    m.guids = {kOtherSet, kCommonSet};
    m.entries = {named_string("Keywords", 2, 0), named_string("Project", 3, 1), named_lid(0x8205, 4, 2)};
    m.bucket_count = 251;
    return m;
}

inline std::vector<uint8_t> alpha_store() {
    PlanMessage with_file = rich_message("Alpha two", "Second body\r\n", true);
    with_file.attachments.push_back(plan_attachment("alpha.bin", byte_pattern(3000, 1)));
    StorePlan plan = store_plan("Alpha",
                                {plan_folder("Inbox", {rich_message("Alpha one", "First body\r\n"), with_file}),
                                 plan_folder("Archive", {}, {plan_folder("2023", {rich_message("Alpha archived", "Old\r\n", true)})}),
                                 plan_folder("Archive (2)"),
                                 plan_folder("Parent", {}, {plan_folder("Child", {rich_message("Alpha child", "Kid\r\n")})})},
                                0x10);
    return build_store(plan, [](std::vector<OutputNode>& nodes) {
        set_name_map(nodes, alpha_names());
        set_node_properties(nodes, plan_message_nid(0),
                            {unicode_property(kAlphaKeywords, "alpha keyword"), long_property(kAlphaCommon, 7)});
    });
}

// Folders of Beta in pre-order: inbox 0, Archive 1, 2023 2, Projects 3,
// Parent 4, Child 5; its messages: Beta one 0, Beta two 1, Beta archived 2,
// Beta project 3, Beta child 4.
inline PlanMessage beta_two() {
    PlanMessage with_file = rich_message("Beta two", "Beta second\r\n", true);
    with_file.attachments.push_back(plan_attachment("beta.txt", byte_pattern(700, 9)));
    with_file.attachments.push_back(plan_attachment("empty.dat", {}));
    return with_file;
}
inline PlanMessage beta_archived() { return rich_message("Beta archived", "Beta old\r\n"); }

inline std::vector<uint8_t> beta_store() {
    StorePlan plan = store_plan(
        "Beta",
        {plan_folder("inbox", {rich_message("Beta one", "Beta first\r\n"), beta_two()}),
         plan_folder("Archive", {}, {plan_folder("2023", {beta_archived()})}),
         plan_folder("Projects", {rich_message("Beta project", "Plans\r\n")}),
         plan_folder("Parent", {}, {plan_folder("Child", {rich_message("Beta child", "Beta kid\r\n", true)})})},
        0x30);
    return build_store(plan, [](std::vector<OutputNode>& nodes) {
        set_name_map(nodes, beta_names());
        set_node_properties(nodes, plan_message_nid(0),
                            {unicode_property(kBetaKeywords, "beta keyword"), long_property(kBetaProject, 9),
                             long_property(kBetaCommon, 3)});
        set_node_properties(nodes, user_folder_nid(3), {long_property(kBetaProject, 77)});
    });
}

// Adds to the message `host` (which has attachments already) an attachment
// that embeds `inner`, a message node of another store, as the subnode
// `embedded_nid`.
inline void embed_message(std::vector<OutputNode>& nodes, NodeId host, const OutputNode& inner,
                          NodeId embedded_nid = nid::make(0x10100, nid::kTypeNormalMessage)) {
    OutputNode* h = find_output_node(nodes, host);
    ASSERT_NE(h, nullptr);
    const NodeId kEmbeddedNid = embedded_nid;
    std::vector<uint8_t> object;
    append_u32_le(object, kEmbeddedNid);
    append_u32_le(object, static_cast<uint32_t>(measure_encoded_size(inner.data, inner.subnodes)));
    uint32_t attachments = 0;
    for (const SubnodeSpec& s : h->subnodes)
        if ((s.nid & 0x1F) == 0x05) ++attachments;
    const NodeId attach_nid = attachment_subnode_nid(attachments);
    std::vector<LogicalProperty> props = {
        long_property(kPidTagAttachSize, 0), unicode_property(kPidTagDisplayName, "embedded"),
        LogicalProperty{object, kPidTagAttachDataBinary, kPtObject}, long_property(kPidTagAttachMethod, 5),
        long_property(kPidTagRenderingPosition, 0xFFFFFFFF)};
    std::vector<SubnodeSpec> embedded;
    embedded.emplace_back(kEmbeddedNid, inner.data, inner.subnodes);
    auto attachment = encode_property_node(attach_nid, 0, props, std::move(embedded));
    ASSERT_TRUE(attachment.has_value()) << attachment.error().to_string();
    h->subnodes.emplace_back(attach_nid, std::move(attachment->data), std::move(attachment->subnodes));

    std::vector<LogicalRow> rows;
    uint32_t version = 1;
    for (const SubnodeSpec& s : h->subnodes) {
        if ((s.nid & 0x1F) != 0x05) continue;
        auto map = read_property_map(s.data, s.children);
        ASSERT_TRUE(map.has_value()) << map.error().to_string();
        std::vector<LogicalProperty> list;
        for (auto& [id, v] : *map) list.push_back(LogicalProperty{v.value, id, v.prop_type});
        rows.push_back(build_row_cells(attachment_table_columns(), s.nid, version++, list));
    }
    uint32_t counter = kFirstSubnodeIndex;
    auto table = write_table_context(attachment_table_columns(), rows, counter);
    ASSERT_TRUE(table.has_value()) << table.error().to_string();
    for (SubnodeSpec& s : h->subnodes) {
        if (s.nid == nid::kAttachmentTableSubnode) s = SubnodeSpec(s.nid, std::move(table->data), std::move(table->subnodes));
    }
}

inline std::vector<uint8_t> gamma_store() {
    // The embedded message: the only message of a store of its own.
    auto inner_nodes = store_node_list(store_plan("Inner", {plan_folder("Inner", {rich_message("Inner note", "Inside\r\n")})}, 0x70));
    EXPECT_TRUE(inner_nodes.has_value());
    OutputNode inner = *find_output_node(inner_nodes->nodes, plan_message_nid(0));

    PlanMessage host = rich_message("Gamma host", "Carries a message\r\n");
    host.attachments.push_back(plan_attachment("gamma.bin", byte_pattern(9000, 5)));
    StorePlan plan = store_plan("Beta",
                                {plan_folder("Inbox", {host}), plan_folder("ARCHIVE", {rich_message("Gamma archived", "G\r\n")})},
                                0x50);
    return build_store(plan, [&inner](std::vector<OutputNode>& nodes) { embed_message(nodes, plan_message_nid(0), inner); });
}

// A store named `name` whose Inbox holds two messages, "{name} host" and
// "{name} second"; the host carries a file and an attached message, "{name}
// attached" (body `inner_body`, by default "Written inside {name}"), that has
// a file of its own and is the subnode `attached_nid`, a NID of the kind the
// mail client gives attached messages: from the counter of top-level
// messages. With `nested_nid`, the attached message carries one more, "{name}
// nested" with a file "deep.txt", as the subnode `nested_nid`.
inline std::vector<uint8_t> attached_message_store(const std::string& name, NodeId attached_nid,
                                                   const std::string& inner_body = "",
                                                   std::optional<NodeId> nested_nid = std::nullopt) {
    PlanMessage inner_message = rich_message(name + " attached",
                                             inner_body.empty() ? "Written inside " + name + "\r\n" : inner_body);
    inner_message.attachments.push_back(plan_attachment("inside.txt", byte_pattern(400, 7)));
    auto inner_nodes = store_node_list(store_plan("Inner", {plan_folder("Inner", {inner_message})}, 0x71));
    EXPECT_TRUE(inner_nodes.has_value());
    if (nested_nid) {
        PlanMessage nested_message = rich_message(name + " nested", "Nested in " + name + "\r\n");
        nested_message.attachments.push_back(plan_attachment("deep.txt", byte_pattern(300, 4)));
        auto nested_nodes = store_node_list(store_plan("Nested", {plan_folder("Nested", {nested_message})}, 0x72));
        EXPECT_TRUE(nested_nodes.has_value());
        const OutputNode nested = *find_output_node(nested_nodes->nodes, plan_message_nid(0));
        embed_message(inner_nodes->nodes, plan_message_nid(0), nested, *nested_nid);
    }
    OutputNode inner = *find_output_node(inner_nodes->nodes, plan_message_nid(0));

    PlanMessage host = rich_message(name + " host", "Carries " + name + "'s message\r\n");
    host.attachments.push_back(plan_attachment("outside.bin", byte_pattern(600, 2)));
    StorePlan plan = store_plan(name, {plan_folder("Inbox", {host, rich_message(name + " second", "Two\r\n")})}, 0x90);
    return build_store(plan, [&](std::vector<OutputNode>& nodes) {
        embed_message(nodes, plan_message_nid(0), inner, attached_nid);
    });
}

}  // namespace kelvane::testing
