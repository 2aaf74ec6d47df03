#include "commands/command_branches.hpp"
#include "kelvane/pst-cli/option_values.hpp"

namespace kelvane::commands {

CommandResult run_dedup(const CommandContext& context) {
    auto mode = parse_choice_option(context.args, "mode", kModeWords, 0);
    if (!mode) return std::unexpected(std::move(mode).error());
    auto scope = parse_choice_option(context.args, "scope", kScopeWords, 0);
    if (!scope) return std::unexpected(std::move(scope).error());
    return not_available();
}

}  // namespace kelvane::commands
