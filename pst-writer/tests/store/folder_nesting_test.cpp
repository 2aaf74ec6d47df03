// How deep a plan's folders may nest: the deepest plan the builder takes
// opens again from the IPM subtree and from the root folder; anything deeper
// is refused before a node is built, however deep, and deep plans are copied
// and released without recursing once per level.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvane/pst-format/messaging/folder_tree.hpp"
#include "kelvane/pst-format/messaging/message_store.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-writer/store/folder_nodes.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "kelvane/pst-writer/store/store_node_stream.hpp"
#include "plan_fixtures.hpp"

namespace kelvane {
namespace {

constexpr const char* kTooDeep = "PST-X004: invalid input: folders nested more than 63 levels below the IPM subtree";

// A top folder with `levels` levels in all (itself included), one message at
// the bottom.
PlanFolder chain_of(size_t levels) {
    PlanFolder top{"level 1", "IPF.Note", {}, {}};
    PlanFolder* at = &top;
    for (size_t i = 2; i <= levels; ++i) {
        at->children.push_back(PlanFolder{"level " + std::to_string(i), "IPF.Note", {}, {}});
        at = &at->children.back();
    }
    at->messages.push_back(testing::simple_message("at the bottom"));
    return top;
}

size_t levels_of(const PlanFolder& top) {
    size_t n = 1;
    for (const PlanFolder* at = &top; !at->children.empty(); at = &at->children.front()) ++n;
    return n;
}

TEST(FolderNesting, TheDeepestPlanTakenOpensFromTheIpmSubtreeAndFromTheRoot) {
    ASSERT_EQ(kMaxPlanFolderLevels, 63u);
    StorePlan plan = testing::empty_plan();
    plan.top_folders.push_back(chain_of(kMaxPlanFolderLevels));
    auto image = build_store_image(plan);
    ASSERT_TRUE(image) << image.error().to_string();
    auto file = open_pst(PstSource(*image), standard_reader_limits());
    ASSERT_TRUE(file) << file.error().to_string();

    auto store = open_message_store(*file);
    ASSERT_TRUE(store) << store.error().to_string();
    EXPECT_TRUE(store->problems.empty());
    const CheckedFolder* at = nullptr;
    for (const auto& f : store->folders) {
        if (f.name == "level 1") at = &f;
    }
    ASSERT_NE(at, nullptr);
    size_t levels = 1;
    while (!at->children.empty()) {
        ASSERT_EQ(at->children.size(), 1u);
        at = &at->children[0];
        ++levels;
    }
    EXPECT_EQ(levels, kMaxPlanFolderLevels);
    EXPECT_EQ(at->content_count, 1u);

    // Walked from the root folder, as the mailbox is loaded, the bottom folder
    // is exactly at the deepest level accepted: one level more is refused.
    FolderCheckState from_root(*file);
    auto tree = check_folder_tree(from_root, 0x122, std::nullopt, 0);
    ASSERT_TRUE(tree) << tree.error().to_string();
    FolderCheckState one_deeper(*file);
    auto refused = check_folder_tree(one_deeper, 0x122, std::nullopt, 1);
    ASSERT_FALSE(refused);
    const uint32_t bottom_nid = ((kFirstUserFolderIndex + kMaxPlanFolderLevels - 1) << 5) | 0x02;
    EXPECT_EQ(refused.error().to_string(), fmt::format("PST-M007: folder 0x{:X} is nested deeper than 64", bottom_nid));
}

TEST(FolderNesting, RefusesDeeperPlansBeforeBuildingAnything) {
    struct Case {
        const char* what;
        std::vector<PlanFolder> top_folders;
    };
    std::vector<Case> cases;
    cases.push_back({"one level more", {}});
    cases.back().top_folders.push_back(chain_of(kMaxPlanFolderLevels + 1));
    cases.push_back({"in the last top folder", {}});
    cases.back().top_folders.push_back(chain_of(3));
    cases.back().top_folders.push_back(chain_of(kMaxPlanFolderLevels));
    cases.back().top_folders.push_back(chain_of(kMaxPlanFolderLevels + 1));
    cases.push_back({"below the last of many siblings", {}});
    {
        PlanFolder wide{"wide", "IPF.Note", {}, {}};
        for (int i = 0; i < 50; ++i) wide.children.push_back(chain_of(kMaxPlanFolderLevels - 1));
        wide.children.push_back(chain_of(kMaxPlanFolderLevels));
        cases.back().top_folders.push_back(std::move(wide));
    }
    cases.push_back({"100,000 levels", {}});
    cases.back().top_folders.push_back(chain_of(100'000));

    for (auto& c : cases) {
        StorePlan plan = testing::empty_plan();
        plan.top_folders = std::move(c.top_folders);
        auto nodes = stream_store_nodes(plan, 0);
        ASSERT_FALSE(nodes) << c.what;
        EXPECT_EQ(nodes.error().to_string(), kTooDeep) << c.what;
        auto image = build_store_image(plan);
        ASSERT_FALSE(image) << c.what;
        EXPECT_EQ(image.error().to_string(), kTooDeep) << c.what;

        // Checked on its own, the last top folder is the one refused.
        const auto checked = check_folder_nesting(plan.top_folders.back());
        ASSERT_FALSE(checked) << c.what;
        EXPECT_EQ(checked.error().to_string(), kTooDeep) << c.what;
    }

    // A wide but shallow tree is no deeper than its deepest branch.
    PlanFolder shallow{"wide", "IPF.Note", {}, {}};
    for (int i = 0; i < 50; ++i) shallow.children.push_back(chain_of(kMaxPlanFolderLevels - 1));
    EXPECT_TRUE(check_folder_nesting(shallow));
}

TEST(FolderNesting, DeepPlansAreCopiedMovedAndReleasedWithoutRecursing) {
    // Deep enough that one stack frame per level would overflow the stack,
    // also in an optimised build.
    constexpr size_t kLevels = 250'000;
    StorePlan plan = testing::empty_plan();
    plan.top_folders.push_back(chain_of(kLevels));
    plan.top_folders.push_back(chain_of(2));

    StorePlan copy = plan;
    ASSERT_EQ(copy.top_folders.size(), 2u);
    EXPECT_EQ(levels_of(copy.top_folders[0]), kLevels);
    EXPECT_EQ(levels_of(copy.top_folders[1]), 2u);
    const PlanFolder* bottom = &copy.top_folders[0];
    while (!bottom->children.empty()) bottom = &bottom->children.front();
    EXPECT_EQ(bottom->name, "level 250000");
    ASSERT_EQ(bottom->messages.size(), 1u);
    EXPECT_EQ(bottom->messages[0].subject, "at the bottom");
    EXPECT_EQ(levels_of(plan.top_folders[0]), kLevels);  // the source is unchanged
    EXPECT_EQ(plan.top_folders[0].children.front().name, "level 2");

    // Assigning over a deep tree releases it.
    PlanFolder assigned = std::move(copy.top_folders[0]);
    EXPECT_EQ(levels_of(assigned), kLevels);
    assigned = copy.top_folders[1];
    EXPECT_EQ(levels_of(assigned), 2u);
    assigned.children = std::move(plan.top_folders[0].children);
    EXPECT_EQ(levels_of(assigned), kLevels);
    assigned.children = PlanFolderList{};
    EXPECT_EQ(levels_of(assigned), 1u);
    // plan and copy are released at the end.
}

}  // namespace
}  // namespace kelvane
