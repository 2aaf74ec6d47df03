/*
 * Groups duplicates over whole loaded mailboxes and checks who survives, who is removed, in what
 * order, and what the plan reports besides. Expected groups are written with plan message numbers,
 * which by_plan turns into node ids, while shape_of reduces a real plan to the same form, so the
 * two compare directly. The fixture store is run under different modes, scopes and hashers; the
 * listing of candidate paths is tested alone on a folder tree made by hand.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dedup_fixtures.hpp"
#include "kelvane/pst-dedup/group/group.hpp"
#include "kelvane/pst-reader/file/sha256.hpp"

namespace kelvane {
namespace {

using testing::plan_message_nid;

// (survivor, removed...) of each group, by plan message number.
using GroupShape = std::vector<std::vector<uint32_t>>;

// The survivor comes first and the removed ones follow in plan order. Nothing is sorted, so
// comparing shapes checks the order of groups and members as well as membership.
GroupShape shape_of(const DedupPlan& plan) {
    GroupShape out;
    for (const DuplicateGroup& g : plan.groups) {
        std::vector<uint32_t> members{g.survivor.nid};
        for (const DedupEntry& e : g.removed) members.push_back(e.nid);
        out.push_back(std::move(members));
    }
    return out;
}

// Takes the groups by value and rewrites its own copy: {{1, 2}} becomes the node ids of plan
// messages 1 and 2.
GroupShape by_plan(std::vector<std::vector<uint32_t>> groups) {
    for (auto& g : groups)
        for (uint32_t& k : g) k = plan_message_nid(k);
    return groups;
}

TEST(DedupGrouping, GroupsByModeAndScope) {
    const testing::LoadedImage store = testing::load_image_store(testing::duplicates_store());
    struct Case {
        DedupMode mode;
        DedupScope scope;
        GroupShape groups;
    };
    // Message 0 lies in a subfolder of the inbox and is reached after the inbox's own messages.
    // Folder scope therefore leaves it out, and store scope puts it last, behind survivor 1.
    // Groups are not ordered by plan number either: {9, 10} stands before {5, 6}.
    const std::vector<Case> cases = {
        // Exact: only byte-equal content; Alpha with LF line ends and the
        // pairs that differ outside the content fields stay apart.
        {DedupMode::exact, DedupScope::folder, by_plan({{1, 2}})},
        {DedupMode::exact, DedupScope::store, by_plan({{1, 2, 0}})},
        // Content: line ends, storage order and properties outside the
        // fields do not count, but the appointments are compared exactly.
        {DedupMode::content, DedupScope::folder, by_plan({{1, 2, 4}, {9, 10}, {5, 6}})},
        {DedupMode::content, DedupScope::store, by_plan({{1, 2, 4, 0}, {9, 10}, {5, 6}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::pair(static_cast<int>(c.mode), static_cast<int>(c.scope))));
        auto plan =
            group_duplicates(store.file, store.mailbox, store.names, DedupPolicy{c.mode, c.scope}, hash_key_sha256);
        ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
        EXPECT_EQ(shape_of(*plan), c.groups);
        // Counts the messages that ended up in no group too, so the number is the same for every
        // policy.
        EXPECT_EQ(plan->examined, 11u);
        EXPECT_EQ(plan->collisions, 0u);
        EXPECT_TRUE(plan->unkeyed.empty());
        EXPECT_EQ(plan->policy, (DedupPolicy{c.mode, c.scope}));
        for (const DuplicateGroup& g : plan->groups) {
            // The key shown for a group is the SHA-256, in hex, of the survivor's full key in the
            // plan's mode, computed here a second time from the file.
            auto key = fingerprint_message(store.file, g.survivor.nid, store.names, c.mode);
            ASSERT_TRUE(key.has_value());
            Sha256 sha;
            EXPECT_EQ(g.key, sha256_hex(sha.digest(*key)));
        }
    }
}

TEST(DedupGrouping, EntriesShowFolderPathsSubjectsAndReadFlags) {
    const testing::LoadedImage store = testing::load_image_store(testing::duplicates_store());
    auto plan = group_duplicates(store.file, store.mailbox, store.names,
                                 DedupPolicy{DedupMode::exact, DedupScope::store}, hash_key_sha256);
    ASSERT_TRUE(plan.has_value());
    ASSERT_EQ(plan->groups.size(), 1u);
    const DuplicateGroup& g = plan->groups[0];
    EXPECT_EQ(g.survivor, (DedupEntry{"/Inbox", "Alpha", plan_message_nid(1), false}));
    // The copy from the inbox itself precedes the one from the subfolder, although its plan number
    // is higher.
    EXPECT_EQ(g.removed, (std::vector<DedupEntry>{{"/Inbox", "Alpha", plan_message_nid(2), false},
                                                   {"/Inbox/Sub", "Alpha", plan_message_nid(0), false}}));
}

// Needs no store image: the listing works on the folder tree alone.
TEST(DedupGrouping, CandidatePathsFromTheRootDown) {
    MailboxFolder root;
    root.nid = 0x122;
    root.messages = {MessageSummary{0x104, {}, 0, false, "at root"}};
    MailboxFolder ipm;
    ipm.nid = 0x8022;
    ipm.name = "Top of Personal Folders";
    ipm.messages = {MessageSummary{0x204, {}, 0, true, "at top"}};
    MailboxFolder inbox;
    inbox.nid = 0x8042;
    inbox.name = "Inbox";
    inbox.messages = {MessageSummary{0x304, {}, 0, false, "in inbox"}};
    MailboxFolder old;
    old.nid = 0x8062;
    old.name = "Old";
    old.messages = {MessageSummary{0x404, {}, 0, false, "old"}};
    // push_back copies the folder, so each one must be complete before it goes into its parent.
    // That is why the tree is put together from the innermost folder outwards.
    inbox.children.push_back(old);
    ipm.children.push_back(inbox);
    MailboxFolder search;
    search.nid = 0x8082;
    search.name = "Search Root";
    search.messages = {MessageSummary{0x504, {}, 0, false, "found"}};
    root.children = {ipm, search};

    std::vector<DedupCandidate> candidates;
    // The root carries the path "//" as given. The folder with the id 0x8022 starts again from an
    // empty path, so its own name appears nowhere and its child becomes "/Inbox". A folder beside
    // it keeps the root's prefix: "//" + "/" + "Search Root" gives three slashes.
    list_dedup_candidates(root, "//", 0x8022, candidates);
    std::vector<std::pair<std::string, NodeId>> seen;
    for (const DedupCandidate& c : candidates) seen.emplace_back(c.folder_path, c.message->nid);
    // A folder's messages come before those of its children, and a whole branch is finished before
    // the next sibling starts.
    const std::vector<std::pair<std::string, NodeId>> expected = {
        {"//", 0x104}, {"", 0x204}, {"/Inbox", 0x304}, {"/Inbox/Old", 0x404}, {"///Search Root", 0x504}};
    EXPECT_EQ(seen, expected);
}

TEST(DedupGrouping, OneBucketForEveryKeyStillGroupsExactlyAndCountsCollisions) {
    const testing::LoadedImage store = testing::load_image_store(testing::duplicates_store());
    // Puts every key into one bucket. Groups can only come out right if the full keys are compared
    // within a bucket, not just their hashes.
    const KeyHasher same = [](std::span<const uint8_t>) { return std::vector<uint8_t>{1}; };
    for (const DedupScope scope : {DedupScope::folder, DedupScope::store}) {
        const DedupPolicy policy{DedupMode::content, scope};
        auto honest = group_duplicates(store.file, store.mailbox, store.names, policy, hash_key_sha256);
        auto colliding = group_duplicates(store.file, store.mailbox, store.names, policy, same);
        ASSERT_TRUE(honest.has_value() && colliding.has_value());
        // Only the groups must agree; the collision count differs by design. A collision is
        // counted when a new group is founded in a bucket that already holds one, and under folder
        // scope each folder starts with buckets of its own.
        EXPECT_EQ(colliding->groups, honest->groups);
        // Groups founded: store scope Alpha, Beta, Delta, Gamma, Meeting,
        // Meeting (5 after the first); folder scope per folder: Inbox 2 (1
        // collision), Sub 1, Order 1, Other 3 (2).
        EXPECT_EQ(colliding->collisions, scope == DedupScope::store ? 5u : 3u);
    }
}

TEST(DedupGrouping, AMessageWithoutAKeyIsKeptAndNamed) {
    // Damages an attachment of the message that would otherwise survive, so the test also shows
    // who takes its place.
    const testing::LoadedImage store = testing::load_image_store(testing::duplicates_store(
        [](std::vector<OutputNode>& nodes) { testing::spoil_first_attachment(nodes, plan_message_nid(1)); }));
    auto plan = group_duplicates(store.file, store.mailbox, store.names,
                                 DedupPolicy{DedupMode::content, DedupScope::folder}, hash_key_sha256);
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    // One unreadable message does not fail the plan. It is listed apart with its entry, an error
    // code and a reason, and is still counted as examined.
    ASSERT_EQ(plan->unkeyed.size(), 1u);
    EXPECT_EQ(plan->unkeyed[0].entry, (DedupEntry{"/Inbox", "Alpha", plan_message_nid(1), false}));
    EXPECT_EQ(plan->unkeyed[0].code, "PST-X008");
    EXPECT_NE(plan->unkeyed[0].reason.find("is not a property context"), std::string::npos) << plan->unkeyed[0].reason;
    EXPECT_EQ(plan->examined, 11u);
    // The first Alpha takes part in nothing; the next one survives.
    EXPECT_EQ(shape_of(*plan), by_plan({{2, 4}, {9, 10}, {5, 6}}));
}

// A folder without messages gives a valid, empty plan rather than an error.
TEST(DedupGrouping, EmptyMailbox) {
    const testing::LoadedImage store =
        testing::load_image_store(testing::build_store(testing::store_plan("Empty", {testing::plan_folder("Inbox")}, 1)));
    auto plan = group_duplicates(store.file, store.mailbox, store.names, DedupPolicy{}, hash_key_sha256);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->examined, 0u);
    EXPECT_TRUE(plan->groups.empty());
}

}  // namespace
}  // namespace kelvane
