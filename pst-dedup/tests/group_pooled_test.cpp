// Keys built by a pool of workers against keys built on the calling thread:
// the plans and the progress reports are identical, over a folder large
// enough to be shared out, with exact copies, content duplicates, a message
// without a key and a hasher that puts most keys into a few buckets.
// Runs under ThreadSanitizer (scripts/tsan.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "dedup_fixtures.hpp"
#include "kelvane/pst-dedup/group/group.hpp"
#include "kelvane/pst-dedup/group/message_copies.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-report/source_summary.hpp"
#include "kelvane/pst-split/deferred_load.hpp"
#include "kelvane/pst-split/mailbox_listing.hpp"
#include "kelvane/pst-split/split_verify.hpp"
#include "kelvane/pst-writer/logical/logical_object.hpp"

namespace kelvane {
namespace {

using testing::plan_message_nid;

// 150 messages in one folder: every ninth an "Alpha" with an attachment,
// the others 20 subjects with 3 bodies, but 60 to 62 "Large" with a 9,000
// byte attachment; messages 1 and 100 are node copies of message 0, 61 of
// 60; message 45's first attachment is spoiled (no content key).
const testing::LoadedImage& pooled_store() {
    static const testing::LoadedImage store = [] {
        std::vector<PlanMessage> messages;
        for (uint32_t k = 0; k < 150; ++k) {
            messages.push_back(k % 9 == 0 ? testing::alpha_message()
                                          : testing::rich_message("Subject " + std::to_string(k % 20),
                                                                  "Body " + std::to_string(k % 3) + "\r\n"));
            // Keys too large for a worker to hand back whole.
            if (k >= 60 && k < 63) {
                messages.back() = testing::rich_message("Large", "Large\r\n");
                messages.back().attachments.push_back(testing::plan_attachment("large.bin", testing::byte_pattern(9000, 5)));
            }
        }
        const StorePlan plan = testing::store_plan("Pooled", {testing::plan_folder("Inbox", std::move(messages))}, 0x31);
        return testing::load_image_store(testing::build_store(plan, [](std::vector<OutputNode>& nodes) {
            testing::copy_message_node(nodes, plan_message_nid(0), plan_message_nid(1));
            testing::copy_message_node(nodes, plan_message_nid(0), plan_message_nid(100));
            testing::copy_message_node(nodes, plan_message_nid(60), plan_message_nid(61));
            testing::spoil_first_attachment(nodes, plan_message_nid(45));
        }));
    }();
    return store;
}

using Reports = std::vector<std::tuple<std::string, uint64_t, uint64_t>>;

std::pair<DedupPlan, Reports> plan_with(DedupPolicy policy, const KeyHasher& hasher, unsigned workers) {
    const testing::LoadedImage& store = pooled_store();
    Reports reports;
    const ProgressCallback previous = set_thread_progress_sink(
        [&](const ProgressReport& r) { reports.emplace_back(std::string(r.label), r.done, r.total); });
    auto plan = group_duplicates(store.file, store.mailbox, store.names, policy, hasher, workers);
    set_thread_progress_sink(previous);
    if (!plan) throw std::runtime_error(plan.error().to_string());
    return {std::move(*plan), std::move(reports)};
}

TEST(DedupPooled, SamePlanAsTheCallingThread) {
    const KeyHasher few_buckets = [](std::span<const uint8_t> key) { return std::vector<uint8_t>{uint8_t(key.size() % 3)}; };
    struct Case {
        DedupPolicy policy;
        const KeyHasher* hasher;
    };
    const KeyHasher sha = hash_key_sha256;
    const std::vector<Case> cases = {
        {{DedupMode::exact, DedupScope::folder}, &sha},
        {{DedupMode::content, DedupScope::store}, &sha},
        {{DedupMode::content, DedupScope::folder}, &few_buckets},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.policy.mode));
        const auto [serial, serial_reports] = plan_with(c.policy, *c.hasher, 0);
        const auto [pooled, pooled_reports] = plan_with(c.policy, *c.hasher, 8);
        EXPECT_EQ(pooled, serial);
        EXPECT_EQ(pooled_reports, serial_reports);
        // The fixture reaches what it is meant to.
        EXPECT_EQ(serial.examined, 150u);
        if (c.policy.mode == DedupMode::content) {
            ASSERT_EQ(serial.unkeyed.size(), 1u);
            EXPECT_EQ(serial.unkeyed[0].entry.nid, plan_message_nid(45));
        }
        ASSERT_FALSE(serial.groups.empty());
        EXPECT_EQ(serial.groups[0].survivor.nid, plan_message_nid(0));
        EXPECT_EQ(serial_reports.size(), 150u);
        if (c.hasher == &few_buckets) {
            EXPECT_GT(serial.collisions, 10u);
        }
    }
}

