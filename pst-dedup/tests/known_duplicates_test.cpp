// One store with every kind of duplicate and near duplicate side by side,
// grouped in both modes and both scopes: the exact groups, their survivors
// and the messages they remove.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dedup_fixtures.hpp"
#include "kelvane/pst-dedup/group/group.hpp"

namespace kelvane {
namespace {

using testing::plan_message_nid;

// {00062004-0000-0000-C000-000000000046}, the property set of contact
// addresses.
constexpr PropertySetGuid kAddressSet = {0x04, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr uint16_t kStartWhole = 0x8001;   // LID 0x820D of the appointment set
constexpr uint16_t kEmail1 = 0x8002;       // LID 0x8083 of the address set

NameToIdMap known_names() {
    NameToIdMap m;
    m.guids = {testing::kCommonSet, kAddressSet};
    m.entries = {testing::named_lid(0x8205, 3, 0), testing::named_lid(0x820D, 3, 1), testing::named_lid(0x8083, 4, 2)};
    m.bucket_count = 251;
    return m;
}

PlanMessage alpha_with_byte_changed() {
    PlanMessage m = testing::alpha_message();
    m.attachments[0].data[1234] ^= 0x01;
    return m;
}

PlanMessage alpha_with_recipient_changed() {
    PlanMessage m = testing::alpha_message();
    m.recipients[1].address = "three@example.com";
    return m;
}

PlanMessage classed(std::string subject, std::string message_class) {
    PlanMessage m = testing::rich_message(std::move(subject), "Details\r\n");
    m.message_class = std::move(message_class);
    return m;
}

// Plan message numbers, in candidate order (folders are listed by name):
//   "A Inbox":    0 Alpha; 1 a node copy of 0; 2 Alpha with LF line ends;
//                 3 Alpha with one attachment byte changed; 4 Alpha with one
//                 recipient's address changed; 5 Delta; 6 Delta with
//                 recipients and attachments in the other order
//   "B Calendar": 7 appointment (start T1); 8 a node copy of 7 with start T2;
//                 9 a node copy of 7
//   "C Contacts": 10 contact (e-mail a); 11 a node copy of 10 with e-mail b;
//                 12 a node copy of 10
//   "D Copies":   13 a node copy of 0; 14 a node copy of 7; 15 a node copy
//                 of 8
std::vector<uint8_t> known_duplicates_store() {
    const StorePlan plan = testing::store_plan(
        "Known",
        {testing::plan_folder("A Inbox", {testing::alpha_message(), testing::alpha_message(),
                                          testing::alpha_message("Line one\nLine two\n"), alpha_with_byte_changed(),
                                          alpha_with_recipient_changed(), testing::delta_message(false),
                                          testing::delta_message(true)}),
         testing::plan_folder("B Calendar",
                              {classed("Review", "IPM.Appointment"), classed("Review", "IPM.Appointment"),
                               classed("Review", "IPM.Appointment")},
                              {}, "IPF.Appointment"),
         testing::plan_folder("C Contacts",
                              {classed("Ann Example", "IPM.Contact"), classed("Ann Example", "IPM.Contact"),
                               classed("Ann Example", "IPM.Contact")},
                              {}, "IPF.Contact"),
         testing::plan_folder("D Copies", {testing::alpha_message(), classed("Review", "IPM.Appointment"),
                                           classed("Review", "IPM.Appointment")})},
        0x30);
    return testing::build_store(plan, [](std::vector<OutputNode>& nodes) {
        testing::set_name_map(nodes, known_names());
        const auto m = plan_message_nid;
        testing::set_node_properties(nodes, m(7), {testing::systime_property(kStartWhole, testing::filetime_of_unix(1'700'003'600))});
        testing::set_node_properties(nodes, m(10), {testing::unicode_property(kEmail1, "ann@example.com")});
        for (const auto& [from, to] : std::vector<std::pair<uint32_t, uint32_t>>{
                 {0, 1}, {0, 13}, {7, 8}, {7, 9}, {7, 14}, {10, 11}, {10, 12}})
            testing::copy_message_node(nodes, m(from), m(to));
        testing::set_node_properties(nodes, m(8), {testing::systime_property(kStartWhole, testing::filetime_of_unix(1'700'007'200))});
        testing::set_node_properties(nodes, m(11), {testing::unicode_property(kEmail1, "ann@example.org")});
        testing::copy_message_node(nodes, m(8), m(15));
    });
}

TEST(DedupKnownDuplicates, GroupsSurvivorsAndRemovalsOfEveryModeAndScope) {
    const testing::LoadedImage store = testing::load_image_store(known_duplicates_store());
    struct Case {
        DedupMode mode;
        DedupScope scope;
        std::vector<std::vector<uint32_t>> groups;  // survivor, then removed, by plan number
    };
    const std::vector<Case> cases = {
        // Exact: node copies only; the appointments and contacts that differ
        // in one named property stay apart.
        {DedupMode::exact, DedupScope::folder, {{0, 1}, {7, 9}, {10, 12}}},
        {DedupMode::exact, DedupScope::store, {{0, 1, 13}, {7, 9, 14}, {8, 15}, {10, 12}}},
        // Content: line ends and the order of recipients and attachments do
        // not count; one attachment byte or one recipient does; appointments
        // and contacts are still compared exactly.
        {DedupMode::content, DedupScope::folder, {{0, 1, 2}, {5, 6}, {7, 9}, {10, 12}}},
        {DedupMode::content, DedupScope::store, {{0, 1, 2, 13}, {5, 6}, {7, 9, 14}, {8, 15}, {10, 12}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::pair(static_cast<int>(c.mode), static_cast<int>(c.scope))));
        auto plan =
            group_duplicates(store.file, store.mailbox, store.names, DedupPolicy{c.mode, c.scope}, hash_key_sha256);
        ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
        EXPECT_EQ(plan->examined, 16u);
        EXPECT_TRUE(plan->unkeyed.empty());
        std::vector<std::vector<NodeId>> seen;
        std::set<NodeId> removed;
        for (const DuplicateGroup& g : plan->groups) {
            std::vector<NodeId> members{g.survivor.nid};
            for (const DedupEntry& e : g.removed) {
                members.push_back(e.nid);
                removed.insert(e.nid);
            }
            seen.push_back(std::move(members));
        }
        std::vector<std::vector<NodeId>> expected;
        std::set<NodeId> expected_removed;
        for (const auto& g : c.groups) {
            std::vector<NodeId> members;
            for (uint32_t k : g) members.push_back(plan_message_nid(k));
            for (size_t i = 1; i < g.size(); ++i) expected_removed.insert(plan_message_nid(g[i]));
            expected.push_back(std::move(members));
        }
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(removed, expected_removed);
    }
}

}  // namespace
}  // namespace kelvane
