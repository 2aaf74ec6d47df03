// A store built from a plan opens again strictly, and its message store and
// verified folder tree are what was planned, with no problem.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kelvane/pst-format/messaging/message_store.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "plan_fixtures.hpp"

namespace kelvane {
namespace {

struct Expected {
    std::string name;
    uint64_t content = 0;
    uint64_t unread = 0;
    std::vector<Expected> children;
};

Expected expected_of(const PlanFolder& f) {
    Expected e{f.name, f.messages.size(), 0, {}};
    for (const auto& m : f.messages) e.unread += m.read ? 0 : 1;
    for (const auto& c : f.children) e.children.push_back(expected_of(c));
    // The tree check lists children by name bytes.
    std::stable_sort(e.children.begin(), e.children.end(),
                     [](const Expected& a, const Expected& b) { return a.name < b.name; });
    return e;
}

void expect_same(const std::vector<CheckedFolder>& got, const std::vector<Expected>& want, const std::string& where) {
    ASSERT_EQ(got.size(), want.size()) << where;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].name, want[i].name) << where;
        EXPECT_EQ(got[i].content_count, want[i].content) << where << "/" << want[i].name;
        EXPECT_EQ(got[i].unread_count, want[i].unread) << where << "/" << want[i].name;
        expect_same(got[i].children, want[i].children, where + "/" + want[i].name);
    }
}

void check_round_trip(const StorePlan& plan) {
    auto image = build_store_image(plan);
    ASSERT_TRUE(image) << image.error().to_string();
    ProblemList problems;
    auto file = open_pst(PstSource(*image), standard_reader_limits(), &problems);
    ASSERT_TRUE(file) << file.error().to_string();
    EXPECT_TRUE(problems.empty());
    auto strict = open_pst(PstSource(*image), standard_reader_limits());
    ASSERT_TRUE(strict) << strict.error().to_string();

    auto store = open_message_store(*strict);
    ASSERT_TRUE(store) << store.error().to_string();
    EXPECT_EQ(store->display_name, plan.name);
    EXPECT_EQ(store->ipm_subtree_nid, 0x8022u);
    EXPECT_EQ(store->wastebasket_nid, 0x8062u);
    EXPECT_EQ(static_cast<int>(store->crypt_method), plan.crypt_method);
    for (const auto& p : store->problems) ADD_FAILURE() << "problem at 0x" << std::hex << p.nid << ": " << p.text;

    std::vector<Expected> want;
    for (const auto& f : plan.top_folders) want.push_back(expected_of(f));
    want.push_back(Expected{"Deleted Items", 0, 0, {}});
    std::stable_sort(want.begin(), want.end(), [](const Expected& a, const Expected& b) { return a.name < b.name; });
    expect_same(store->folders, want, "");
}

TEST(StoreRoundTrip, EmptyPlanOpensWithOnlyDeletedItems) { check_round_trip(testing::empty_plan()); }

TEST(StoreRoundTrip, RichPlanOpensWithItsFolderTree) {
    for (uint8_t crypt : {0, 1, 2}) {
        StorePlan plan = testing::rich_plan();
        plan.crypt_method = crypt;
        check_round_trip(plan);
    }
}

TEST(StoreRoundTrip, DeepAndWideTreesOpen) {
    // 62 levels below a top folder (the deepest plan the builder takes), and
    // one folder with many children and messages.
    StorePlan plan = testing::empty_plan();
    PlanFolder chain{"level 0", "IPF.Note", {}, {}};
    PlanFolder* at = &chain;
    for (int i = 1; i < 63; ++i) {
        at->children.push_back(PlanFolder{"level " + std::to_string(i), "IPF.Note", {}, {}});
        at = &at->children.back();
    }
    at->messages.push_back(testing::simple_message("at the bottom"));
    PlanFolder wide{"wide", "IPF.Note", {}, {}};
    for (int i = 0; i < 300; ++i) wide.children.push_back(PlanFolder{"child " + std::to_string(i), "", {}, {}});
    for (int i = 0; i < 500; ++i) wide.messages.push_back(testing::simple_message("m" + std::to_string(i), i % 3 == 0));
    plan.top_folders = {chain, wide};
    check_round_trip(plan);
}

}  // namespace
}  // namespace kelvane
