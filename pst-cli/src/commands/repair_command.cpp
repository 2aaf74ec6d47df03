#include "commands/command_branches.hpp"

namespace kelvane::commands {

CommandResult run_repair(const CommandContext&) { return not_available(); }

}  // namespace kelvane::commands
