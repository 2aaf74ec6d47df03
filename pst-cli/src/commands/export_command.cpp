#include "commands/command_branches.hpp"
#include "kelvane/pst-cli/option_values.hpp"

namespace kelvane::commands {

CommandResult run_export(const CommandContext& context) {
    auto format = parse_choice_option(context.args, "format", kFormatWords, 0);
    if (!format) return std::unexpected(std::move(format).error());
    return not_available();
}

}  // namespace kelvane::commands
