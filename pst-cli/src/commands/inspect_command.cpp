/*
 * Inspects the source once and fills the command output directly from that report, in JSON and
 * text form, without finish_command_output.
 */
#include <fmt/format.h>

#include "commands/command_branches.hpp"
#include "kelvane/pst-reader/report/inspect.hpp"
#include "kelvane/pst-reader/report/inspect_report.hpp"
#include "kelvane/pst-reader/report/source_refusal.hpp"

namespace kelvane::commands {
namespace {

// An inspection is never incomplete: 0 passed, 3 passed with warnings, 1 failed.
uint8_t inspect_exit_code(InspectStatus status) {
    switch (status) {
        case InspectStatus::passed: return 0;
        case InspectStatus::passed_with_warnings: return 3;
        case InspectStatus::failed: return 1;
    }
    // The switch has no default, so a status outside the enumerators ends here and counts as
    // failed.
    return 1;
}

}  // namespace

CommandResult run_inspect(const CommandContext& context) {
    const InspectReport report = inspect_pst(context.source, context.limits);
    CommandOutput output;
    output.json = write_inspect_json(report);
    output.text = write_inspect_text(report);
    output.exit_code = inspect_exit_code(report.status);
    for (const Finding& error : report.errors) output.errors.push_back(finding_with_code(error));
    // The list may hold fewer errors than were counted: with 120 counted and 100 listed, the last
    // line reads "... 20 more errors". The comparison also keeps the unsigned subtraction from
    // wrapping.
    if (report.errors_total > report.errors.size()) {
        output.errors.push_back(fmt::format("... {} more errors", report.errors_total - report.errors.size()));
    }
    return output;
}

}  // namespace kelvane::commands
