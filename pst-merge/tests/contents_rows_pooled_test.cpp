// The merged node source with the rows of its deferred contents tables read
// and its copied messages made on worker threads: the same written store,
// and the same first failure, for 0, 1 and 8 workers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvane/pst-merge/merge_builder.hpp"
#include "kelvane/pst-merge/reconcile.hpp"
#include "merge_scenarios.hpp"

namespace kelvane {
namespace {

using namespace kelvane::testing;

TEST(ContentsRowsPooled, AnyWorkerCountWritesTheSameStore) {
    // Forty messages of a later input merged into the base's Inbox and thirty
    // into a folder of their own: two contents tables of many copied rows.
    std::vector<PlanMessage> inbox, other;
    for (int i = 0; i < 40; ++i) {
        PlanMessage m = rich_message("Many " + std::to_string(i), std::string(200 + 10 * i, 'm'));
        if (i % 3 == 0) m.attachments.push_back(plan_attachment("a.bin", byte_pattern(3000 + 100 * i, 7)));
        inbox.push_back(std::move(m));
    }
    for (int i = 0; i < 30; ++i) other.push_back(rich_message("Other " + std::to_string(i), "body\r\n"));
    const std::vector<uint8_t> many = build_store(
        store_plan("Many", {plan_folder("Inbox", std::move(inbox)), plan_folder("Elsewhere", std::move(other))}, 0x41));
    const std::vector<MergeInput> inputs = load_inputs({{"alpha.pst", alpha_store()}, {"many.pst", many}});
    auto store = build_merged_store(inputs, FolderMode::merge, std::nullopt, standard_reader_limits());
    ASSERT_TRUE(store.has_value()) << store.error().to_string();

    const std::vector<uint8_t> serial = write_merged_image(*store, 0);
    ASSERT_FALSE(serial.empty());
    EXPECT_EQ(write_merged_image(*store, 1), serial);
    EXPECT_EQ(write_merged_image(*store, 8), serial);
    const InputSource written = InputSource::memory(serial);
    auto summary = reconcile_merged_output(inputs, store->reconcile, written.reader(), standard_reader_limits());
    ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
    EXPECT_GE(summary->messages, 70u);
}

// Two copied messages gone from their input when the writer pulls them: the
// run fails with the first one's error whatever the worker count, although
// the workers made later messages ahead.
TEST(ContentsRowsPooled, TheFirstFailingCopyIsTheRunsFailure) {
    std::vector<PlanMessage> inbox;
    for (int i = 0; i < 25; ++i) inbox.push_back(rich_message("Copy " + std::to_string(i), "body\r\n"));
    const std::vector<uint8_t> many = build_store(store_plan("Many", {plan_folder("Inbox", std::move(inbox))}, 0x41));
    const std::vector<MergeInput> inputs = load_inputs({{"alpha.pst", alpha_store()}, {"many.pst", many}});
    auto store = build_merged_store(inputs, FolderMode::merge, std::nullopt, standard_reader_limits());
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    ASSERT_GE(store->messages.size(), 20u);
    store->messages[11].source_nid = 0x7FFFFE04;
    store->messages[13].source_nid = 0x7FFFFF04;
    for (const unsigned workers : {0u, 1u, 8u}) {
        SCOPED_TRACE(workers);
        MergedNodeSource source(*store, workers);
        auto image = write_pst_file<MergeError>(
            source, static_cast<uint8_t>(store->inputs.front().file.header.crypt_method), InMemoryImage{});
        ASSERT_FALSE(image.has_value());
        EXPECT_NE(image.error().to_string().find("message 0x7FFFFE04 vanished"), std::string::npos)
            << image.error().to_string();
    }
}

}  // namespace
}  // namespace kelvane
