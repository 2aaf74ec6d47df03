#include "commands/command_branches.hpp"
#include "kelvane/pst-cli/option_values.hpp"

namespace kelvane::commands {

CommandResult run_merge(const CommandContext& context) {
    auto folder_mode = parse_choice_option(context.args, "folders", kFoldersWords, 0);
    if (!folder_mode) return std::unexpected(std::move(folder_mode).error());
    auto on_error = parse_choice_option(context.args, "on-error", kOnErrorWords, 0);
    if (!on_error) return std::unexpected(std::move(on_error).error());
    return not_available();
}

}  // namespace kelvane::commands
