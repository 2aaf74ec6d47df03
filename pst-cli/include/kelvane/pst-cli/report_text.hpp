#pragma once
// The text form of an operation's report envelope, for people: a headline
// with the counters, one line per written output, per check, for the first
// twenty warnings and for every error, and the status. The JSON report stays
// the complete record. Every line ends with a line feed; texts from files,
// stores and messages pass through escape_display_text.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvane/pst-report/envelope.hpp"

namespace kelvane {

// The warnings shown before "  ... {} more warnings (see --json)".
inline constexpr std::size_t kReportTextWarningLimit = 20;

[[nodiscard]] std::string write_report_text(const Envelope& envelope);

// "{count} {label}" for each present counter, in the given order.
[[nodiscard]] std::vector<std::string> format_report_counters(
    std::span<const std::pair<std::string_view, std::optional<uint64_t>>> counters);

}  // namespace kelvane
