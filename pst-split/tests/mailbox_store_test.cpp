// The mailbox keeps the message store its loader opened: the same store, with
// its whole checked folder tree, as opening the store on its own gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvane/pst-format/messaging/message_store.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-split/mailbox.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"

namespace kelvane {
namespace {

// name, NID, counts and children, at every depth.
std::string describe(const std::vector<CheckedFolder>& folders) {
    // Brackets keep the nesting visible: a folder holding one child reads
    // "A/nid/2/1[B/nid/1/0[]]", so moving B up to stand beside A changes the string. An empty list
    // gives an empty string, which ends the recursion.
    std::string out;
    for (const CheckedFolder& f : folders) {
        out += f.name + "/" + std::to_string(f.nid) + "/" + std::to_string(f.content_count) + "/" +
               std::to_string(f.unread_count) + "[" + describe(f.children) + "]";
    }
    return out;
}

TEST(MailboxStore, TheLoaderHandsOutTheStoreItOpened) {
    PlanMessage unread;
    unread.message_class = "IPM.Note";
    unread.subject = "s";
    StorePlan plan;
    plan.name = "Kept";
    // Two messages here and one in Sub give the two depths different content counts, so a count
    // reported at the wrong level shows in the comparison.
    PlanFolder inbox{"Inbox", "IPF.Note", {unread, unread}, {}};
    // Sub has to be attached before the next line moves inbox into the plan.
    inbox.children.push_back(PlanFolder{"Sub", "IPF.Note", {unread}, {}});
    plan.top_folders.push_back(std::move(inbox));
    auto image = build_store_image(plan);
    ASSERT_TRUE(image.has_value()) << image.error().to_string();
    auto file = open_pst(std::move(*image), standard_reader_limits());
    ASSERT_TRUE(file.has_value()) << file.error().to_string();

    auto mailbox = load_mailbox(*file);
    ASSERT_TRUE(mailbox.has_value()) << mailbox.error().to_string();
    auto alone = open_message_store(*file);
    ASSERT_TRUE(alone.has_value()) << alone.error().to_string();

    // A reference into the loaded mailbox, not a second opening of the store. The store opened
    // separately is the yardstick for it below.
    const MessageStore& kept = mailbox->store;
    EXPECT_EQ(kept.display_name, "Kept");
    EXPECT_EQ(kept.display_name, mailbox->store_name);
    EXPECT_EQ(kept.ipm_subtree_nid, mailbox->ipm_subtree_nid);
    EXPECT_EQ(kept.ipm_subtree_nid, alone->ipm_subtree_nid);
    EXPECT_EQ(kept.wastebasket_nid, alone->wastebasket_nid);
    EXPECT_EQ(kept.crypt_method, alone->crypt_method);
    EXPECT_EQ(kept.problems.size(), alone->problems.size());
    // Two empty trees would both describe as an empty string and compare equal, so the tree must
    // hold something first.
    ASSERT_FALSE(kept.folders.empty());
    EXPECT_EQ(describe(kept.folders), describe(alone->folders));
}

}  // namespace
}  // namespace kelvane
