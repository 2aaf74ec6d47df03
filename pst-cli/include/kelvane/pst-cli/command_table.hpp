#pragma once
// The command table: the constant description of the eight operations that
// run requests and the command line perform. It is the single source of what
// a command accepts; the parser checks arguments against it, the runner reads
// the accepted values by its option names, and help screens are rendered from
// its texts. Everything here is static data, referred to by address.
//
// Each row also names its command's branch of the runner: the function (one
// per command, each in its own file under commands/) that converts the
// command's options and runs its operation. A new command is one row here
// and one branch file.
#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvane {

struct CommandOutput;  // command_runner.hpp
namespace commands {
struct CommandContext;  // commands/command_branches.hpp
}  // namespace commands

// A command's branch: the runner's output, or its refusal as a message.
using CommandBranch = std::expected<CommandOutput, std::string> (*)(const commands::CommandContext& context);

namespace commands {
[[nodiscard]] std::expected<CommandOutput, std::string> run_inspect(const CommandContext& context);
[[nodiscard]] std::expected<CommandOutput, std::string> run_import(const CommandContext& context);
[[nodiscard]] std::expected<CommandOutput, std::string> run_split(const CommandContext& context);
[[nodiscard]] std::expected<CommandOutput, std::string> run_merge(const CommandContext& context);
[[nodiscard]] std::expected<CommandOutput, std::string> run_dedup(const CommandContext& context);
[[nodiscard]] std::expected<CommandOutput, std::string> run_repair(const CommandContext& context);
[[nodiscard]] std::expected<CommandOutput, std::string> run_export(const CommandContext& context);
[[nodiscard]] std::expected<CommandOutput, std::string> run_convert(const CommandContext& context);
}  // namespace commands

struct OptionSpec {
    std::string_view name;                    // without the leading "--"
    std::string_view help;                    // one line
    std::optional<std::string_view> placeholder;  // present: takes a value; absent: a flag
    bool required = false;                    // only value options are ever required

    constexpr bool takes_value() const { return placeholder.has_value(); }
};

// The largest count: a command with this `max` has no upper bound.
inline constexpr std::size_t kNoPositionalBound = std::numeric_limits<std::size_t>::max();

struct CommandSpec {
    std::string_view name;        // the command word, matched exactly
    std::string_view summary;     // one line
    std::string_view positional;  // value name of the positional arguments
    std::size_t min = 0;
    std::size_t max = 0;          // kNoPositionalBound: no upper bound
    std::span<const OptionSpec> options;  // in their fixed order
    std::string_view footer;      // closing text of the help; may hold a line feed
    CommandBranch run = nullptr;  // the runner's branch
};

// The eight commands in their fixed order: inspect, import, split, merge,
// dedup, repair, export, convert.
std::span<const CommandSpec> command_table();

// The three global options, json, progress and help: flags accepted by every
// command beside its own options.
std::span<const OptionSpec> global_options();

// The entry named exactly `name`, or null.
const CommandSpec* find_command(std::string_view name);

// The option of `command` named exactly `name` (its own options only), or null.
const OptionSpec* find_command_option(const CommandSpec& command, std::string_view name);

// The global option named exactly `name`, or null.
const OptionSpec* find_global_option(std::string_view name);

}  // namespace kelvane
