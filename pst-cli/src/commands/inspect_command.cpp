#include "commands/command_branches.hpp"
#include "kelvane/pst-reader/report/inspect.hpp"
#include "kelvane/pst-reader/report/inspect_report.hpp"

namespace kelvane::commands {
namespace {

// An inspection is never incomplete: 0 passed, 3 passed with warnings, 1 failed.
uint8_t inspect_exit_code(InspectStatus status) {
    switch (status) {
        case InspectStatus::passed: return 0;
        case InspectStatus::passed_with_warnings: return 3;
        case InspectStatus::failed: return 1;
    }
    return 1;
}

}  // namespace

CommandResult run_inspect(const CommandContext& context) {
    const InspectReport report = inspect_pst(context.source, context.limits);
    CommandOutput output;
    output.json = write_inspect_json(report);
    output.text = write_inspect_text(report);
    output.exit_code = inspect_exit_code(report.status);
    return output;
}

}  // namespace kelvane::commands
