#pragma once
// Progress lines for a terminal: the command line's "--progress" installs a
// sink that hands each report to ProgressLines and prints the lines it gives
// on stderr. Reports arrive as often as the work goes (once per mebibyte
// hashed, once per block checked), so lines are rate-bounded: one for the
// first report of each stage, one when a stage reaches its total, and in
// between at most one per interval.
#include <chrono>
#include <optional>
#include <string>

#include "kelvane/pst-format/progress.hpp"

namespace kelvane {

class ProgressLines {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kDefaultInterval{250};

    explicit ProgressLines(std::chrono::milliseconds interval = kDefaultInterval) : interval_(interval) {}

    // "progress: {label} {done}/{total}" ("progress: {label} {done}" without a
    // total), with a line feed; nothing when the report falls inside the
    // interval of the line before it.
    [[nodiscard]] std::optional<std::string> line(const ProgressReport& report, Clock::time_point now);

private:
    std::chrono::milliseconds interval_;
    std::string stage_;
    bool any_ = false;
    Clock::time_point last_{};
};

}  // namespace kelvane
