#include <array>
#include <utility>

#include <fmt/format.h>

#include "commands/command_branches.hpp"
#include "kelvane/pst-cli/command_runner.hpp"
#include "kelvane/pst-cli/report_text.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"

namespace kelvane {
namespace {

using Branch = commands::CommandResult (*)(const commands::CommandContext&);

constexpr std::array<std::pair<std::string_view, Branch>, 8> kBranches{{
    {"inspect", commands::run_inspect},
    {"import", commands::run_import},
    {"split", commands::run_split},
    {"merge", commands::run_merge},
    {"dedup", commands::run_dedup},
    {"repair", commands::run_repair},
    {"export", commands::run_export},
    {"convert", commands::run_convert},
}};

}  // namespace

std::expected<CommandOutput, std::string> run_command(std::string_view name, const ParsedArgs& args) {
    commands::CommandContext context{args, standard_reader_limits(), {}, {}};
    if (!args.positionals.empty()) context.source = args.positionals.front();
    if (auto out = get_option_value(args, "out")) context.output = std::string(*out);
    for (const auto& [branch_name, branch] : kBranches) {
        if (branch_name == name) return branch(context);
    }
    return std::unexpected(fmt::format("unknown command {}", name));
}

CommandOutput finish_command_output(Envelope envelope) {
    CommandOutput output;
    output.json = write_report_json(envelope);
    output.text = write_report_text(envelope);
    output.exit_code = static_cast<uint8_t>(report_status_exit_code(envelope.status));
    return output;
}

std::string format_path_error(std::string_view path, const std::error_code& error) {
    return fmt::format("{}: {}", path, display_io_error(error));
}

}  // namespace kelvane
