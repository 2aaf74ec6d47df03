#include "kelvane/pst-cli/progress_lines.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelvane {
namespace {

using namespace std::chrono_literals;

// A line for the first report of each stage and for a stage's last item; in
// between at most one per interval, however many reports arrive.
TEST(ProgressLines, OneLinePerStageChangeFinishOrInterval) {
    struct Step {
        std::string label;
        uint64_t done, total;
        int at_ms;
        std::optional<std::string> line;
    };
    const std::vector<Step> steps = {
        {"hash", 1, 10, 0, "progress: hash 1/10\n"},
        {"hash", 2, 10, 100, std::nullopt},
        {"hash", 3, 10, 249, std::nullopt},
        {"hash", 4, 10, 250, "progress: hash 4/10\n"},
        {"hash", 5, 10, 251, std::nullopt},
        {"hash", 10, 10, 252, "progress: hash 10/10\n"},
        {"check blocks", 1, 3, 253, "progress: check blocks 1/3\n"},
        {"check blocks", 2, 3, 254, std::nullopt},
        {"check nodes", 1, 0, 255, "progress: check nodes 1\n"},
        {"check nodes", 2, 0, 400, std::nullopt},
        {"check nodes", 3, 0, 505, "progress: check nodes 3\n"},
        {"hash", 1, 10, 506, "progress: hash 1/10\n"},
    };
    ProgressLines lines(250ms);
    const auto start = ProgressLines::Clock::time_point{} + 1h;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.label + " " + std::to_string(s.done));
        EXPECT_EQ(lines.line(ProgressReport{s.label, s.done, s.total}, start + std::chrono::milliseconds(s.at_ms)),
                  s.line);
    }

    // A flood of reports within one interval gives the first line only.
    ProgressLines flood(250ms);
    int printed = 0;
    for (uint64_t i = 1; i < 100'000; ++i) {
        if (flood.line(ProgressReport{"hash", i, 100'000}, start + std::chrono::microseconds(i))) ++printed;
    }
    EXPECT_EQ(printed, 1);
}

}  // namespace
}  // namespace kelvane
