/*
 * One pass from left to right sorts the arguments into positionals, flags and values, stopping at
 * the first malformed one. Required options and the number of positionals are checked only after
 * that pass, when everything given is known.
 */
#include <algorithm>

#include <fmt/format.h>

#include "kelvane/pst-cli/args.hpp"

namespace kelvane {
namespace {

const OptionSpec* find_known_option(const CommandSpec& command, std::string_view name) {
    if (const OptionSpec* own = find_command_option(command, name)) return own;
    return find_global_option(name);
}

}  // namespace

// The command word must already be removed from args, or it would count as a positional.
std::expected<ParsedArgs, std::string> parse_command_args(const CommandSpec& command,
                                                          std::span<const std::string> args) {
    ParsedArgs parsed;
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty argument and a lone "-" are positionals too. Testing options_ended first makes
        // a second "--" a positional.
        if (options_ended || arg.size() <= 1) {
            parsed.positionals.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        if (!arg.starts_with("--")) {
            if (arg.starts_with("-")) {
                return std::unexpected(fmt::format("unknown option {} (options are long: --name)", arg));
            }
            parsed.positionals.push_back(arg);
            continue;
        }

        std::string_view rest = std::string_view(arg).substr(2);
        std::string_view name = rest;
        std::optional<std::string_view> inline_value;
        // Only the first "=" splits, so "--name=a=b" gives the value "a=b", and "--name=" gives an
        // empty value that still counts as given.
        if (std::size_t eq = rest.find('='); eq != std::string_view::npos) {
            name = rest.substr(0, eq);
            inline_value = rest.substr(eq + 1);
        }
        const OptionSpec* option = find_known_option(command, name);
        if (option == nullptr) return std::unexpected(fmt::format("unknown option --{}", name));

        if (!option->takes_value()) {
            if (inline_value) return std::unexpected(fmt::format("--{} takes no value", option->name));
            if (has_flag(parsed, option->name)) return std::unexpected(fmt::format("--{} given twice", option->name));
            parsed.flags.push_back(option->name);
            continue;
        }

        std::string value;
        if (inline_value) {
            value = std::string(*inline_value);
        } else {
            if (i + 1 >= args.size()) {
                return std::unexpected(fmt::format("--{} needs a value ({})", option->name, *option->placeholder));
            }
            // The next argument is taken whatever it looks like, which lets "--utc-offset -05:00"
            // work.
            value = args[++i];
        }
        // emplace keeps an existing value and reports false, which is how a repeated option is
        // noticed.
        if (!parsed.values.emplace(option->name, std::move(value)).second) {
            return std::unexpected(fmt::format("--{} given twice", option->name));
        }
    }

    // Returning here lets "split --help" pass without --out or a source, so a caller must test for
    // help before relying on required values.
    if (has_flag(parsed, "help")) return parsed;

    for (const OptionSpec& option : command.options) {
        if (option.required && !parsed.values.contains(option.name)) {
            return std::unexpected(fmt::format("--{} is required", option.name));
        }
    }
    if (parsed.positionals.size() < command.min) return std::unexpected(fmt::format("missing {}", command.positional));
    if (command.max != kNoPositionalBound && parsed.positionals.size() > command.max) {
        return std::unexpected(
            fmt::format("too many arguments (expected at most {} {})", command.max, command.positional));
    }
    return parsed;
}

// The view refers to the value stored in args and must not outlive it.
std::optional<std::string_view> get_option_value(const ParsedArgs& args, std::string_view name) {
    auto it = args.values.find(name);
    if (it == args.values.end()) return std::nullopt;
    return std::string_view(it->second);
}

bool has_flag(const ParsedArgs& args, std::string_view name) {
    return std::ranges::find(args.flags, name) != args.flags.end();
}

}  // namespace kelvane
