#pragma once
// The command runner: performs one command whose arguments the parser
// accepted. It converts the option texts, builds the reader limits and the
// operation's options, runs the operation and renders its report as JSON and
// as text, with the exit code its status gives: 0 passed, 3 passed with
// warnings, 1 failed, 4 incomplete. A refusal (an option text it cannot
// convert, a command this build does not carry) is a message, which callers
// report as a usage error (exit code 2).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kelvane/pst-cli/args.hpp"
#include "kelvane/pst-report/envelope.hpp"

namespace kelvane {

struct CommandOutput {
    std::string json;  // the report as JSON
    std::string text;  // the same report for people
    uint8_t exit_code = 0;
    // Each error of the report as one line, "CODE: message" (the command
    // line repeats them on stderr, where a redirected stdout cannot hide them).
    std::vector<std::string> errors;
};

// `args` must have passed parse_command_args without the help flag.
[[nodiscard]] std::expected<CommandOutput, std::string> run_command(std::string_view name, const ParsedArgs& args);

// A settled envelope as the runner's output: its JSON document, its text
// form and the exit code of its status.
[[nodiscard]] CommandOutput finish_command_output(Envelope envelope);

// "{path}: {error text}".
[[nodiscard]] std::string format_path_error(std::string_view path, const std::error_code& error);

}  // namespace kelvane
