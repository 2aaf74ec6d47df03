#pragma once
// One function per command of the runner, each in its own file and named by
// its row of the command table (command_table.hpp declares them). A branch
// converts its options in its fixed order (the first refusal ends the
// command before any operation starts), calls the operation's run function
// and then its report function, and renders the report.
#include <expected>
#include <optional>
#include <string>

#include "kelvane/pst-cli/args.hpp"
#include "kelvane/pst-cli/command_runner.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"

namespace kelvane::commands {

// What every command starts from.
struct CommandContext {
    const ParsedArgs& args;
    ReaderLimits limits;
    std::string source;                 // the first positional, empty when there is none
    std::optional<std::string> output;  // the value of out
};

using CommandResult = std::expected<CommandOutput, std::string>;

}  // namespace kelvane::commands
