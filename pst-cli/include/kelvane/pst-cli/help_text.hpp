#pragma once
// Help screens of the command line, rendered from the command table alone.
// Every line ends with a line feed.
#include <optional>
#include <string>

#include "kelvane/pst-cli/command_table.hpp"

namespace kelvane {

// "kelvane --help": usage, every command with its summary, the global options.
[[nodiscard]] std::string render_overview_help();

// "kelvane COMMAND --help": the summary, a usage line with the required
// options and the positionals, every option with its placeholder and help
// (required ones marked), the global options, where the documents it names
// are (when it names one), and the footer.
[[nodiscard]] std::string render_command_help(const CommandSpec& command);

// "kelvane --version": the engine's version, which every report carries as
// "engine_version", and libkelvane's, which kv_version returns.
[[nodiscard]] std::string render_version_text();

// Where the documents that the help names as docs/... are: the installed
// documents beside the running executable (bin/../share/doc/kelvane) when
// they are there, else docs/ of the source tree and the place `cmake
// --install` puts them. One line.
[[nodiscard]] std::string documents_line();

// The directory of the installed documents beside the running executable,
// or nothing when they are not there.
[[nodiscard]] std::optional<std::string> installed_documents_dir();

}  // namespace kelvane
