/*
 * Converts one source by either of two routes, in memory for a dry run or straight to the output
 * path otherwise, and hands the outcome of both to the same report function.
 */
#include "commands/command_branches.hpp"
#include "kelvane/pst-merge/convert.hpp"
#include "kelvane/pst-merge/merge_report.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"

namespace kelvane::commands {

CommandResult run_convert(const CommandContext& context) {
    const std::string output = context.output.value_or(std::string());
    // This is only a starting value: each route below overwrites it or returns before the report
    // reads it.
    MergeOutcome outcome = std::unexpected(MergeError::too_few_inputs());
    if (has_flag(context.args, "dry-run")) {
        // The dry run reads the source through a byte source the runner opens.
        auto source = open_input_file(context.source);
        // A source that cannot be opened ends the dry run with a message and no report.
        if (!source) return std::unexpected(format_path_error(context.source, source.error()));
        outcome = kelvane::run_convert_in_memory(path_text(context.source), std::move(*source), output,
                                                 context.limits, true);
    } else {
        outcome = kelvane::run_convert(context.source, output, context.limits);
    }
    return finish_command_output(report_convert(context.source, output, context.limits, outcome));
}

}  // namespace kelvane::commands
