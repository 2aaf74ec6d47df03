/*
 * Turns the two choice words into option codes, runs the deduplication and reports on it. The run
 * and the report get the same filtered output path, so a dry run has none in either.
 */
#include "commands/command_branches.hpp"
#include "kelvane/pst-cli/option_values.hpp"
#include "kelvane/pst-dedup/run/dedup_report.hpp"
#include "kelvane/pst-dedup/run/dedup_run.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane::commands {

CommandResult run_dedup(const CommandContext& context) {
    KV_TRY_ASSIGN(const auto mode, parse_choice_option(context.args, "mode", kModeWords, 0));
    KV_TRY_ASSIGN(const auto scope, parse_choice_option(context.args, "scope", kScopeWords, 0));
    DedupOptions options;
    options.limits = context.limits;
    // The casts need the codes in kModeWords and kScopeWords to equal the enum values; "content",
    // for instance, arrives as 1.
    options.mode = static_cast<DedupMode>(mode);
    options.scope = static_cast<DedupScope>(scope);

    // A dry run only reports, whatever out says.
    const std::optional<std::string> output = has_flag(context.args, "dry-run") ? std::nullopt : context.output;
    const DedupOutcome outcome = dedup_pst_file(context.source, output, options);
    return finish_command_output(build_dedup_envelope(context.source, output, options, outcome));
}

}  // namespace kelvane::commands
