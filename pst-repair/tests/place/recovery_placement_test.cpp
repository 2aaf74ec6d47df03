/*
 * Checks how a damage scan becomes the folder tree of a recovered store. The tests fill a
 * DamageScan by hand and pass it to plan_recovery_placement with the file of a small sound store,
 * whose node map supplies the NIDs already taken. They then walk the planned tree and compare it
 * with the placement lists, which name the folders and messages that could not stay where they
 * were. Expected NIDs for added folders come from allocate_recovery_folder_nid, called with the
 * same set of taken NIDs.
 */
#include "kelvane/pst-repair/place/recovery_plan.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../repair_fixtures.hpp"

namespace kelvane {
namespace {

using namespace kelvane::testing;

constexpr NodeId kIpm = 0x2022;

// A nullopt name makes a folder that is recoverable but nameless, for which the plan has to supply
// a name.
ScannedFolder usable(NodeId nid, NodeId parent, std::optional<std::string> name) {
    return ScannedFolder{nid, parent, std::move(name), std::string("IPF.Note"), Recoverable{}};
}
ScannedFolder broken(NodeId nid, NodeId parent) {
    return ScannedFolder{nid, parent, std::nullopt, std::nullopt, Unrecoverable{Problem{"PST-N005", "bad"}}};
}
ScannedMessage msg(NodeId nid, NodeId parent, bool ok = true) {
    ScannedMessage m;
    m.nid = nid;
    m.parent = parent;
    m.subject = "s" + std::to_string(nid);
    m.status = ok ? ItemStatus{Recoverable{}} : ItemStatus{Unrecoverable{Problem{"PST-X008", "x"}}};
    return m;
}

// Every folder of the tree by NID, with how often it occurs, and every
// message NID with the folder it sits in.
void walk(const MailboxFolder& f, std::map<NodeId, int>& folders, std::map<NodeId, NodeId>& messages) {
    ++folders[f.nid];
    for (const MessageSummary& m : f.messages) {
        // A message met twice fails here, and the map then keeps the later folder; its size
        // therefore counts distinct messages.
        EXPECT_FALSE(messages.contains(m.nid)) << m.nid;
        messages[m.nid] = f.nid;
    }
    for (const MailboxFolder& c : f.children) walk(c, folders, messages);
}

std::vector<std::string> names(const MailboxFolder& f) {
    std::vector<std::string> out;
    for (const MailboxFolder& c : f.children) out.push_back(c.name);
    return out;
}

// The opened image owns the bytes its file reads from, so a Store has to stay alive while a plan
// is made from it.
struct Store {
    std::unique_ptr<OpenedImage> opened;
    std::set<NodeId> used;
};

Store small_store() {
    Store s;
    s.opened = open_lenient(build_store(viewer_plan({})));
    for (const NodeEntry& e : s.opened->file.node_map) s.used.insert(e.nid);
    return s;
}

TEST(RecoveryPlacement, FolderNidsAvoidTheSource) {
    // A NID holds its type in the low five bits and an index above them. With no NIDs taken the
    // first index is 1025: 1025 * 32 + 2 = 0x8022, and each further ordinal adds 0x20.
    EXPECT_EQ(allocate_recovery_folder_nid({}, 0), 0x8022u);
    EXPECT_EQ(allocate_recovery_folder_nid({}, 1), 0x8042u);
    EXPECT_EQ(allocate_recovery_folder_nid({}, 2), 0x8062u);
    // The highest index counts whatever its type: 2000 is taken by a type 4 node, so ordinal 0
    // would get 2001 and ordinal 1 gets 2002.
    EXPECT_EQ(allocate_recovery_folder_nid({(2000u << 5) | 4}, 1), ((2002u << 5) | 2));
    // Highest index at the end of the range: the first free indices from 1025.
    const std::set<NodeId> full = {(0x7FFFFFFu << 5) | 4, (1025u << 5) | 2};
    // Index 1025 is taken as well, so the search gives 1026 to ordinal 0 and 1027 to ordinal 1.
    EXPECT_EQ(allocate_recovery_folder_nid(full, 0), (1026u << 5) | 2);
    EXPECT_EQ(allocate_recovery_folder_nid(full, 1), (1027u << 5) | 2);
}

TEST(RecoveryPlacement, EveryUsableFolderAndRecoverableMessageIsPlacedOnce) {
    const Store store = small_store();
    DamageScan scan;
    scan.store_name = "Mail";
    scan.ipm_subtree = kIpm;
    const NodeId a = 0x2042, b = 0x2062, c = 0x2082, gone = 0x20A2, d = 0x20C2, s = 0x20E2, s2 = 0x2102,
                 x = 0x2122, y = 0x2142, z = 0x2162;
    // Each way a folder can lose its place occurs here: a parent that is unreadable (c, with d
    // below it), a branch beside the IPM subtree (s and s2), two folders that name each other as
    // parent (x and y), and one that names itself (z).
    scan.folders = {usable(0x122, 0x122, "root"), usable(kIpm, 0x122, "Top"), usable(a, kIpm, "Inbox"),
                    usable(b, kIpm, "archive"), usable(c, gone, "Cut off"), broken(gone, kIpm),
                    usable(d, c, std::nullopt), usable(s, 0x122, "Search root"), usable(s2, s, "Below search"),
                    usable(x, y, "Loop X"), usable(y, x, "Loop Y"), usable(z, z, "Self")};
    // Of the seven messages, 0x200084 is unrecoverable and must be left out. Those in gone, in s
    // and directly in the root have no placed folder to return to.
    scan.messages = {msg(0x200004, a), msg(0x200024, gone), msg(0x200044, s), msg(0x200064, x),
                     msg(0x200084, a, false), msg(0x2000A4, kIpm), msg(0x2000C4, 0x122)};
    const RecoveryPlan plan = plan_recovery_placement(store.opened->file, scan);

    EXPECT_EQ(plan.mailbox.store_name, "Mail");
    EXPECT_EQ(plan.mailbox.ipm_subtree_nid, kIpm);
    ASSERT_EQ(plan.mailbox.root_folder.children.size(), 1u);
    const MailboxFolder& ipm = plan.mailbox.root_folder.children[0];
    EXPECT_EQ(ipm.nid, kIpm);
    // The expected order is by byte value, capitals before lowercase, which puts "archive" last.
    // The index used for "Recovered folders" below depends on it.
    EXPECT_EQ(names(ipm), (std::vector<std::string>{"Inbox", "Recovered folders", "Recovered items", "archive"}));
    const MailboxFolder& recovered = ipm.children[1];
    // Ordinal 1 belongs to "Recovered folders" and ordinal 2 to "Recovered items"; ordinal 0 is
    // for a replacement IPM subtree.
    EXPECT_EQ(recovered.nid, allocate_recovery_folder_nid(store.used, 1));
    ASSERT_EQ(recovered.children.size(), 2u);
    EXPECT_EQ(recovered.children[0].nid, c);
    ASSERT_EQ(recovered.children[0].children.size(), 1u);
    EXPECT_EQ(recovered.children[0].children[0].name, "(unnamed folder 0x20C2)");
    // The loop is cut at x, which moves under "Recovered folders", while y stays below its parent
    // x.
    EXPECT_EQ(recovered.children[1].nid, x);
    EXPECT_EQ(names(recovered.children[1]), std::vector<std::string>{"Loop Y"});

    std::map<NodeId, int> folders;
    std::map<NodeId, NodeId> messages;
    walk(plan.mailbox.root_folder, folders, messages);
    // A folder that was not placed reads as 0 through operator[], so this catches both lost and
    // repeated folders.
    for (NodeId f : {a, b, c, d, x, y}) EXPECT_EQ(folders[f], 1) << std::hex << f;
    for (NodeId f : {s, s2, z, gone}) EXPECT_FALSE(folders.contains(f)) << std::hex << f;
    EXPECT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages[0x200004], a);
    EXPECT_EQ(messages[0x200064], x);
    EXPECT_EQ(messages[0x2000A4], kIpm);
    const NodeId items = allocate_recovery_folder_nid(store.used, 2);
    EXPECT_EQ(messages[0x200024], items);
    EXPECT_EQ(messages[0x200044], items);
    EXPECT_EQ(messages[0x2000C4], items);

