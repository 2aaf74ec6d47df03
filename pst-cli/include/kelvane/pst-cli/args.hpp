#pragma once
// The argument parser: the one place that decides the command-line syntax.
// Long options only ("--name"), a value as the next argument or after "=",
// flags without values, "--" ending the options, each option at most once,
// required options present and the positional count within bounds.
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-cli/command_table.hpp"

namespace kelvane {

// An accepted argument vector. Option names are the table's own texts.
struct ParsedArgs {
    std::vector<std::string_view> flags;                          // in the order given
    std::vector<std::string> positionals;                         // in the order given
    std::map<std::string_view, std::string, std::less<>> values;  // ordered by name bytes
};

// Checks `args` (the arguments after the command word) against `command` and
// the global options. A refusal is the message, worded as the command line
// shows it (without the command name in front).
[[nodiscard]] std::expected<ParsedArgs, std::string> parse_command_args(const CommandSpec& command,
                                                                        std::span<const std::string> args);

// The value given for option `name`, or nothing when it was not given.
[[nodiscard]] std::optional<std::string_view> get_option_value(const ParsedArgs& args, std::string_view name);

// Whether the flag `name` was given.
[[nodiscard]] bool has_flag(const ParsedArgs& args, std::string_view name);

}  // namespace kelvane