// Keys built on workers that count each message for the source summary
// give the same plan and reports, and the summary over their counts is the
// one the summary's own reads give: its first failure (the spoiled
// attachment) and all.
TEST(DedupPooled, CountsForTheSummaryChangeNothing) {
    const testing::LoadedImage& store = pooled_store();
    const auto summary = [&](MessageAttachmentRecords&& records) {
        return summarize_opened_source("store.pst", store.bytes->size(), "", store.file, store.mailbox.store,
                                       std::move(records));
    };
    const SourceSummary by_reading = summary(MessageAttachmentRecords());
    EXPECT_FALSE(by_reading.readable);
    for (const DedupMode mode : {DedupMode::exact, DedupMode::content}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const DedupPolicy policy{mode, DedupScope::folder};
        const auto [serial, serial_reports] = plan_with(policy, hash_key_sha256, 0);
        for (const unsigned workers : {0u, 8u}) {
            MessageAttachmentRecords records;
            Reports reports;
            const ProgressCallback previous = set_thread_progress_sink(
                [&](const ProgressReport& r) { reports.emplace_back(std::string(r.label), r.done, r.total); });
            auto plan = group_duplicates(store.file, store.mailbox, store.names, policy, hash_key_sha256, workers,
                                         &records);
            set_thread_progress_sink(previous);
            ASSERT_TRUE(plan.has_value());
            EXPECT_EQ(*plan, serial);
            EXPECT_EQ(reports, serial_reports);
            EXPECT_EQ(summary(std::move(records)), by_reading);
        }
    }
}

// Two subnode lists alike: the same NIDs, data and children, every level, and
// the same streams shared between the same subnodes.
void expect_same_subnodes(const std::vector<SubnodeSpec>& a, const std::vector<SubnodeSpec>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].nid, b[i].nid);
        EXPECT_EQ(a[i].data, b[i].data);
        for (size_t j = 0; j < a.size(); ++j) EXPECT_EQ(a[i].data.shares_chunks_with(a[j].data), b[i].data.shares_chunks_with(b[j].data));
        expect_same_subnodes(a[i].children, b[i].children);
    }
}

// Keys built with the mailbox only listed: the workers check each message's
// summary and take its raw digest beside the key, and, as the copy of the
// store asks, its raw copy. Settled, the mailbox is the full load's and the
// plan and reports the ones over it, on any number of workers; the digests
// are the messages' own, and every copy kept is the message's raw copy read
// from the file.
TEST(DedupPooled, SummariesAndDigestsBesideTheKeysChangeNothing) {
    const testing::LoadedImage& store = pooled_store();
    std::vector<MessageSummary> loaded;
    for (const ListedMessage& m : list_mailbox_messages(store.mailbox)) loaded.push_back(*m.message);
    for (const DedupMode mode : {DedupMode::exact, DedupMode::content}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const DedupPolicy policy{mode, DedupScope::folder};
        const auto [serial, serial_reports] = plan_with(policy, hash_key_sha256, 0);
        for (const unsigned workers : {0u, 8u}) {
            for (const bool copying : {false, true}) {
                SCOPED_TRACE(workers + (copying ? 100 : 0));
                auto listed = list_mailbox(store.file);
                ASSERT_TRUE(listed.has_value());
                SourceMessageDigests digests;
                MessageCopies copies;
                Reports reports;
                const ProgressCallback previous = set_thread_progress_sink(
                    [&](const ProgressReport& r) { reports.emplace_back(std::string(r.label), r.done, r.total); });
                auto plan = group_duplicates(store.file, listed->mailbox, store.names, policy, hash_key_sha256,
                                             workers, nullptr, &digests, &listed->checks, copying ? &copies : nullptr);
                set_thread_progress_sink(previous);
                ASSERT_TRUE(plan.has_value());
                ASSERT_TRUE(listed->checks.settle(store.file, listed->mailbox).has_value());
                take_settled_summaries(*plan, listed->mailbox);
                EXPECT_EQ(*plan, serial);
                EXPECT_EQ(reports, serial_reports);
                std::vector<MessageSummary> settled;
                for (const ListedMessage& m : list_mailbox_messages(listed->mailbox)) settled.push_back(*m.message);
                EXPECT_EQ(settled, loaded);
                EXPECT_TRUE(std::is_sorted(digests.begin(), digests.end()));
                for (const auto& [nid, digest] : digests) EXPECT_EQ(raw_message_digest(store.file, nid), digest);
                size_t taken = 0;
                for (const ListedMessage& m : list_mailbox_messages(store.mailbox)) {
                    const std::optional<OutputNode> copy = copies.take(m.message->nid);
                    if (!copy) continue;
                    ++taken;
                    // A copy comes with the digest the proof compares it by.
                    EXPECT_NE(find_source_digest(digests, m.message->nid), nullptr);
                    auto read = load_node_content(store.file, m.message->nid);
                    ASSERT_TRUE(read.has_value());
                    EXPECT_EQ(copy->nid, read->nid);
                    EXPECT_EQ(copy->parent_nid, read->parent_nid);
                    EXPECT_EQ(copy->data, read->data);
                    expect_same_subnodes(copy->subnodes, read->subnodes);
                }
                EXPECT_EQ(taken, copies.kept());
                if (workers > 0) {
                    EXPECT_GT(listed->checks.recorded(), 140u);
                    EXPECT_GT(digests.size(), 140u);
                    EXPECT_EQ(taken > 140u, copying);
                } else {
                    EXPECT_EQ(listed->checks.recorded(), 0u);
                    EXPECT_TRUE(digests.empty());
                    EXPECT_EQ(taken, 0u);
                }
            }
        }
    }
}

