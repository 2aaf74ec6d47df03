// load_mailbox and the listing over the real samples, against the
// independent reader's listing in pst-listing.txt.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-split/mailbox.hpp"
#include "kelvane/pst-split/mailbox_listing.hpp"
#include "pst_listing.hpp"
#include "samples.hpp"

namespace kelvane {
namespace {

// The loaded folder against the listed one: names, subjects in contents
// order, and the children in our order (by name bytes).
void expect_same(const MailboxFolder& ours, testing::ListedFolder& listed, const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(ours.name, listed.name);
    // The independent reader does not list contents in Row Matrix order.
    std::vector<std::string> subjects;
    for (const MessageSummary& m : ours.messages) subjects.push_back(m.subject.value());
    std::sort(subjects.begin(), subjects.end());
    std::vector<std::string> listed_subjects;
    for (const testing::ListedMessage& m : listed.messages) listed_subjects.push_back(m.subject);
    std::sort(listed_subjects.begin(), listed_subjects.end());
    EXPECT_EQ(subjects, listed_subjects);
    std::stable_sort(listed.children.begin(), listed.children.end(),
                     [](const auto& a, const auto& b) { return a->name < b->name; });
    ASSERT_EQ(ours.children.size(), listed.children.size());
    for (size_t i = 0; i < ours.children.size(); ++i)
        expect_same(ours.children[i], *listed.children[i], where + "/" + listed.children[i]->name);
}

// Two samples carry a store password, so their stores are refused (PST-M008)
// and so is their mailbox; their folder walk is compared all the same.
bool password_protected(const std::string& name) { return name == "passworded.pst" || name == "test_unicode.pst"; }

TEST(MailboxSamples, LoadAgreesWithTheListing) {
    KV_REQUIRE_SAMPLES();
    auto listing = testing::read_pst_listing();
    for (const std::string& name : testing::unicode_pst_samples()) {
        SCOPED_TRACE(name);
        auto file = open_pst(testing::read_whole_file(testing::sample_pst(name)), standard_reader_limits());
        ASSERT_TRUE(file.has_value()) << file.error().to_string();
        testing::ListedFile& expected = listing.at(name);
        ASSERT_TRUE(expected.root);

        FolderWalkState state(*file);
        auto root = walk_folder(state, 0x122, 0);
        ASSERT_TRUE(root.has_value()) << root.error().to_string();
        EXPECT_TRUE(collect_unlisted_message_nids(*file, state.message_folders).empty());
        EXPECT_EQ(state.message_folders.size(), expected.messages);
        expect_same(*root, *expected.root, "");
        EXPECT_EQ(count_folders(*root), expected.folders);

        auto mailbox = load_mailbox(*file);
        if (password_protected(name)) {
            ASSERT_FALSE(mailbox.has_value());
            EXPECT_STREQ(mailbox.error().code(), "PST-M008");
            continue;
        }
        ASSERT_TRUE(mailbox.has_value()) << mailbox.error().to_string();
        EXPECT_EQ(count_mailbox_messages(*mailbox), expected.messages);
        EXPECT_EQ(count_folders(mailbox->root_folder), expected.folders);
        EXPECT_EQ(list_mailbox_messages(*mailbox).size(), expected.messages);
    }
}

// Each message's folder path and membership of the IPM subtree, for the
// samples whose messages sit inside and outside it.
TEST(MailboxSamples, ListingPaths) {
    KV_REQUIRE_SAMPLES();
    const std::map<std::string, std::vector<std::tuple<std::string, std::string, bool>>> expected = {
        {"sample1.pst", {{"/Sample1", "Here is a sample message", true}}},
        {"dist-list.pst",
         {{"//Freebusy Data", "LocalFreebusy", false},
          {"/Calendar", "Test appointment", true},
          {"/Contacts", "contact name 1", true},
          {"/Contacts", "test dist list", true}}},
        {"attachAndInline.pst", {{"/", "Attach and inline", true}}},
    };
    for (const auto& [name, messages] : expected) {
        SCOPED_TRACE(name);
        auto file = open_pst(testing::read_whole_file(testing::sample_pst(name)), standard_reader_limits());
        ASSERT_TRUE(file.has_value());
        auto mailbox = load_mailbox(*file);
        ASSERT_TRUE(mailbox.has_value()) << mailbox.error().to_string();
        std::vector<std::tuple<std::string, std::string, bool>> got;
        for (const ListedMessage& m : list_mailbox_messages(*mailbox))
            got.emplace_back(m.folder_path, m.message->subject.value(), m.in_ipm_subtree);
        EXPECT_EQ(got, messages);
    }
}

}  // namespace
}  // namespace kelvane
