// load_mailbox and the listing over a store built by the project's own store
// builder.
#include <gtest/gtest.h>

#include <functional>
#include <map>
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
    auto mailbox = load_mailbox(*file);
    ASSERT_TRUE(mailbox.has_value()) << mailbox.error().to_string();
    EXPECT_EQ(mailbox->store_name, "Built");

    std::vector<std::tuple<std::string, std::string, bool, bool>> got;
    for (const ListedMessage& m : list_mailbox_messages(*mailbox))
        got.emplace_back(m.folder_path, m.message->subject.value(), m.message->read, m.in_ipm_subtree);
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

// Loading with less kept gives the same tree and the same summaries: without
// subjects, every summary as the whole load has it but its subject; without
// summaries read, every summary its NID alone; with the
// summaries handed over, each folder's summaries once, in its table's order,
// and a tree that holds none.
TEST(MailboxBuiltStore, LoadOptionsKeepLessOfTheSameSummaries) {
    StorePlan plan;
    plan.name = "Options";
    PlanFolder inbox{"Inbox", "IPF.Note", {message("first", true), message("second", false)}, {}};
    inbox.children.push_back(PlanFolder{"2024", "IPF.Note", {message("a subject long enough to need the heap", false)}, {}});
    plan.top_folders.push_back(std::move(inbox));
    plan.top_folders.push_back(PlanFolder{"Empty", "IPF.Note", {}, {}});
    auto image = build_store_image(plan);
    ASSERT_TRUE(image.has_value()) << image.error().to_string();
    auto file = open_pst(std::move(*image), standard_reader_limits());
    ASSERT_TRUE(file.has_value()) << file.error().to_string();
    auto whole = load_mailbox(*file);
    ASSERT_TRUE(whole.has_value()) << whole.error().to_string();

    std::map<NodeId, std::vector<MessageSummary>> expected;
    std::function<void(const MailboxFolder&)> collect = [&](const MailboxFolder& f) {
        if (!f.messages.empty()) expected[f.nid] = f.messages;
        for (const MailboxFolder& c : f.children) collect(c);
    };
    collect(whole->root_folder);
    ASSERT_EQ(expected.size(), 2u);

    MailboxLoadOptions no_subjects;
    no_subjects.keep_subjects = false;
    auto light = load_mailbox(*file, no_subjects);
    ASSERT_TRUE(light.has_value()) << light.error().to_string();
    // The same tree as the whole load's, each summary as `expect` makes it
    // of the whole load's.
    using Expect = std::function<MessageSummary(const MessageSummary&)>;
    std::function<void(const MailboxFolder&, const MailboxFolder&, const Expect&)> compare =
        [&](const MailboxFolder& a, const MailboxFolder& b, const Expect& expect) {
            EXPECT_EQ(a.nid, b.nid);
            EXPECT_EQ(a.name, b.name);
            ASSERT_EQ(a.messages.size(), b.messages.size());
            for (size_t i = 0; i < a.messages.size(); ++i) EXPECT_EQ(b.messages[i], expect(a.messages[i]));
            ASSERT_EQ(a.children.size(), b.children.size());
            for (size_t i = 0; i < a.children.size(); ++i) compare(a.children[i], b.children[i], expect);
        };
    compare(whole->root_folder, light->root_folder, [](const MessageSummary& m) {
        MessageSummary blank = m;
        blank.subject.reset();
        return blank;
    });

    // Without summaries read, each summary holds its NID alone.
    MailboxLoadOptions nids_only;
    nids_only.read_summaries = false;
    auto bare = load_mailbox(*file, nids_only);
    ASSERT_TRUE(bare.has_value()) << bare.error().to_string();
    compare(whole->root_folder, bare->root_folder, [](const MessageSummary& m) {
        MessageSummary nid_alone;
        nid_alone.nid = m.nid;
        return nid_alone;
    });

    MailboxLoadOptions handed;
    std::map<NodeId, std::vector<MessageSummary>> taken;
    handed.take_messages = [&](NodeId folder, std::vector<MessageSummary>& messages) {
        EXPECT_FALSE(taken.contains(folder));
        if (!messages.empty()) taken[folder] = messages;
    };
    auto listed = load_mailbox(*file, handed);
    ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
    EXPECT_EQ(taken, expected);
    EXPECT_EQ(count_mailbox_messages(*listed), 0u);
    EXPECT_EQ(listed->ipm_subtree_nid, whole->ipm_subtree_nid);
}

}  // namespace
}  // namespace kelvane
