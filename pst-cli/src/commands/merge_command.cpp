/*
 * Runs the merge: two choice words are parsed first, so a bad one ends the command before the
 * merge starts. The outcome is then reported with the same inputs, output path and options the run
 * was given.
 */
#include "commands/command_branches.hpp"
#include "kelvane/pst-cli/option_values.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-merge/merge_run.hpp"

namespace kelvane::commands {

CommandResult run_merge(const CommandContext& context) {
    KV_TRY_ASSIGN(const auto folder_mode, parse_choice_option(context.args, "folders", kFoldersWords, 0));
    KV_TRY_ASSIGN(const auto on_error, parse_choice_option(context.args, "on-error", kOnErrorWords, 0));
    MergeOptions options;
    if (auto name = get_option_value(context.args, "name")) options.store_name = std::string(*name);
    options.limits = context.limits;
    // A plain cast, so the codes in the word tables must equal the enum values. The 0 passed above
    // is the code used when the option is absent.
    options.folders = static_cast<FolderMode>(folder_mode);
    options.on_error = static_cast<OnError>(on_error);

    options.dry_run = has_flag(context.args, "dry-run");
    const std::string output = context.output.value_or(std::string());
    // The qualified name calls the merge itself, not this function of the same name.
    const MergeOutcome outcome = kelvane::run_merge(context.args.positionals, output, options);
    return finish_command_output(report_merge(context.args.positionals, output, options, outcome));
}

}  // namespace kelvane::commands
