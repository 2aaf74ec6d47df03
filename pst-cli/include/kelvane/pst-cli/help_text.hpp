#pragma once
// Help screens of the command line, rendered from the command table alone.
// Every line ends with a line feed.
#include <string>

#include "kelvane/pst-cli/command_table.hpp"

namespace kelvane {

// "kelvane --help": usage, every command with its summary, the global options.
[[nodiscard]] std::string render_overview_help();

// "kelvane COMMAND --help": the summary, a usage line with the required
// options and the positionals, every option with its placeholder and help
// (required ones marked), the global options, and the footer.
[[nodiscard]] std::string render_command_help(const CommandSpec& command);

}  // namespace kelvane
