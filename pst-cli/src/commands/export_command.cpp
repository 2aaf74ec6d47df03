/*
 * Turns the format word into an option code, exports the source and builds the report from the
 * same options and paths.
 */
#include "commands/command_branches.hpp"
#include "kelvane/pst-cli/option_values.hpp"
#include "kelvane/pst-export/run/export_report.hpp"
#include "kelvane/pst-export/run/export_run.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane::commands {

CommandResult run_export(const CommandContext& context) {
    // The fallback 0 is not reached after a full parse, since format is required. The code is cast
    // below, so "mbox" must be 1 in ExportFormat too.
    KV_TRY_ASSIGN(const auto format, parse_choice_option(context.args, "format", kFormatWords, 0));
    ExportOptions options;
    options.limits = context.limits;
    options.format = static_cast<ExportFormat>(format);

    const std::string output = context.output.value_or(std::string());
    const ExportResult result = kelvane::run_export(context.source, output, options);
    return finish_command_output(build_export_report(context.source, output, options, result));
}

}  // namespace kelvane::commands
