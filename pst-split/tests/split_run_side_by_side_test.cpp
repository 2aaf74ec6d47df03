// run_split with its parts written, hashed and read back on several workers
// against the same run one step after another: the same outcome, manifest,
// files and progress, and after a failure at any part's step the same error
// and the same output directory (parts written ahead of the failure are
// removed again).
// Runs under ThreadSanitizer (scripts/tsan.sh).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-reader/file/file_hash.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "kelvane/pst-split/split_run.hpp"
#include "run/split_steps.hpp"
#include "split_fixtures.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// What one run leaves: its result or error text, the progress reported to
// the calling thread, and every file of the output directory by name. A
// hash taken beside an inspection's checks reports among the checks where
// its thread happens to be, so its reports are kept apart, in their order.
struct RunResult {
    std::string outcome;
    std::vector<std::string> progress;
    std::vector<std::string> hashing;
    std::map<std::string, std::string> files;

    friend bool operator==(const RunResult&, const RunResult&) = default;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first report where two lists part, or nothing.
std::string first_difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::string x = i < a.size() ? a[i] : "(none)";
        const std::string y = i < b.size() ? b[i] : "(none)";
        if (x != y) return "report " + std::to_string(i) + ": " + x + " against " + y;
    }
    return "";
}

RunResult run_into(const fs::path& source, const fs::path& out, const SplitPolicy& policy,
                   const SplitStepObserver& observer, unsigned workers, uint64_t hash_beside_from) {
    SplitOptions options;
    options.policy = policy;
    options.out_dir = out.string();
    options.limits = standard_reader_limits();
    RunResult r;
    // Put back when the run returns or throws.
    struct SinkGuard {
        ProgressCallback previous;
        ~SinkGuard() { set_thread_progress_sink(std::move(previous)); }
    } guard{set_thread_progress_sink([&](const ProgressReport& p) {
        (p.label == kStageHash ? r.hashing : r.progress)
            .push_back(std::string(p.label) + " " + std::to_string(p.done) + "/" + std::to_string(p.total));
    })};
    const SplitOutcome outcome = run_split_observed(source.string(), options, observer, hash_beside_from, workers);
    r.outcome = outcome ? render_manifest_file(*outcome) : "failed: " + outcome.error().error.to_string();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out, ec)) r.files[e.path().filename().string()] = slurp(e.path());
    return r;
}

