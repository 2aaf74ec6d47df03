// The settle step run beside the output's second hash: on another thread,
// with the outcome and progress reports of the settle run after it.
// Runs under ThreadSanitizer (scripts/tsan.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-reader/storage/partial_output.hpp"
#include "proof_fixtures.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

using testing::store_bytes;
using testing::write_bytes;

// A settle run beside the rehash runs on another thread, and the caller sees
// what it would see with the settle after the rehash: the same reports in the
// same order, the settle's failure, the exception it threw (its reports
// delivered first).
TEST(SettleBesideRehash, ReportsAndFailsAsWhenRunAfterTheRehash) {
    const testing::TempDir dir;
    struct Seen {
        std::string label;
        uint64_t done, total;
        bool operator==(const Seen&) const = default;
    };
    enum class Ends { passes, fails, throws };
    (void)store_bytes();  // built before any sink is installed
    const auto run = [&](bool beside, Ends ends, const std::string& name, std::thread::id* settled_on) {
        std::vector<Seen> seen;
        const ProgressCallback previous = set_thread_progress_sink(
            [&](const ProgressReport& r) { seen.push_back(Seen{std::string(r.label), r.done, r.total}); });
        const auto settle = [&]() -> std::expected<void, std::string> {
            *settled_on = std::this_thread::get_id();
            for (uint64_t i = 1; i <= 3; ++i) report_progress(kStageVerify, i, 3);
            report_progress(kStageCompare, 1, 1);
            if (ends == Ends::throws) throw std::runtime_error("settle threw");
            if (ends == Ends::fails) return std::unexpected(std::string("a source changed"));
            return {};
        };
        OutputProof proof;
        proof.inspection = InspectionRule::passed;
        std::optional<OutputResult<ProvenOutput<std::monostate>, std::string>> result;
        try {
            result = beside ? write_prove_commit<std::string>(dir.path().string(), name, proof,
                                                              write_bytes(store_bytes()), NoOutputCheck<std::string>{},
                                                              settle_beside_rehash(settle))
                            : write_prove_commit<std::string>(dir.path().string(), name, proof,
                                                              write_bytes(store_bytes()), NoOutputCheck<std::string>{},
                                                              settle);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "settle threw");
        }
        set_thread_progress_sink(previous);
        return std::pair{std::move(result), std::move(seen)};
    };
    int n = 0;
    for (const Ends ends : {Ends::passes, Ends::fails, Ends::throws}) {
        SCOPED_TRACE(static_cast<int>(ends));
        std::thread::id after_on, beside_on;
        auto [after, after_seen] = run(false, ends, "a" + std::to_string(n) + ".pst", &after_on);
        auto [beside, beside_seen] = run(true, ends, "b" + std::to_string(n) + ".pst", &beside_on);
        ++n;
        EXPECT_EQ(after_on, std::this_thread::get_id());
        EXPECT_NE(beside_on, std::this_thread::get_id());
        // The settle's own reports come last, once each, right after the
        // rehash's last report (the inspection's hash reports interleave
        // with its checks as they come, so the rest is not compared).
        const std::vector<Seen> settled = {{std::string(kStageVerify), 1, 3},
                                           {std::string(kStageVerify), 2, 3},
                                           {std::string(kStageVerify), 3, 3},
                                           {std::string(kStageCompare), 1, 1}};
        for (const std::vector<Seen>* seen : {&after_seen, &beside_seen}) {
            ASSERT_GT(seen->size(), settled.size());
            EXPECT_EQ(std::vector<Seen>(seen->end() - 4, seen->end()), settled);
            const Seen& rehashed = *(seen->end() - 5);
            EXPECT_EQ(rehashed.label, kStageHash);
            EXPECT_EQ(rehashed.done, store_bytes().size());
            EXPECT_EQ(std::count_if(seen->begin(), seen->end(),
                                    [](const Seen& r) { return r.label == kStageVerify || r.label == kStageCompare; }),
                      4);
        }
        ASSERT_EQ(after.has_value(), ends != Ends::throws);
        ASSERT_EQ(beside.has_value(), ends != Ends::throws);
        if (ends == Ends::throws) continue;
        ASSERT_EQ(after->has_value(), ends == Ends::passes);
        ASSERT_EQ(beside->has_value(), ends == Ends::passes);
        if (ends == Ends::passes) {
            EXPECT_EQ((*beside)->sha256, (*after)->sha256);
        } else {
            EXPECT_EQ((*beside).error().step, OutputStep::settle);
            EXPECT_EQ(*(*beside).error().own_error(), "a source changed");
        }
    }
}

}  // namespace
}  // namespace kelvane
