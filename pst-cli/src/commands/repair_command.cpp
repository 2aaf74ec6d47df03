/*
 * Repairs the source file and reports the outcome. The output path, dropped for a dry run, goes in
 * the same form to the repair and to its report, so the two agree on whether a file was to be
 * written.
 */
#include "commands/command_branches.hpp"
#include "kelvane/pst-cli/option_values.hpp"
#include "kelvane/pst-repair/run/repair_report.hpp"
#include "kelvane/pst-repair/run/repair_run.hpp"

namespace kelvane::commands {

CommandResult run_repair(const CommandContext& context) {
    // A dry run only scans, whatever out says.
    const std::optional<std::string> output = has_flag(context.args, "dry-run") ? std::nullopt : context.output;
    const RepairOutcome outcome = repair_pst_file(context.source, output, context.limits);
    return finish_command_output(build_repair_envelope(context.source, output, context.limits, outcome));
}

}  // namespace kelvane::commands
