/*
 * Lays out an envelope as text for a terminal: a headline of counters, then outputs, checks,
 * warnings and errors, with the status last. Counters without a value are left out. Paths, names,
 * details and messages pass through the display escape, since they can carry text from the files
 * handled. Warnings are cut at a limit, while errors are printed in full.
 */
#include "kelvane/pst-cli/report_text.hpp"

#include <array>

#include <fmt/format.h>

#include "kelvane/pst-format/le/display_escape.hpp"

namespace kelvane {
namespace {

// The first 16 bytes of the digest text, or nothing when it is shorter or
// byte 16 does not start a character.
std::string_view digest_prefix(std::string_view sha256) {
    constexpr std::size_t kShown = 16;
    if (sha256.size() < kShown) return {};
    // In UTF-8 a byte of the form 10xxxxxx continues a character, so cutting before it would leave
    // half a character. An ordinary hex digest of 64 characters passes and shows its first 16.
    if (sha256.size() > kShown && (static_cast<unsigned char>(sha256[kShown]) & 0xC0) == 0x80) return {};
    return sha256.substr(0, kShown);
}

std::string_view check_state(const Check& check) {
    // Tested first, because passed says nothing about a check that did not run.
    if (!check.ran) return "not run";
    return check.passed ? "ok" : "FAILED";
}

}  // namespace

std::vector<std::string> format_report_counters(
    std::span<const std::pair<std::string_view, std::optional<uint64_t>>> counters) {
    std::vector<std::string> out;
    for (const auto& [label, count] : counters) {
        // Tests for presence, not for zero: a count of 0 still prints, as in "0 failed".
        if (count) out.push_back(fmt::format("{} {}", *count, label));
    }
    return out;
}

std::string write_report_text(const Envelope& envelope) {
    const ReportCounts& c = envelope.counts;
    // The order here is the order in the headline, and the array size must grow with a new
    // counter.
    const std::array<std::pair<std::string_view, std::optional<uint64_t>>, 7> counters{{
        {"input items", c.input_items},
        {"output items", c.output_items},
        {"skipped", c.skipped},
        {"failed", c.failed},
        {"recovered", c.recovered},
        {"removed", c.removed},
        {"duplicates", c.duplicates},
    }};
    std::string headline;
    for (const std::string& counter : format_report_counters(counters)) {
        if (!headline.empty()) headline += ", ";
        headline += counter;
    }
    // Two counters give "merge: 12 input items, 10 output items"; with none the line is "merge:
    // -".
    std::string out = fmt::format("{}: {}\n", envelope.operation, headline.empty() ? "-" : headline);

    for (const SourceSummary& output : envelope.outputs) {
        out += fmt::format("  wrote {} ({} messages in {} folders, {} bytes, sha256 {})\n",
                           escape_display_text(output.path), output.message_count, output.folder_count,
                           output.size_bytes, digest_prefix(output.sha256));
    }
    for (const Check& check : envelope.checks) {
        out += fmt::format("  check {}: {}", check_state(check), escape_display_text(check.name));
        if (check.detail) out += fmt::format(" ({})", escape_display_text(*check.detail));
        out += '\n';
    }
    // With a limit of 5, for instance, 8 warnings would print 5 lines and then "... 3 more
    // warnings".
    const std::size_t shown = std::min(envelope.warnings.size(), kReportTextWarningLimit);
    for (std::size_t i = 0; i < shown; ++i) {
        const ReportMessage& warning = envelope.warnings[i];
        // The leading space belongs to the item, so a warning without one has no gap before the
        // colon.
        const std::string item = warning.item ? " " + escape_display_text(*warning.item) : std::string();
        out += fmt::format("  warning {}{}: {}\n", warning.code, item, escape_display_text(warning.message));
    }
    if (envelope.warnings.size() > shown) {
        out += fmt::format("  ... {} more warnings (see --json)\n", envelope.warnings.size() - shown);
    }
    for (const ReportMessage& error : envelope.errors) {
        out += fmt::format("  error {}: {}\n", error.code, escape_display_text(error.message));
    }
    out += fmt::format("status: {}\n", report_status_name(envelope.status));
    return out;
}

}  // namespace kelvane
