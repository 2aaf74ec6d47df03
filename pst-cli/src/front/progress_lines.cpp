/*
 * Thins progress reports to at most one line per interval, except that a new stage label or a
 * reached total is written at once. Suppressed reports leave the state alone, so the wait runs
 * from the last written line.
 */
#include "kelvane/pst-cli/progress_lines.hpp"

#include <fmt/format.h>

namespace kelvane {

std::optional<std::string> ProgressLines::line(const ProgressReport& report, Clock::time_point now) {
    const bool new_stage = !any_ || stage_ != report.label;
    // A total of 0 means no known end, so it does not count as finished.
    const bool finished = report.total != 0 && report.done >= report.total;
    if (!new_stage && !finished && now - last_ < interval_) return std::nullopt;
    any_ = true;
    if (new_stage) stage_.assign(report.label);
    last_ = now;
    if (report.total == 0) return fmt::format("progress: {} {}\n", report.label, report.done);
    return fmt::format("progress: {} {}/{}\n", report.label, report.done, report.total);
}

}  // namespace kelvane
