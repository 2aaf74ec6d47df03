#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "kelvane/pst-writer/write_pst.hpp"
#include "plan_fixtures.hpp"

namespace kelvane {
namespace {

// Messages held in a list and handed out one by one; message `fail_at`
// (when set) fails instead.
class ListMessageSource final : public PlanMessageSource {
public:
    explicit ListMessageSource(std::vector<PlanMessage> messages, size_t fail_at = SIZE_MAX)
        : messages_(std::move(messages)), fail_at_(fail_at) {}
    size_t size() const override { return messages_.size(); }
    WriterResult<PlanMessage> load(size_t i) const override {
        loads_.fetch_add(1, std::memory_order_relaxed);
        if (i == fail_at_) return std::unexpected(WriterError::invalid_input(fmt::format("message {} is gone", i)));
        return messages_.at(i);
    }
    size_t loads() const { return loads_.load(); }

private:
    std::vector<PlanMessage> messages_;
    size_t fail_at_;
    mutable std::atomic<size_t> loads_{0};
};

// The same plan with the later half of every folder's messages (rounded
// down) moved into a message source.
void move_into_sources(std::vector<PlanFolder>& folders) {
    for (auto& folder : folders) {
        const size_t keep = folder.messages.size() - folder.messages.size() / 2;
        std::vector<PlanMessage> later(std::make_move_iterator(folder.messages.begin() + static_cast<ptrdiff_t>(keep)),
                                       std::make_move_iterator(folder.messages.end()));
        folder.messages.resize(keep);
        if (!later.empty()) folder.message_source = std::make_shared<ListMessageSource>(std::move(later));
        move_into_sources(folder.children);
    }
}

StorePlan sourced(StorePlan plan) {
    move_into_sources(plan.top_folders);
    return plan;
}

// The store through the whole node list, sorted by NID.
WriterResult<std::vector<uint8_t>> whole_list_image(const StorePlan& plan) {
    KV_TRY_ASSIGN(auto built, build_store_nodes(plan));
    NodeListSource<WriterError> source(std::move(built.nodes));
    return write_pst_file<WriterError>(source, built.crypt_method, InMemoryImage{});
}

struct NamedPlan {
    const char* name;
    StorePlan (*make)();
};

StorePlan folders_without_messages() {
    StorePlan plan = testing::empty_plan();
    PlanFolder a{"A", "IPF.Note", {}, {}};
    a.children.push_back(PlanFolder{"A1", "", {}, {}});
    plan.top_folders.push_back(std::move(a));
    plan.top_folders.push_back(PlanFolder{"B", "IPF.Note", {}, {}});
    return plan;
}

StorePlan many_small_messages() {
    StorePlan plan = testing::empty_plan();
    plan.crypt_method = 2;
    for (int f = 0; f < 3; ++f) {
        PlanFolder folder{"Folder " + std::to_string(f), "IPF.Note", {}, {}};
        for (int i = 0; i < 150; ++i) folder.messages.push_back(testing::simple_message("m" + std::to_string(i), i % 3 == 0));
        if (f == 1) folder.children.push_back(PlanFolder{"Inner", "IPF.Note", {testing::simple_message("inner")}, {}});
        plan.top_folders.push_back(std::move(folder));
    }
    return plan;
}

const NamedPlan kPlans[] = {
    {"empty", testing::empty_plan},
    {"rich", testing::rich_plan},
    {"sample", testing::sample_plan},
    {"small_split", testing::small_split_plan},
    {"generated_split", [] { return testing::generated_split_plan(120); }},
    {"folders_without_messages", folders_without_messages},
    {"many_small_messages", many_small_messages},
};

TEST(StoreNodeStream, SourcedMessagesGiveTheBytesOfHeldOnes) {
    for (const auto& [name, make] : kPlans) {
        SCOPED_TRACE(name);
        const StorePlan plan = make();
        auto held = whole_list_image(plan);
        ASSERT_TRUE(held) << held.error().to_string();
        auto from_sources = whole_list_image(sourced(plan));
        ASSERT_TRUE(from_sources) << from_sources.error().to_string();
        EXPECT_TRUE(*held == *from_sources);
    }
}

TEST(StoreNodeStream, AFailingLoadStopsTheBuildWithItsError) {
    StorePlan plan = testing::empty_plan();
    PlanFolder folder{"Inbox", "IPF.Note", {testing::simple_message("held")}, {}};
    folder.message_source = std::make_shared<ListMessageSource>(
        std::vector<PlanMessage>{testing::simple_message("a"), testing::simple_message("b")}, 1);
    plan.top_folders.push_back(std::move(folder));
    auto built = build_store_nodes(plan);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().to_string(), "PST-X004: invalid input: message 1 is gone");
}

}  // namespace
}  // namespace kelvane
