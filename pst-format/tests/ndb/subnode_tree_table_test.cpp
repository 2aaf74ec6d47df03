// The opened file's table of proven subnode trees: its trees are spread over
// shards with a lock each, so calls about several trees at once (a proof's
// record, the trees a proof looked up) take trees from many shards. Each such
// call must still be one step over all of them, and nothing may be lost or
// charged twice between shards.
// Runs under ThreadSanitizer (scripts/tsan.sh).
#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

#include "kelvane/pst-format/ndb/pst_file.hpp"

namespace kelvane {
namespace {

using Record = std::vector<std::pair<BlockId, SubnodeTreeSummary>>;

// BIDs as a writer hands them out, far more than the table has shards.
BlockId bid_at(std::size_t i) { return 0x1000 + 4 * static_cast<BlockId>(i); }

TEST(SubnodeTreeTable, OneStepOverTreesOfManyShards) {
    SubnodeTreeTable table;
    Record record;
    for (std::size_t i = 0; i < 500; ++i) record.emplace_back(bid_at(i), SubnodeTreeSummary{i + 1, static_cast<uint32_t>(1 + i % 3)});
    table.merge(record);
    EXPECT_EQ(table.size(), 500u);
    for (std::size_t i = 0; i < 500; ++i) {
        ASSERT_EQ(table.find(bid_at(i)), (SubnodeTreeSummary{i + 1, static_cast<uint32_t>(1 + i % 3)})) << i;
    }
    EXPECT_FALSE(table.contains(bid_at(500)));
    // Merging again keeps the first summaries.
    table.merge(Record{{bid_at(7), {999, 9}}, {bid_at(600), {5, 2}}});
    EXPECT_EQ(table.at(bid_at(7)), (SubnodeTreeSummary{8, 2}));
    EXPECT_EQ(table.size(), 501u);
    // A total too large for the packed form is kept beside it.
    EXPECT_TRUE(table.emplace(bid_at(700), {uint64_t{1} << 60, 3}));
    EXPECT_FALSE(table.emplace(bid_at(700), {1, 1}));
    EXPECT_EQ(table.at(bid_at(700)), (SubnodeTreeSummary{uint64_t{1} << 60, 3}));

    const std::vector<BlockId> unknown{bid_at(900), bid_at(901), bid_at(902)};
    EXPECT_EQ(table.known_of(unknown), SubnodeTreeTable::Known::none);
    EXPECT_EQ(table.known_of(std::vector<BlockId>{bid_at(3), bid_at(900)}), SubnodeTreeTable::Known::first);
    EXPECT_EQ(table.known_of(std::vector<BlockId>{bid_at(900), bid_at(901), bid_at(42)}),
              SubnodeTreeTable::Known::other);
}

TEST(SubnodeTreeTable, CommitsAllOrNothingAcrossShards) {
    using Commit = SubnodeTreeTable::Commit;
    SubnodeTreeTable table;
    table.emplace(bid_at(50), {1, 1});
    AtomicCount entries = 0;
    AtomicCount work = 0;
    Record record;
    for (std::size_t i = 100; i < 140; ++i) record.emplace_back(bid_at(i), SubnodeTreeSummary{2, 1});
    std::vector<BlockId> looked_up;
    for (const auto& [bid, summary] : record) looked_up.push_back(bid);

    // A tree of another shard known already: nothing of the record enters.
    looked_up.push_back(bid_at(50));
    EXPECT_EQ(table.merge_and_charge_unknown(looked_up, record, bid_at(100), 2, entries, 10, 40, work, 1000),
              Commit::other_known);
    looked_up.pop_back();
    EXPECT_EQ(table.size(), 1u);
    // The work does not fit: nothing changes, not even the work counted.
    EXPECT_EQ(table.merge_and_charge_unknown(looked_up, record, bid_at(100), 2, entries, 10, 40, work, 39),
              Commit::out_of_work);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(work.load(), 0u);
    // It fits: every tree enters, the top one is charged.
    EXPECT_EQ(table.merge_and_charge_unknown(looked_up, record, bid_at(100), 2, entries, 10, 40, work, 1000),
              Commit::charged);
    EXPECT_EQ(table.size(), 41u);
    EXPECT_EQ(work.load(), 40u);
    EXPECT_EQ(entries.load(), 2u);
    EXPECT_TRUE(table.charged(bid_at(100)));
    EXPECT_FALSE(table.charged(bid_at(101)));
    EXPECT_EQ(table.merge_and_charge_unknown(looked_up, record, bid_at(100), 2, entries, 10, 40, work, 1000),
              Commit::first_known);

    // Charged once; a charge over the budget changes nothing.
    using Charge = SubnodeTreeTable::Charge;
    EXPECT_EQ(table.charge_once(bid_at(100), 2, entries, 10), Charge::before);
    EXPECT_EQ(table.charge_once(bid_at(101), 9, entries, 10), Charge::over_budget);
    EXPECT_FALSE(table.charged(bid_at(101)));
    EXPECT_EQ(table.merge_and_charge(Record{{bid_at(200), {3, 1}}}, bid_at(101), 8, entries, 10), Charge::now);
    EXPECT_TRUE(table.contains(bid_at(200)));
    EXPECT_EQ(entries.load(), 10u);
}

// Threads entering and charging overlapping sets of trees at once: every tree
// enters once and is charged once, whichever thread gets there first.
TEST(SubnodeTreeTable, ThreadsChargeEachTreeOnce) {
    SubnodeTreeTable table;
    AtomicCount entries = 0;
    AtomicCount work = 0;
    constexpr std::size_t kTrees = 2000;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t k = 0; k < kTrees; ++k) {
                const std::size_t i = (k * 7 + t * 131) % kTrees;
                const Record record{{bid_at(i), {3, 1}}, {bid_at(kTrees + i), {1, 1}}};
                const std::vector<BlockId> looked_up{bid_at(i), bid_at(kTrees + i)};
                if (table.merge_and_charge_unknown(looked_up, record, bid_at(i), 3, entries, ~uint64_t{0}, 1, work,
                                                   ~uint64_t{0}) == SubnodeTreeTable::Commit::first_known) {
                    table.charge_once(bid_at(i), 3, entries, ~uint64_t{0});
                }
                table.charge_once(bid_at(kTrees + i), 1, entries, ~uint64_t{0});
                (void)table.known_of(looked_up);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(table.size(), 2 * kTrees);
    EXPECT_EQ(entries.load(), 4 * kTrees);
    EXPECT_EQ(work.load(), kTrees);
    for (std::size_t i = 0; i < 2 * kTrees; ++i) ASSERT_TRUE(table.charged(bid_at(i))) << i;
}

}  // namespace
}  // namespace kelvane
