#include "commands/command_branches.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"

namespace kelvane::commands {

CommandResult run_convert(const CommandContext& context) {
    if (has_flag(context.args, "dry-run")) {
        // The dry run reads the source through a byte source the runner opens.
        auto source = open_input_file(context.source);
        if (!source) return std::unexpected(format_path_error(context.source, source.error()));
    }
    return not_available();
}

}  // namespace kelvane::commands