// 130 small messages but 63 and 64, which carry a 9,000 byte attachment
// (a subnode tree of its own below the message's): the last chunk of the
// first worker and the first of the second.
const std::vector<uint8_t>& budget_image() {
    static const std::vector<uint8_t> image = [] {
        std::vector<PlanMessage> messages;
        for (uint32_t k = 0; k < 130; ++k) {
            messages.push_back(testing::rich_message("Subject " + std::to_string(k), "Body\r\n"));
            if (k == 63 || k == 64) {
                messages.back().attachments.push_back(
                    testing::plan_attachment("large.bin", testing::byte_pattern(9000, static_cast<uint8_t>(k))));
            }
        }
        const StorePlan plan = testing::store_plan("Budget", {testing::plan_folder("Inbox", std::move(messages))}, 0x32);
        return testing::build_store(plan, [](std::vector<OutputNode>&) {});
    }();
    return image;
}

// The file-wide budget of subnode entries handed out runs out while the keys
// are built: which message is refused is the same as on the calling thread,
// with or without the raw copies and digests beside the keys.
TEST(DedupPooled, SubnodeBudgetRunsOutInCandidateOrder) {
    const auto run = [](unsigned workers, uint64_t left, bool with_copies = false) {
        testing::LoadedImage store = testing::load_image_store(budget_image());
        store.file.subnode_entries_read = subnode_entry_budget(store.file) - left;
        Reports reports;
        const ProgressCallback previous = set_thread_progress_sink(
            [&](const ProgressReport& r) { reports.emplace_back(std::string(r.label), r.done, r.total); });
        SourceMessageDigests digests;
        MessageCopies copies;
        auto plan = group_duplicates(store.file, store.mailbox, store.names, {DedupMode::exact, DedupScope::folder},
                                     hash_key_sha256, workers, nullptr, with_copies ? &digests : nullptr, nullptr,
                                     with_copies ? &copies : nullptr);
        set_thread_progress_sink(previous);
        if (!plan) throw std::runtime_error(plan.error().to_string());
        return std::pair{std::move(*plan), std::move(reports)};
    };
    for (const uint64_t left : {uint64_t{0}, uint64_t{1}}) {
        SCOPED_TRACE(left);
        const auto [serial, serial_reports] = run(0, left);
        // The fixture reaches what it is meant to: with room for one of the
        // two attachments' trees, the earlier message takes it.
        ASSERT_EQ(serial.unkeyed.size(), left == 0 ? 2u : 1u);
        EXPECT_EQ(serial.unkeyed.back().entry.nid, plan_message_nid(64));
        for (int repeat = 0; repeat < 3; ++repeat) {
            const auto [pooled, pooled_reports] = run(8, left);
            EXPECT_EQ(pooled, serial);
            EXPECT_EQ(pooled_reports, serial_reports);
            // The copies beside the keys charge the budget nothing more.
            const auto [copying, copying_reports] = run(8, left, true);
            EXPECT_EQ(copying, serial);
            EXPECT_EQ(copying_reports, serial_reports);
        }
    }
}

}  // namespace
}  // namespace kelvane
