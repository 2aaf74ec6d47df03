// Runs under ThreadSanitizer (scripts/tsan.sh).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-reader/file/sha256.hpp"
#include "kelvane/pst-writer/store/store_node_stream.hpp"
#include "kelvane/pst-writer/write_pst.hpp"
#include "plan_fixtures.hpp"

namespace kelvane {
namespace {

// Messages held in a list and handed out one by one; message `fail_at`
// (when set) fails from its `fail_from`-th load on (0: the first).
class ListMessageSource final : public PlanMessageSource {
public:
    explicit ListMessageSource(std::vector<PlanMessage> messages, size_t fail_at = SIZE_MAX, size_t fail_from = 0)
        : messages_(std::move(messages)), fail_at_(fail_at), fail_from_(fail_from) {}
    size_t size() const override { return messages_.size(); }
    WriterResult<PlanMessage> load(size_t i) const override {
        if (i == fail_at_ && failing_loads_.fetch_add(1) >= fail_from_) {
            return std::unexpected(WriterError::invalid_input(fmt::format("message {} is gone", i)));
        }
        return messages_.at(i);
    }

private:
    std::vector<PlanMessage> messages_;
    size_t fail_at_;
    size_t fail_from_;
    mutable std::atomic<size_t> failing_loads_{0};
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

uint64_t count_messages(const std::vector<PlanFolder>& folders) {
    uint64_t n = 0;
    for (const auto& folder : folders) {
        n += folder.messages.size() + (folder.message_source ? folder.message_source->size() : 0);
        n += count_messages(folder.children);
    }
    return n;
}

std::string sha256_of(const std::vector<uint8_t>& bytes) {
    Sha256 sha;
    return sha256_hex(sha.digest(bytes));
}

// A plan and the SHA-256 of its store, as the store builder has always
// written it (the nodes of the plan's store sorted by NID and written).
struct NamedPlan {
    const char* name;
    StorePlan (*make)();
    const char* sha256;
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

// One folder whose contents table is large enough to wait in the scratch
// file, beside small ones.
StorePlan one_large_folder() {
    StorePlan plan = testing::empty_plan();
    PlanFolder large{"Large", "IPF.Note", {}, {}};
    for (int i = 0; i < 700; ++i) large.messages.push_back(testing::simple_message("Message number " + std::to_string(i), i % 2 == 0));
    large.children.push_back(PlanFolder{"Small", "IPF.Note", {testing::simple_message("small")}, {}});
    plan.top_folders.push_back(std::move(large));
    plan.top_folders.push_back(PlanFolder{"After", "IPF.Note", {testing::simple_message("after")}, {}});
    return plan;
}

// Messages at several depths (subfolders' messages numbered before their
// parent's), the deepest nesting taken, and a wide folder.
StorePlan nested_and_wide() {
    StorePlan plan = testing::empty_plan();
    PlanFolder a{"A", "IPF.Note", {testing::simple_message("m1", true)}, {}};
    a.children.push_back(PlanFolder{"A1", "", {testing::simple_message("m2")}, {}});
    a.children.push_back(PlanFolder{"A2", "IPF.Note", {}, {}});
    plan.top_folders.push_back(std::move(a));
    PlanFolder chain{"level 0", "IPF.Note", {testing::simple_message("top")}, {}};
    PlanFolder* at = &chain;
    for (int i = 1; i < 63; ++i) {
        at->children.push_back(PlanFolder{"level " + std::to_string(i), "IPF.Note", {}, {}});
        at = &at->children.back();
        if (i % 20 == 0) at->messages.push_back(testing::simple_message("at " + std::to_string(i)));
    }
    at->messages.push_back(testing::simple_message("at the bottom"));
    plan.top_folders.push_back(std::move(chain));
    PlanFolder wide{"wide", "IPF.Note", {}, {}};
    for (int i = 0; i < 100; ++i) {
        wide.children.push_back(PlanFolder{"child " + std::to_string(i), "", {}, {}});
        if (i % 7 == 0) wide.children.back().messages.push_back(testing::simple_message("c" + std::to_string(i)));
    }
    for (int i = 0; i < 80; ++i) wide.messages.push_back(testing::simple_message("w" + std::to_string(i), i % 3 == 0));
    plan.top_folders.push_back(std::move(wide));
    return plan;
}

const NamedPlan kPlans[] = {
    {"empty", testing::empty_plan, "ab2d5e55dd435c39aa87d884ba8d26de74ec0ca9e6db4fe378d3f4320ddf1a64"},
    {"rich", testing::rich_plan, "44dfe27452288d1dac295c09d7a5897272e635748053154c0c99337d650b37e4"},
    {"sample", testing::sample_plan, "9c14023c6f6593e689f023b5d085e7c4ff34a374856007f08136c987165c6705"},
    {"small_split", testing::small_split_plan, "19bf428a534a6e89469b3e40ed2c84a89a9e05406bc9dc63f80713994225aaf1"},
    {"generated_split", [] { return testing::generated_split_plan(120); },
     "b22bab9cb1c9f963ad3c3b6b32d2f7759bedac1b2f299048531a07dc87d85524"},
    {"folders_without_messages", folders_without_messages,
     "adecaf951da7c2c50847283c95961be702949422163d7d35f69599219cd60e32"},
    {"many_small_messages", many_small_messages, "ed0f330d8fcddcab3614fe9f159edd1f87ecb01d0147b34728b0fb7043a04039"},
    {"one_large_folder", one_large_folder, "b4ccf82c5204e775a009887bb64f702d4775ed9c2742daaba2b53918c088f2cc"},
    {"nested_and_wide", nested_and_wide, "966d89926abb571a3bfba6653a236355082a5fc940c79637fc936ceea2ff50ba"},
};

WriterResult<std::vector<uint8_t>> streamed_image(const StorePlan& plan, unsigned workers) {
    return build_store_image(plan, workers);
}

// The stores of the plans, held and with their messages in sources, for 0,
// 1 and 8 workers.
class StreamedStores : public ::testing::TestWithParam<unsigned> {};

TEST_P(StreamedStores, GiveThePinnedBytes) {
    for (const auto& [name, make, sha256] : kPlans) {
        SCOPED_TRACE(name);
        const StorePlan plan = make();
        auto streamed = streamed_image(plan, GetParam());
        ASSERT_TRUE(streamed) << streamed.error().to_string();
        EXPECT_EQ(sha256_of(*streamed), sha256);
        auto from_sources = streamed_image(sourced(plan), GetParam());
        ASSERT_TRUE(from_sources) << from_sources.error().to_string();
        EXPECT_EQ(sha256_of(*from_sources), sha256);
    }
}

TEST_P(StreamedStores, TightLimitsChangeNoByte) {
    // Batches and the queue of a message or two, every kept node but the
    // empty ones in the scratch file.
    StoreStreamLimits limits;
    limits.batch_bytes = 5000;
    limits.queued_bytes = 3000;
    limits.spill_from = 1;
    for (const auto& [name, make, sha256] : kPlans) {
        SCOPED_TRACE(name);
        const StorePlan plan = sourced(make());
        auto stream = stream_store_nodes(plan, GetParam(), limits);
        ASSERT_TRUE(stream) << stream.error().to_string();
        EXPECT_EQ(stream->held_bytes(), 0u);
        auto image = write_pst_file<WriterError>(*stream, stream->crypt_method(), InMemoryImage{});
        ASSERT_TRUE(image) << image.error().to_string();
        EXPECT_EQ(sha256_of(*image), sha256);
    }
}

TEST_P(StreamedStores, HandOutNodesInAscendingNidOrderHoldingNoMessage) {
    const StorePlan plan = one_large_folder();
    auto stream = stream_store_nodes(plan, GetParam());
    ASSERT_TRUE(stream) << stream.error().to_string();
    // Kept: the 36 standard nodes and four per user folder (48 nodes of
    // 185,052 data bytes, subnodes included), none of the 702 messages; the
    // large contents table in the scratch file.
    EXPECT_GT(stream->spilled_bytes(), 64u * 1024);
    EXPECT_GT(stream->held_bytes(), 0u);
    EXPECT_EQ(stream->held_bytes() + stream->spilled_bytes(), 185'052u);
    uint32_t last = 0;
    size_t count = 0;
    size_t messages = 0;
    for (;;) {
        auto item = stream->next_node();
        ASSERT_TRUE(item);
        if (!*item) break;
        EXPECT_GT((*item)->nid, last);
        last = (*item)->nid;
        ++count;
        if ((last & 0x1F) == 0x04) ++messages;
    }
    EXPECT_EQ(count, 750u);
    EXPECT_EQ(messages, 702u);
    EXPECT_EQ(stream->held_bytes() + stream->spilled_bytes(), 0u);
}

TEST_P(StreamedStores, ReportTheirMessagesAsTheyArePreparedAndWritten) {
    // "prepare" for every message's row in the first pass, then "write" as
    // each message goes to the writer, both with the store's messages; no
    // count of the writer's nodes.
    for (const auto& [name, make, sha256] : kPlans) {
        SCOPED_TRACE(name);
        const StorePlan plan = sourced(make());
        std::vector<std::tuple<std::string, uint64_t, uint64_t>> seen;
        set_thread_progress_sink([&](const ProgressReport& r) { seen.emplace_back(std::string(r.label), r.done, r.total); });
        auto image = streamed_image(plan, GetParam());
        set_thread_progress_sink({});
        ASSERT_TRUE(image) << image.error().to_string();
        const uint64_t messages = count_messages(plan.top_folders);
        std::vector<std::tuple<std::string, uint64_t, uint64_t>> want;
        for (uint64_t i = 1; i <= messages; ++i) want.emplace_back("prepare", i, messages);
        for (uint64_t i = 1; i <= messages; ++i) want.emplace_back("write", i, messages);
        EXPECT_EQ(seen, want);
    }
}

TEST_P(StreamedStores, AFailingLoadStopsTheBuildWithItsError) {
    // fail_from 0: the first pass meets the failure, before any node; 1: the
    // second pass, as the writer reaches the message.
    for (size_t fail_from : {0u, 1u}) {
        SCOPED_TRACE(fail_from);
        StorePlan plan = many_small_messages();
        std::vector<PlanMessage> later;
        for (int i = 0; i < 200; ++i) later.push_back(testing::simple_message("s" + std::to_string(i)));
        plan.top_folders[0].message_source = std::make_shared<ListMessageSource>(std::move(later), 130, fail_from);
        auto image = streamed_image(plan, GetParam());
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().to_string(), "PST-X004: invalid input: message 130 is gone");
        if (fail_from == 0) {
            // Refused before the stream is handed out.
            auto stream = stream_store_nodes(plan, GetParam());
            ASSERT_FALSE(stream);
            EXPECT_EQ(stream.error().to_string(), "PST-X004: invalid input: message 130 is gone");
        }
    }
}

TEST_P(StreamedStores, RefuseBadPlansWithTheFirstFailureInProductionOrder) {
    // Each plan with the error that the builder has always given it.
    std::vector<std::pair<StorePlan, std::string>> plans;
    const std::string not_utf8 = "PST-X004: invalid input: property 0x{:04X}: text is not valid UTF-8";
    {
        StorePlan plan = testing::empty_plan();
        PlanFolder good{"Good", "IPF.Note", {testing::simple_message("ok")}, {}};
        PlanFolder bad{"Bad \xFF", "IPF.Note", {}, {}};
        plan.top_folders = {good, bad};
        plans.emplace_back(std::move(plan), fmt::format(fmt::runtime(not_utf8), 0x3001));
    }
    {
        StorePlan plan = many_small_messages();
        plan.top_folders[2].messages[100].subject = "\xC3";
        plans.emplace_back(std::move(plan), fmt::format(fmt::runtime(not_utf8), 0x0037));
    }
    {
        StorePlan plan = testing::empty_plan();
        plan.name = "\xC3";
        plans.emplace_back(std::move(plan), fmt::format(fmt::runtime(not_utf8), 0x3001));
    }
    {
        // A bad text in a later folder and a plan nested too deep: the
        // nesting is refused first.
        StorePlan plan = many_small_messages();
        plan.top_folders[0].name = "\xFF";
        PlanFolder deep{"0", "", {}, {}};
        for (int level = 1; level < 64; ++level) {
            PlanFolder outer{std::to_string(level), "", {}, {}};
            outer.children.push_back(std::move(deep));
            deep = std::move(outer);
        }
        plan.top_folders.push_back(std::move(deep));
        plans.emplace_back(std::move(plan),
                           "PST-X004: invalid input: folders nested more than 63 levels below the IPM subtree");
    }
    for (size_t i = 0; i < plans.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& [plan, error] = plans[i];
        auto streamed = streamed_image(plan, GetParam());
        ASSERT_FALSE(streamed);
        EXPECT_EQ(streamed.error().to_string(), error);
        auto stream = stream_store_nodes(plan, GetParam());
        ASSERT_FALSE(stream);
        EXPECT_EQ(stream.error().to_string(), error);
    }
}

INSTANTIATE_TEST_SUITE_P(Workers, StreamedStores, ::testing::Values(0u, 1u, 8u));

}  // namespace
}  // namespace kelvane
