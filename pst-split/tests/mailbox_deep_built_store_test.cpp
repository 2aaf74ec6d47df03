// The deepest plan the store builder takes loads as a mailbox: the walk from
// the root folder reaches its bottom folder at exactly the deepest level it
// accepts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-split/mailbox.hpp"
#include "kelvane/pst-writer/store/folder_nodes.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"

namespace kelvane {
namespace {

TEST(MailboxDeepBuiltStore, TheDeepestPlanBuiltLoadsFromTheRootFolder) {
    StorePlan plan;
    plan.name = "Deep";
    PlanFolder top{"level 1", "IPF.Note", {}, {}};
    PlanFolder* at = &top;
    for (size_t i = 2; i <= kMaxPlanFolderLevels; ++i) {
        at->children.push_back(PlanFolder{"level " + std::to_string(i), "IPF.Note", {}, {}});
        at = &at->children.back();
    }
    PlanMessage bottom_message;
    bottom_message.subject = "at the bottom";
    at->messages.push_back(bottom_message);
    plan.top_folders.push_back(std::move(top));
    auto image = build_store_image(plan);
    ASSERT_TRUE(image.has_value()) << image.error().to_string();
    auto file = open_pst(std::move(*image), standard_reader_limits());
    ASSERT_TRUE(file.has_value()) << file.error().to_string();

    auto mailbox = load_mailbox(*file);
    ASSERT_TRUE(mailbox.has_value()) << mailbox.error().to_string();
    const MailboxFolder* folder = nullptr;
    for (const auto& f : mailbox->root_folder.children) {
        if (f.nid == mailbox->ipm_subtree_nid) folder = &f;
    }
    ASSERT_NE(folder, nullptr);
    size_t levels = 0;  // below the IPM subtree
    while (true) {
        const MailboxFolder* next = nullptr;
        for (const auto& c : folder->children) {
            if (c.name.rfind("level ", 0) == 0) next = &c;
        }
        if (!next) break;
        folder = next;
        ++levels;
    }
    EXPECT_EQ(levels, kMaxPlanFolderLevels);
    ASSERT_EQ(folder->messages.size(), 1u);
    EXPECT_EQ(folder->messages[0].subject, "at the bottom");

    // One level more would be refused: started one level down, the walk
    // fails at the bottom folder.
    FolderWalkState state(*file);
    auto deeper = walk_folder(state, 0x122, 1);
    ASSERT_FALSE(deeper.has_value());
    const uint32_t bottom_nid = ((kFirstUserFolderIndex + kMaxPlanFolderLevels - 1) << 5) | 0x02;
    EXPECT_EQ(deeper.error().to_string(),
              "source not usable for a split: folder 0x" + fmt::format("{:X}", bottom_nid) +
                  " nested too deeply or reached twice");
}

}  // namespace
}  // namespace kelvane