    // Just the top of each moved branch is listed: d and y travel with c and x and are not named.
    EXPECT_EQ(plan.placement.detached_folders, (std::vector<NodeId>{c, x}));
    // The self-parented z counts as special, not detached, although x and y in their loop are
    // detached.
    EXPECT_EQ(plan.placement.special_folders, (std::vector<NodeId>{s, s2, z}));
    EXPECT_EQ(plan.placement.orphaned_messages, (std::vector<NodeId>{0x200024, 0x200044, 0x2000C4}));
    // NIDs are written in decimal, so c, 0x2082, appears as 8322. The doubled braces are fmt's
    // escape for literal ones.
    EXPECT_EQ(write_json(serialize_placement(plan.placement), JsonStyle::compact),
              fmt::format("{{\"detached_folders\":[{},{}],\"orphaned_messages\":[{},{},{}],"
                          "\"special_folders\":[{},{},{}]}}",
                          c, x, 0x200024, 0x200044, 0x2000C4, s, s2, z));
}

TEST(RecoveryPlacement, NestingPastTheLimitContinuesBelowRecoveredFolders) {
    const Store store = small_store();
    DamageScan scan;
    scan.ipm_subtree = kIpm;
    scan.folders.push_back(usable(kIpm, 0x122, "Top"));
    NodeId parent = kIpm;
    for (uint32_t i = 0; i < 150; ++i) {
        const NodeId nid = ((0x100u + i) << 5) | 2;
        scan.folders.push_back(usable(nid, parent, "level " + std::to_string(i)));
        scan.messages.push_back(msg(((0x900u + i) << 5) | 4, nid));
        parent = nid;
    }
    const RecoveryPlan plan = plan_recovery_placement(store.opened->file, scan);
    std::map<NodeId, int> folders;
    std::map<NodeId, NodeId> messages;
    walk(plan.mailbox.root_folder, folders, messages);
    for (const ScannedFolder& f : scan.folders) EXPECT_EQ(folders[f.nid], 1) << std::hex << f.nid;
    // Each level carries one message, so a folder dropped at the depth limit would also show up as
    // a lower count or as orphans.
    EXPECT_EQ(messages.size(), 150u);
    EXPECT_TRUE(plan.placement.orphaned_messages.empty());
    // At least one moved folder is required, but not how many, so the exact depth limit is not
    // fixed here.
    EXPECT_FALSE(plan.placement.detached_folders.empty());
    // The scan was given no store name, and the plan falls back to this one.
    EXPECT_EQ(plan.mailbox.store_name, "Recovered");
}

TEST(RecoveryPlacement, WithoutUsableFoldersEverythingIsAnOrphan) {
    const Store store = small_store();
    DamageScan scan;
    scan.ipm_subtree = kIpm;
    // The IPM subtree folder is itself unreadable, so the plan has to create one, with the NID of
    // ordinal 0.
    scan.folders = {broken(kIpm, 0x122)};
    // One message sits in the unreadable folder, the other names a parent the scan does not list;
    // both end up in "Recovered items".
    scan.messages = {msg(0x200004, kIpm), msg(0x200024, 0x4242)};
    const RecoveryPlan plan = plan_recovery_placement(store.opened->file, scan);
    const MailboxFolder& ipm = plan.mailbox.root_folder.children.at(0);
    EXPECT_EQ(ipm.nid, allocate_recovery_folder_nid(store.used, 0));
    // "Recovered folders" is absent because there is no usable folder to move.
    ASSERT_EQ(names(ipm), std::vector<std::string>{"Recovered items"});
    EXPECT_EQ(ipm.children[0].messages.size(), 2u);
    EXPECT_TRUE(ipm.messages.empty());

    DamageScan nothing;
    const RecoveryPlan empty = plan_recovery_placement(store.opened->file, nothing);
    // An empty scan still yields a top folder, without either recovery folder below it.
    EXPECT_TRUE(empty.mailbox.root_folder.children.at(0).children.empty());
    // The three keys stay in the JSON even when their lists are empty.
    EXPECT_EQ(write_json(serialize_placement(empty.placement), JsonStyle::compact),
              "{\"detached_folders\":[],\"orphaned_messages\":[],\"special_folders\":[]}");
}

}  // namespace
}  // namespace kelvane
