// The overview, the pages and the search of every sample against the
// independent reader's listing: the IPM subtree folder itself and the folders
// below it, their message counts, the subjects and whether a message has
// attachments.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "kelvane/pst-export/view/open_file.hpp"
#include "kelvane/pst-export/view/page.hpp"
#include "kelvane/pst-export/view/search.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "pst_listing.hpp"
#include "samples.hpp"

namespace kelvane {
namespace {

using testing::ListedFolder;

// Each folder of ours against the listed folder of the same name: counts,
// subjects (the listing is not in row order) and attachment flags, then the
// subfolders in our order (name bytes).
void expect_same(OpenFile& file, const ViewFolder& ours, const ListedFolder& listed, const std::string& where,
                 std::vector<std::string>& searchable) {
    SCOPED_TRACE(where);
    EXPECT_EQ(ours.name, listed.name);
    EXPECT_EQ(ours.count, listed.messages.size());
    auto page = list_folder_page(file, ours.nid, 0, 1000, "");
    ASSERT_TRUE(page.has_value());
    std::vector<std::pair<std::string, bool>> rows, expected;
    for (const FolderRow& r : page->items) {
        EXPECT_FALSE(r.damaged);
        rows.emplace_back(r.subject, r.attachments);
        if (!ours.search) searchable.push_back(r.subject);
    }
    for (const auto& m : listed.messages) expected.emplace_back(m.subject, m.attachments > 0);
    std::sort(rows.begin(), rows.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows, expected);

    std::vector<const ListedFolder*> children;
    for (const auto& c : listed.children) children.push_back(c.get());
    std::stable_sort(children.begin(), children.end(), [](auto* a, auto* b) { return a->name < b->name; });
    ASSERT_EQ(ours.folders.size(), children.size());
    for (size_t i = 0; i < children.size(); ++i)
        expect_same(file, ours.folders[i], *children[i], where + "/" + children[i]->name, searchable);
}

TEST(ViewerSamples, AgreeWithTheIndependentListing) {
    KV_REQUIRE_SAMPLES();
    const auto listing = testing::read_pst_listing();
    // The name of each readable store's IPM subtree in the listing; the other
    // samples are refused with the code given.
    const std::map<std::string, std::string> ipm_subtrees = {
        {"sample1.pst", "Top of Outlook data file"},
        {"dist-list.pst", "Top of Personal Folders"},
        {"attachAndInline.pst", "Outlook \xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF \xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4"
                                "\xE3\x83\xAB\xE3\x81\xAE\xE3\x83\x88\xE3\x83\x83\xE3\x83\x97"},
    };
    const std::map<std::string, std::string> refused = {
        {"passworded.pst", "cannot open this file: PST-M008: "},
        {"test_unicode.pst", "cannot open this file: PST-M008: "},
        {"test_ansi.pst", "cannot open this file: PST-H004: "},
    };
    ASSERT_EQ(listing.size(), ipm_subtrees.size() + refused.size());
    for (const auto& [name, listed] : listing) {
        SCOPED_TRACE(name);
        auto input = open_input_file(testing::sample_pst(name).string());
        ASSERT_TRUE(input.has_value());
        const uint64_t size = input->size();
        auto opened = open_viewer(std::move(*input), standard_reader_limits());
        if (refused.contains(name)) {
            ASSERT_FALSE(opened.has_value());
            EXPECT_EQ(opened.error().kind(), ViewErrorKind::CannotOpen);
            EXPECT_TRUE(opened.error().to_string().starts_with(refused.at(name))) << opened.error().to_string();
            continue;
        }
        ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
        OpenFile& file = **opened;
        EXPECT_EQ(file.overview.size_bytes, size);
        const ListedFolder* ipm = listed.root->child(ipm_subtrees.at(name));
        ASSERT_NE(ipm, nullptr);

        // The IPM subtree folder itself, with the messages filed in it, as the
        // top folder; the folders below it as the tree.
        std::vector<std::string> searchable;
        ListedFolder top;
        top.name = ipm->name;
        top.messages = ipm->messages;
        expect_same(file, file.overview.top_folder, top, "(top folder)", searchable);
        std::vector<const ListedFolder*> children;
        for (const auto& c : ipm->children) children.push_back(c.get());
        std::stable_sort(children.begin(), children.end(), [](auto* a, auto* b) { return a->name < b->name; });
        ASSERT_EQ(file.overview.folders.size(), children.size());
        for (size_t i = 0; i < children.size(); ++i)
            expect_same(file, file.overview.folders[i], *children[i], children[i]->name, searchable);

        // The wastebasket is one of the folders shown.
        EXPECT_TRUE(file.folder_index.contains(file.overview.wastebasket));

        auto search = search_all_folders(file, "", 1000);
        ASSERT_TRUE(search.has_value());
        EXPECT_TRUE(search->ends_with(",\"matched\":" + std::to_string(searchable.size()) + "}")) << *search;
        for (const std::string& subject : searchable) EXPECT_NE(search->find(subject), std::string::npos) << subject;
    }
}

}  // namespace
}  // namespace kelvane
