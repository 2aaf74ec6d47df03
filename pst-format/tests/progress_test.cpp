// Runs under ThreadSanitizer (scripts/tsan.sh).
#include "kelvane/pst-format/progress.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelvane/pst-format/internal_fault.hpp"

namespace kelvane {
namespace {

struct Seen {
    std::string label;
    uint64_t done, total;
    bool operator==(const Seen&) const = default;
};

// On a thread with a sink of its own, one report made while a `Scoped`
// over `target` is alive and one after it: what the thread's sink got.
template <class Scoped, class Target>
std::vector<Seen> own_reports_around(Target& target) {
    std::vector<Seen> own;
    std::thread other([&] {
        set_thread_progress_sink([&](const ProgressReport& r) { own.push_back({std::string(r.label), r.done, r.total}); });
        {
            const Scoped scoped(target);
            report_progress(kStageWrite, 1, 0);
        }
        report_progress(kStageWrite, 2, 0);
        set_thread_progress_sink({});
    });
    other.join();
    return own;
}

// Installs a sink for the test's thread and removes it at the end.
class ProgressTest : public ::testing::Test {
protected:
    void TearDown() override { set_thread_progress_sink({}); }
    std::vector<Seen> seen;
    void record() {
        set_thread_progress_sink([this](const ProgressReport& r) { seen.push_back({std::string(r.label), r.done, r.total}); });
    }
};

TEST_F(ProgressTest, NoSinkDoesNothing) {
    EXPECT_FALSE(progress_is_reported());
    for (int i = 0; i < 1000; ++i) report_progress(kStageWrite, i, 0);
    record();
    EXPECT_TRUE(progress_is_reported());
    report_progress(kStageCheckNodes, 1, 7);
    EXPECT_EQ(seen, (std::vector<Seen>{{"check nodes", 1, 7}}));
}

TEST_F(ProgressTest, ReportsFromInsideTheSinkAreDropped) {
    set_thread_progress_sink([this](const ProgressReport& r) {
        seen.push_back({std::string(r.label), r.done, r.total});
        EXPECT_FALSE(progress_is_reported());  // a report from here would be dropped
        report_progress("inner", 9, 9);
        EXPECT_THROW(set_thread_progress_sink({}), InternalFault);
    });
    report_progress(kStageHash, 1048576, 4000000);
    report_progress(kStageHash, 2097152, 4000000);
    EXPECT_EQ(seen, (std::vector<Seen>{{"hash", 1048576, 4000000}, {"hash", 2097152, 4000000}}));
}

TEST_F(ProgressTest, AFaultInTheSinkLeavesTheSlotUsable) {
    bool fail = true;
    set_thread_progress_sink([&](const ProgressReport& r) {
        if (fail) throw InternalFault("sink failed");
        seen.push_back({std::string(r.label), r.done, r.total});
    });
    EXPECT_THROW(report_progress(kStageVerify, 1, 2), InternalFault);
    fail = false;
    report_progress(kStageVerify, 2, 2);
    EXPECT_EQ(seen, (std::vector<Seen>{{"verify", 2, 2}}));
}

TEST_F(ProgressTest, EachThreadHasItsOwnSink) {
    record();
    std::vector<Seen> other;
    std::thread t([&] {
        report_progress(kStageExport, 5, 5);  // this thread has no sink yet: dropped
        set_thread_progress_sink([&](const ProgressReport& r) { other.push_back({std::string(r.label), r.done, r.total}); });
        report_progress(kStageCompare, 1, 3);
    });
    t.join();
    report_progress(kStagePrepare, 1, 0);
    EXPECT_EQ(other, (std::vector<Seen>{{"compare", 1, 3}}));
    EXPECT_EQ(seen, (std::vector<Seen>{{"prepare", 1, 0}}));
}

// Reports made on another thread under a recording come out on this
// thread's sink, in order and unchanged, when replayed; an even run of one
// stage takes one entry, whatever its counts (a step down wraps around).
TEST_F(ProgressTest, ARecordingReplaysAnotherThreadsReportsInOrder) {
    std::vector<Seen> made;
    const uint64_t mib = 1048576;
    for (uint64_t i = 1; i <= 5000; ++i) made.push_back({"hash", i * mib, 5000 * mib});
    made.push_back({"hash", 5000 * mib + 7, 5000 * mib + 7});  // same stage, other total
    for (uint64_t i = 1; i <= 300; ++i) made.push_back({"verify", i, 300});
    made.push_back({"verify", 300, 300});  // repeated
    made.push_back({"verify", 300, 300});
    made.push_back({"verify", 1, 300});    // uneven
    made.push_back({"verify", 9, 300});
    made.push_back({"verify", 5, 300});  // a step down
    made.push_back({"verify", 1, 300});
    made.push_back({"check nodes", 0, 0});
    made.push_back({"odd label", 3, 2});

    ProgressRecording recording;
    record();
    std::thread worker([&] {
        const ScopedProgressRecording scoped(recording);
        for (const Seen& r : made) report_progress(r.label, r.done, r.total);
    });
    worker.join();
    EXPECT_TRUE(seen.empty()) << "nothing reaches this thread's sink before the replay";
    EXPECT_EQ(recording.runs(), 8u);
    recording.replay();
    EXPECT_EQ(seen, made);

    // The recording thread's own sink is put back afterwards.
    EXPECT_EQ(own_reports_around<ScopedProgressRecording>(recording), (std::vector<Seen>{{"write", 2, 0}}));
}

TEST_F(ProgressTest, ARelayHandsOnTheLatestReportOfAnotherThread) {
    ProgressRelay relay;
    record();
    EXPECT_FALSE(relay.forward());  // nothing recorded yet
    std::thread worker([&] {
        const ScopedProgressRelay scoped(relay);
        for (uint64_t i = 1; i <= 5; ++i) report_progress(kStageVerify, i, 5);
    });
    worker.join();
    EXPECT_TRUE(seen.empty()) << "nothing reaches this thread's sink before the forward";
    EXPECT_TRUE(relay.forward());
    EXPECT_FALSE(relay.forward());  // handed on once
    EXPECT_EQ(seen, (std::vector<Seen>{{"verify", 5, 5}}));

    // Recording and forwarding at once: every report forwarded was made,
    // in order, and the last one made is forwarded last.
    seen.clear();
    std::atomic<bool> done{false};
    std::thread busy([&] {
        const ScopedProgressRelay scoped(relay);
        for (uint64_t i = 1; i <= 20000; ++i) report_progress(kStageCheckNodes, i, 20000);
        done = true;
    });
    while (!done) (void)relay.forward();
    busy.join();
    (void)relay.forward();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), (Seen{"check nodes", 20000, 20000}));
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1].done, seen[i].done);

    // The relaying thread's own sink is put back afterwards.
    EXPECT_EQ(own_reports_around<ScopedProgressRelay>(relay), (std::vector<Seen>{{"write", 2, 0}}));
}

TEST(ProgressLabels, TableHoldsTheElevenDistinctLabels) {
    const std::set<std::string_view> labels(std::begin(kProgressStageLabels), std::end(kProgressStageLabels));
    EXPECT_EQ(labels, (std::set<std::string_view>{"hash", "check blocks", "check nodes", "scan messages", "write",
                                                  "verify", "compare", "prepare", "export", "view", "read"}));
    EXPECT_EQ(std::size(kProgressStageLabels), labels.size());
}

}  // namespace
}  // namespace kelvane
