// run_split with its parts written, hashed and read back on several workers
// against the same run one step after another: the same outcome, manifest,
// files and progress, and after a failure at any part's step the same error
// and the same output directory (parts written ahead of the failure are
// removed again).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kelvane/pst-format/progress.hpp"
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
    const ProgressCallback previous = set_thread_progress_sink([&](const ProgressReport& p) {
        (p.label == kStageHash ? r.hashing : r.progress)
            .push_back(std::string(p.label) + " " + std::to_string(p.done) + "/" + std::to_string(p.total));
    });
    const SplitOutcome outcome = run_split_observed(source.string(), options, observer, hash_beside_from, workers);
    set_thread_progress_sink(previous);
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
    }

    // The run one step after another and on 1 and 8 part workers.
    void expect_same_runs(const SplitPolicy& policy, const SplitStepObserver& observer,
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
    }

    testing::TempDir dir_;
    fs::path source_;
    SplitPolicy parts_of_30_, by_year_;
    int next_ = 0;
};

TEST_F(SplitRunSideBySide, SoundRunsGiveTheSameFilesManifestAndProgress) {
    expect_same_runs(parts_of_30_, nullptr);
    expect_same_runs(by_year_, nullptr);
    // Every part hashed beside its inspection's checks when read again.
    expect_same_runs(parts_of_30_, nullptr, 0);
}

TEST_F(SplitRunSideBySide, AFailureAtAnyPartsStepLeavesWhatOneStepAtATimeLeaves) {
    for (const SplitStep step : {SplitStep::part_write, SplitStep::part_hash, SplitStep::manifest_part,
                                 SplitStep::part_reread}) {
        for (const size_t at : {size_t{0}, size_t{4}, size_t{13}}) {
            SCOPED_TRACE(::testing::Message() << "step " << static_cast<int>(step) << " part " << at);
            // Asked from several threads at once: it only compares.
            const SplitStepObserver fail_at = [step, at](SplitStep s, size_t i) -> SplitStatus {
                if (s == step && i == at) return std::unexpected(SplitError::io("injected", "the step fails"));
                return {};
            };
            expect_same_runs(parts_of_30_, fail_at);
        }
    }
}

}  // namespace
}  // namespace kelvane