class SplitRunSideBySide : public ::testing::Test {
protected:
    void SetUp() override {
        source_ = dir_.path() / "mail.pst";
        const std::vector<uint8_t> image = testing::build_image(testing::generated_split_plan(400, 2));
        std::ofstream(source_, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        parts_of_30_.max_items = 30;
        by_year_.grouping = Grouping::year;
        // Several parts, each measured on a scratch file before it is written.
        by_size_.max_bytes = 290'000;
    }

    // The run one step after another and on 1 and 8 part workers; the first.
    RunResult expect_same_runs(const SplitPolicy& policy, const SplitStepObserver& observer,
                          uint64_t hash_beside_from = kHashBesideChecksFrom) {
        const RunResult alone = run_into(source_, dir_.path() / ("out" + std::to_string(next_++)), policy, observer, 0,
                                         hash_beside_from);
        for (const unsigned workers : {1u, 8u}) {
            const RunResult side = run_into(source_, dir_.path() / ("out" + std::to_string(next_++)), policy, observer,
                                            workers, hash_beside_from);
            EXPECT_EQ(side.outcome, alone.outcome) << workers;
            EXPECT_EQ(first_difference(side.progress, alone.progress), "") << workers;
            EXPECT_EQ(first_difference(side.hashing, alone.hashing), "") << workers;
            std::vector<std::string> side_names, alone_names;
            for (const auto& [name, bytes] : side.files) side_names.push_back(name);
            for (const auto& [name, bytes] : alone.files) alone_names.push_back(name);
            EXPECT_EQ(side_names, alone_names) << workers;
            EXPECT_TRUE(side.files == alone.files) << workers;
        }
        return alone;
    }

    testing::TempDir dir_;
    fs::path source_;
    SplitPolicy parts_of_30_, by_year_, by_size_;
    int next_ = 0;
};

TEST_F(SplitRunSideBySide, SoundRunsGiveTheSameFilesManifestAndProgress) {
    expect_same_runs(parts_of_30_, nullptr);
    expect_same_runs(by_year_, nullptr);
    const RunResult sized = expect_same_runs(by_size_, nullptr);
    EXPECT_GE(sized.files.size(), 4u) << sized.outcome;  // three parts or more and the manifest
    // Every part hashed beside its inspection's checks when read again.
    expect_same_runs(parts_of_30_, nullptr, 0);
}

TEST_F(SplitRunSideBySide, AFailureAtAnyPartsStepLeavesWhatOneStepAtATimeLeaves) {
    struct Case {
        SplitStep step;
        std::vector<size_t> parts;
    };
    // (A failed store of the manifest: see the test below.)
    for (const Case& c : {Case{SplitStep::part_write, {0, 4, 13}}, Case{SplitStep::part_hash, {0, 4, 13}},
                          Case{SplitStep::part_reread, {0, 4, 13}},
                          Case{SplitStep::verify, {0}}, Case{SplitStep::commit, {0, 4, 13}}}) {
        const SplitStep step = c.step;
        for (const size_t at : c.parts) {
            SCOPED_TRACE(::testing::Message() << "step " << static_cast<int>(step) << " part " << at);
            // Asked from several threads at once: it only compares.
            const SplitStepObserver fail_at = [step, at](SplitStep s, size_t i) -> SplitStatus {
                if (s == step && i == at) return std::unexpected(SplitError::io("injected", "the step fails"));
                return {};
            };
            expect_same_runs(parts_of_30_, fail_at);
        }
    }
    // A part measured on a scratch file under a size limit.
    for (const size_t at : {size_t{0}, size_t{2}}) {
        SCOPED_TRACE(::testing::Message() << "measuring part " << at);
        const RunResult failed = expect_same_runs(by_size_, [at](SplitStep s, size_t i) -> SplitStatus {
            if (s == SplitStep::measure_part && i == at) return std::unexpected(SplitError::io("injected", "the step fails"));
            return {};
        });
        EXPECT_EQ(failed.outcome, "failed: injected: the step fails");
    }
}

// A fault (an exception) while a part is taken ends the run as on one
// thread: the parts written up to it stay, those written ahead are removed.
TEST_F(SplitRunSideBySide, AFaultInAPartLeavesThePartsOneThreadWouldHaveLeft) {
    const SplitStepObserver fault = [](SplitStep s, size_t i) -> SplitStatus {
        if (s == SplitStep::part_hash && i == 4) throw std::runtime_error("fault");
        return {};
    };
    std::vector<std::vector<std::string>> listings;
    for (const unsigned workers : {0u, 8u}) {
        const fs::path out = dir_.path() / ("fault" + std::to_string(workers));
        EXPECT_THROW((void)run_into(source_, out, parts_of_30_, fault, workers, kHashBesideChecksFrom),
                     std::runtime_error);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        listings.push_back(names);
    }
    EXPECT_EQ(listings[0].size(), 6u);  // parts 0 to 4 and the manifest
    EXPECT_EQ(listings[1], listings[0]);
    // A fault while a part is read again comes once every part is recorded.
    const SplitStepObserver reread_fault = [](SplitStep s, size_t i) -> SplitStatus {
        if (s == SplitStep::part_reread && i == 4) throw std::runtime_error("fault");
        return {};
    };
    for (const unsigned workers : {0u, 8u}) {
        const fs::path out = dir_.path() / ("reread-fault" + std::to_string(workers));
        EXPECT_THROW((void)run_into(source_, out, parts_of_30_, reread_fault, workers, kHashBesideChecksFrom),
                     std::runtime_error);
        const nlohmann::json m = nlohmann::json::parse(slurp(out / "mail.split.json"));
        ASSERT_EQ(m["parts"].size(), 14u);
        EXPECT_FALSE(m["parts"][13]["sha256"].is_null()) << workers;
    }
}

// Side by side, the manifest is stored after every part, in plan order:
// each store records the parts up to its own. A store that fails ends the
// run with its error and keeps every part written.
TEST_F(SplitRunSideBySide, EachStoredManifestRecordsTheFirstPartsInOrder) {
    for (const bool fail_last : {false, true}) {
        const fs::path out = dir_.path() / (fail_last ? "failing" : "stores");
        std::vector<size_t> stores;
        std::vector<std::string> problems;
        // The parts the manifest on disk records, which must come first.
        const auto recorded = [&]() -> size_t {
            const nlohmann::json m = nlohmann::json::parse(slurp(out / "mail.split.json"));
            if (m["status"] != "in_progress") problems.push_back("status " + m["status"].dump());
            size_t n = 0;
            while (n < m["parts"].size() && !m["parts"][n]["sha256"].is_null()) ++n;
            for (size_t k = n; k < m["parts"].size(); ++k) {
                if (!m["parts"][k]["sha256"].is_null()) problems.push_back("part " + std::to_string(k) + " out of order");
            }
            return n;
        };
        // Asked on the calling thread: the manifest's steps.
        const SplitStepObserver watch = [&](SplitStep s, size_t i) -> SplitStatus {
            if (s != SplitStep::manifest_part) return {};
            const size_t before = recorded();
            if (before != (stores.empty() ? 0 : stores.back() + 1)) problems.push_back("on disk " + std::to_string(before));
            if (!stores.empty() && i <= stores.back()) problems.push_back("store " + std::to_string(i) + " again");
            stores.push_back(i);
            if (fail_last && i == 13) return std::unexpected(SplitError::io("injected", "the store fails"));
            return {};
        };
        const RunResult r = run_into(source_, out, parts_of_30_, watch, 8, kHashBesideChecksFrom);
        EXPECT_EQ(problems, std::vector<std::string>{});
        std::vector<size_t> every_part(14);
        for (size_t i = 0; i < every_part.size(); ++i) every_part[i] = i;
        EXPECT_EQ(stores, every_part);
        if (!fail_last) {
            EXPECT_EQ(r.outcome.rfind("failed", 0), std::string::npos) << r.outcome;
            continue;
        }
        EXPECT_EQ(r.outcome, "failed: injected: the store fails");
        EXPECT_EQ(r.files.size(), 15u);  // the manifest and every part, as ".partial"
        EXPECT_EQ(recorded(), stores.size() < 2 ? 0 : stores[stores.size() - 2] + 1);
    }
}

// Side by side, a part is read again once it is recorded, while the parts
// after it are still being written: the first part's second read does not
// wait for the last part's record (which here waits for it), and the run
// still ends as on one thread.
TEST_F(SplitRunSideBySide, APartIsReadAgainWhileTheLaterPartsAreWritten) {
    std::mutex mutex;
    std::condition_variable changed;
    bool first_reread = false, before_last_record = false;
    const SplitStepObserver watch = [&](SplitStep s, size_t i) -> SplitStatus {
        std::unique_lock lock(mutex);
        if (s == SplitStep::part_reread && i == 0) {
            first_reread = true;
            changed.notify_all();
        }
        if (s == SplitStep::manifest_part && i == 13)
            before_last_record = changed.wait_for(lock, std::chrono::seconds(10), [&] { return first_reread; });
        return {};
    };
    const RunResult early = run_into(source_, dir_.path() / "early", parts_of_30_, watch, 8, kHashBesideChecksFrom);
    EXPECT_TRUE(before_last_record);
    const RunResult alone = run_into(source_, dir_.path() / "alone", parts_of_30_, nullptr, 0, kHashBesideChecksFrom);
    EXPECT_EQ(early.outcome, alone.outcome);
    EXPECT_EQ(first_difference(early.progress, alone.progress), "");
}

// A run killed between two parts (here: a fault thrown as part k is about
// to be recorded, so that nothing records anything more) leaves a manifest
// that records every part before k, each with the hash of its file as it
// stands, and nothing else; on one thread and side by side.
TEST_F(SplitRunSideBySide, AKillBetweenPartsLeavesAManifestOfEveryPartBeforeIt) {
    struct Killed {};
    for (const unsigned workers : {0u, 8u}) {
        for (const size_t k : {size_t{1}, size_t{6}, size_t{13}}) {
            SCOPED_TRACE(::testing::Message() << workers << " workers, killed before recording part " << k);
            const fs::path out = dir_.path() / ("killed" + std::to_string(workers) + "-" + std::to_string(k));
            const SplitStepObserver kill = [k](SplitStep s, size_t i) -> SplitStatus {
                if (s == SplitStep::manifest_part && i == k) throw Killed{};
                return {};
            };
            EXPECT_THROW((void)run_into(source_, out, parts_of_30_, kill, workers, kHashBesideChecksFrom), Killed);
            const nlohmann::json m = nlohmann::json::parse(slurp(out / "mail.split.json"));
            EXPECT_EQ(m["status"], "in_progress");
            ASSERT_EQ(m["parts"].size(), 14u);
            for (size_t i = 0; i < m["parts"].size(); ++i) {
                SCOPED_TRACE(i);
                const nlohmann::json& part = m["parts"][i];
                const fs::path file = out / (part["file"].get<std::string>() + ".partial");
                EXPECT_FALSE(fs::exists(out / part["file"].get<std::string>()));  // no part has its final name
                if (i >= k) {
                    EXPECT_TRUE(part["sha256"].is_null());
                    EXPECT_TRUE(part["actual_bytes"].is_null());
                    EXPECT_EQ(fs::exists(file), i == k);  // written, not yet recorded
                    continue;
                }
                ASSERT_TRUE(fs::exists(file));
                auto opened = open_input_file(file.string());
                ASSERT_TRUE(opened.has_value());
                EXPECT_EQ(part["sha256"], hash_file_sha256(*opened).value());
                EXPECT_EQ(part["actual_bytes"], fs::file_size(file));
            }
        }
    }
}

}  // namespace
}  // namespace kelvane
