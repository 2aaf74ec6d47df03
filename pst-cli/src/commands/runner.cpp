/*
 * Connects parsed arguments to the commands. run_command fills a context with the reader limits,
 * the first positional and the --out value, then calls the function held by the command's table
 * row. The commands end in finish_command_output, which renders one envelope as both JSON and text
 * and derives the exit code from its status.
 */
#include <fmt/format.h>

#include "commands/command_branches.hpp"
#include "kelvane/pst-cli/command_runner.hpp"
#include "kelvane/pst-cli/report_text.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"

namespace kelvane {

std::expected<CommandOutput, std::string> run_command(std::string_view name, const ParsedArgs& args) {
    commands::CommandContext context{args, standard_reader_limits(), {}, {}};
    // Without positionals the source keeps its initial value; a command that takes several inputs
    // reads them from args.
    if (!args.positionals.empty()) context.source = args.positionals.front();
    if (auto out = get_option_value(args, "out")) context.output = std::string(*out);
    // The branch of the table's row, the name compared exactly.
    const CommandSpec* command = find_command(name);
    // A row without a function is refused like an unknown name, since calling it would go through
    // a null pointer.
    if (command == nullptr || command->run == nullptr) return std::unexpected(fmt::format("unknown command {}", name));
    return command->run(context);
}

CommandOutput finish_command_output(Envelope envelope) {
    CommandOutput output;
    output.json = write_report_json(envelope);
    output.text = write_report_text(envelope);
    output.exit_code = static_cast<uint8_t>(report_status_exit_code(envelope.status));
    for (const ReportMessage& error : envelope.errors) output.errors.push_back(fmt::format("{}: {}", error.code, error.message));
    return output;
}

std::string format_path_error(std::string_view path, const std::error_code& error) {
    return fmt::format("{}: {}", path, display_io_error(error));
}

}  // namespace kelvane
