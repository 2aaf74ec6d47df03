#include "kelvane/pst-cli/help_text.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kelvane {
namespace {

// "--name PLACEHOLDER" or "--name" for a flag.
std::string option_usage(const OptionSpec& option) {
    if (!option.takes_value()) return fmt::format("--{}", option.name);
    return fmt::format("--{} {}", option.name, *option.placeholder);
}

// Options as an aligned two-column list, the help text after the widest usage.
void append_option_list(std::string& out, std::span<const OptionSpec> options) {
    std::size_t width = 0;
    for (const OptionSpec& option : options) width = std::max(width, option_usage(option).size());
    for (const OptionSpec& option : options) {
        out += fmt::format("  {:<{}}  {}{}\n", option_usage(option), width, option.help,
                           option.required ? " (required)" : "");
    }
}

// The positional value name as many times as the command needs it, with
// "..." when more may follow and brackets around the optional ones.
std::string positional_usage(const CommandSpec& command) {
    std::string out;
    for (std::size_t i = 0; i < command.min; ++i) {
        if (!out.empty()) out += ' ';
        out += command.positional;
    }
    if (command.max == kNoPositionalBound) {
        out += command.min == 0 ? fmt::format("[{}...]", command.positional) : "...";
    } else {
        for (std::size_t i = command.min; i < command.max; ++i) {
            out += fmt::format("{}[{}]", out.empty() ? "" : " ", command.positional);
        }
    }
    return out;
}

}  // namespace

std::string render_overview_help() {
    std::string out = "usage: kelvane COMMAND [OPTIONS] ARGUMENTS\n\ncommands:\n";
    std::size_t width = 0;
    for (const CommandSpec& command : command_table()) width = std::max(width, command.name.size());
    for (const CommandSpec& command : command_table()) {
        out += fmt::format("  {:<{}}  {}\n", command.name, width, command.summary);
    }
    out += "\noptions of every command:\n";
    append_option_list(out, global_options());
    out += "\nRun \"kelvane COMMAND --help\" for the options of one command.\n";
    return out;
}

std::string render_command_help(const CommandSpec& command) {
    std::string out = fmt::format("kelvane {}: {}\n\nusage: kelvane {}", command.name, command.summary, command.name);
    if (!command.options.empty()) out += " [OPTIONS]";
    for (const OptionSpec& option : command.options) {
        if (option.required) out += " " + option_usage(option);
    }
    out += " " + positional_usage(command) + "\n";
    if (!command.options.empty()) {
        out += "\noptions:\n";
        append_option_list(out, command.options);
    }
    out += "\noptions of every command:\n";
    append_option_list(out, global_options());
    out += fmt::format("\n{}\n", command.footer);
    return out;
}

}  // namespace kelvane
