// The merged store's copied messages prepared on worker threads, and the
// merged node source with the rows of its deferred contents tables read and
// its copied messages made on worker threads: the same store, the same
// written bytes and the same first failure, for 0, 1 and 8 workers; a
// source left part way stops its workers.
// Runs under ThreadSanitizer (scripts/tsan.sh).
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvane/pst-format/progress.hpp"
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

// Two copied messages not kept by the builder and gone from their input when
// the writer pulls them: the run fails with the first one's error whatever
// the worker count, although the workers made later messages ahead.
TEST(ContentsRowsPooled, TheFirstFailingCopyIsTheRunsFailure) {
    std::vector<PlanMessage> inbox;
    for (int i = 0; i < 25; ++i) inbox.push_back(rich_message("Copy " + std::to_string(i), "body\r\n"));
    const std::vector<uint8_t> many = build_store(store_plan("Many", {plan_folder("Inbox", std::move(inbox))}, 0x41));
    const std::vector<MergeInput> inputs = load_inputs({{"alpha.pst", alpha_store()}, {"many.pst", many}});
    auto store = build_merged_store(inputs, FolderMode::merge, std::nullopt, standard_reader_limits());
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    ASSERT_GE(store->messages.size(), 20u);
    for (const size_t i : {11u, 13u}) store->messages[i].kept = {};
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

// A source the writer leaves part way, its workers still making copied
// messages ahead: it stops them when it goes, and what it yielded until
// then is what one thread yields.
TEST(ContentsRowsPooled, ASourceLeftPartWayStopsItsWorkers) {
    std::vector<PlanMessage> inbox;
    for (int i = 0; i < 60; ++i) inbox.push_back(rich_message("Copy " + std::to_string(i), std::string(500, 'b')));
    const std::vector<uint8_t> many = build_store(store_plan("Many", {plan_folder("Inbox", std::move(inbox))}, 0x41));
    const std::vector<MergeInput> inputs = load_inputs({{"alpha.pst", alpha_store()}, {"many.pst", many}});
    auto store = build_merged_store(inputs, FolderMode::merge, std::nullopt, standard_reader_limits());
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    ASSERT_GE(store->messages.size(), 60u);
    const NodeId third_copy = store->messages[2].output_nid;
    const auto pulled_until_third_copy = [&](unsigned workers) {
        std::vector<OutputNode> nodes;
        MergedNodeSource source(*store, workers);
        for (;;) {
            auto node = source.next_node();
            if (!node || !node->has_value()) {
                ADD_FAILURE() << "the source ended before the third copied message";
                break;
            }
            nodes.push_back(std::move(**node));
            if (nodes.back().nid == third_copy) break;
        }
        return nodes;
    };
    const std::vector<OutputNode> serial = pulled_until_third_copy(0);
    for (const unsigned workers : {1u, 8u}) {
        SCOPED_TRACE(workers);
        const std::vector<OutputNode> pooled = pulled_until_third_copy(workers);
        ASSERT_EQ(pooled.size(), serial.size());
        for (size_t i = 0; i < serial.size(); ++i) {
            EXPECT_EQ(pooled[i].nid, serial[i].nid);
            EXPECT_EQ(pooled[i].data, serial[i].data) << i;
        }
    }
}

// What the builder made of the inputs, as text: every copied message with
// its place and its attached messages' NIDs, every reconciled placement and
// every note, then the progress it reported; or its failure.
std::string built_store_text(const std::vector<MergeInput>& inputs, unsigned workers) {
    std::string text;
    const ProgressCallback previous = set_thread_progress_sink([&text](const ProgressReport& r) {
        text += fmt::format("progress {} {} {}\n", r.label, r.done, r.total);
    });
    auto store = build_merged_store(inputs, FolderMode::merge, std::nullopt, standard_reader_limits(), workers);
    set_thread_progress_sink(previous);
    if (!store) return text + "failed: " + store.error().to_string();
    for (const CopyMessagePlan& m : store->messages) {
        text += fmt::format("copy {:X} from {}:{:X} into {:X}", m.output_nid, m.input, m.source_nid, m.parent);
        if (m.attached) {
            for (const auto& [path, nid] : *m.attached) text += fmt::format(" [{:X}] -> {:X}", fmt::join(path, " "), nid);
        }
        text += "\n";
    }
    for (const ReconcileEntry& r : store->reconcile)
        text += fmt::format("reconcile {}:{:X} -> {:X} in {:X}\n", r.input, r.input_nid, r.output_nid, r.folder_nid);
    for (const MergeNote& n : store->notes) text += fmt::format("note {} {}\n", n.code, n.message);
    return text;
}

// Every message of a mailbox folder and of the folders below it.
void collect_summaries(MailboxFolder& folder, std::vector<MessageSummary*>& out) {
    for (MessageSummary& m : folder.messages) out.push_back(&m);
    for (MailboxFolder& child : folder.children) collect_summaries(child, out);
}

// The copied messages re-encoded on the workers while the store is built:
// the same plan (attached messages that keep their NIDs, and those that
// take fresh ones because the output uses theirs elsewhere), the same
// progress, the same store written, and the same first failure, for 0, 1
// and 8 workers.
TEST(ContentsRowsPooled, MessagesArePreparedTheSameOnAnyWorkerCount) {
    std::vector<PlanMessage> inbox;
    for (int i = 0; i < 30; ++i) inbox.push_back(rich_message("Prepared " + std::to_string(i), "body\r\n"));
    const std::vector<uint8_t> many = build_store(store_plan("Many", {plan_folder("Inbox", std::move(inbox))}, 0x41));
    const std::vector<MergeInput> inputs =
        load_inputs({{"alpha.pst", alpha_store()},
                     {"guest.pst", attached_message_store("Guest", plan_message_nid(2))},
                     {"many.pst", many},
                     {"deep.pst", attached_message_store("Deep", plan_message_nid(9), "", plan_message_nid(3))}});
    ASSERT_EQ(inputs.size(), 4u);
    const std::string serial = built_store_text(inputs, 0);
    ASSERT_EQ(serial.find("failed"), std::string::npos) << serial;
    ASSERT_NE(serial.find("] -> "), std::string::npos) << "no attached message took a fresh NID:\n" << serial;
    auto store = build_merged_store(inputs, FolderMode::merge, std::nullopt, standard_reader_limits(), 0);
    ASSERT_TRUE(store.has_value());
    const std::vector<uint8_t> written = write_merged_image(*store, 0);
    for (const unsigned workers : {1u, 8u}) {
        SCOPED_TRACE(workers);
        EXPECT_EQ(built_store_text(inputs, workers), serial);
        auto pooled = build_merged_store(inputs, FolderMode::merge, std::nullopt, standard_reader_limits(), workers);
        ASSERT_TRUE(pooled.has_value());
        EXPECT_EQ(write_merged_image(*pooled, 0), written);
    }

    // Two messages of the third input that cannot be copied: one listed
    // under a NID no node has, and before it one listed under the NID of a
    // folder's table, which reads but is no message. The first one is the
    // failure whatever the worker count.
    std::vector<MergeInput> damaged =
        load_inputs({{"alpha.pst", alpha_store()}, {"many.pst", many}});
    ASSERT_EQ(damaged.size(), 2u);
    std::vector<MessageSummary*> listed;
    collect_summaries(damaged[1].mailbox.root_folder, listed);
    ASSERT_GE(listed.size(), 20u);
    listed[9]->nid = nid::contents_table(damaged[1].mailbox.ipm_subtree_nid);
    listed[14]->nid = 0x7FFFFE04;
    const std::string failed = built_store_text(damaged, 0);
    ASSERT_NE(failed.find("failed: PST-L004: invalid property context"), std::string::npos) << failed;
    for (const unsigned workers : {1u, 8u}) {
        SCOPED_TRACE(workers);
        EXPECT_EQ(built_store_text(damaged, workers), failed);
    }
}

}  // namespace
}  // namespace kelvane
