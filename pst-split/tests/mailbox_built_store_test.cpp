// load_mailbox and the listing over a store built by the project's own store
// builder.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-split/mailbox.hpp"
#include "kelvane/pst-split/mailbox_listing.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"

namespace kelvane {
namespace {

PlanMessage message(std::string subject, bool read) {
    PlanMessage m;
    m.message_class = "IPM.Note";
    m.subject = std::move(subject);
    m.delivery_time = 0x01DA000000000000ull;
    m.read = read;
    return m;
}

TEST(MailboxBuiltStore, FoldersPathsAndMembership) {
    StorePlan plan;
    plan.name = "Built";
    PlanFolder inbox{"Inbox", "IPF.Note", {message("first", true), message("second", false)}, {}};
    inbox.children.push_back(PlanFolder{"2024", "IPF.Note", {message("old", false)}, {}});
    plan.top_folders.push_back(std::move(inbox));
    // A name that begins with "/" makes a path that begins with "//", like
    // the paths of folders outside the IPM subtree; membership is not told by
    // the path.
    plan.top_folders.push_back(PlanFolder{"/x", "IPF.Note", {message("slash", false)}, {}});
    auto image = build_store_image(plan);
    ASSERT_TRUE(image.has_value()) << image.error().to_string();
    auto file = open_pst(std::move(*image), standard_reader_limits());
    ASSERT_TRUE(file.has_value()) << file.error().to_string();
    auto mailbox = load_mailbox(*file, standard_reader_limits());
    ASSERT_TRUE(mailbox.has_value()) << mailbox.error().to_string();
    EXPECT_EQ(mailbox->store_name, "Built");

    std::vector<std::tuple<std::string, std::string, bool, bool>> got;
    for (const ListedMessage& m : list_mailbox_messages(*mailbox))
        got.emplace_back(m.folder_path, m.message->subject, m.message->read, m.in_ipm_subtree);
    const std::vector<std::tuple<std::string, std::string, bool, bool>> expected = {
        {"//x", "slash", false, true},
        {"/Inbox", "first", true, true},
        {"/Inbox", "second", false, true},
        {"/Inbox/2024", "old", false, true},
    };
    EXPECT_EQ(got, expected);
    EXPECT_EQ(count_mailbox_messages(*mailbox), 4u);
    for (const ListedMessage& m : list_mailbox_messages(*mailbox)) {
        EXPECT_EQ(m.message->date, 0x01DA000000000000ull);
        EXPECT_GT(m.message->size, 0u);
    }
}

}  // namespace
}  // namespace kelvane
