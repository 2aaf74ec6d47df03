#include "commands/command_branches.hpp"

namespace kelvane::commands {

CommandResult run_inspect(const CommandContext&) { return not_available(); }

}  // namespace kelvane::commands
