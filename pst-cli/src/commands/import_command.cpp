#include <chrono>
#include <filesystem>

#include "commands/command_branches.hpp"
#include "kelvane/pst-cli/option_values.hpp"
#include "kelvane/pst-format/le/utf8.hpp"

namespace kelvane::commands {
namespace {

// Whole seconds of the system clock since 1970-01-01 UTC; 0 for a clock set earlier.
int64_t now_unix_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds < 0 ? 0 : static_cast<int64_t>(seconds);
}

// The store name without --name: the output's file stem (its last component
// without the extension, ill-formed UTF-8 replaced), or "Imported" when the
// path has none.
std::string default_store_name(const std::string& output) {
    const std::filesystem::path file_name = std::filesystem::path(output).filename();
    if (file_name.empty() || file_name == "." || file_name == "..") return "Imported";
    std::string stem;
    append_utf8_lossy(stem, file_name.stem().string());
    return stem;
}

}  // namespace

CommandResult run_import(const CommandContext& context) {
    const ParsedArgs& args = context.args;
    int64_t seconds = 0;
    if (auto text = get_option_value(args, "import-time")) {
        auto parsed = parse_signed_decimal(*text);
        if (!parsed) return std::unexpected(import_time_refusal(*text));
        seconds = *parsed;
    } else {
        seconds = now_unix_seconds();
    }
    const std::string output = context.output.value_or(std::string());
    const auto name = get_option_value(args, "name");
    [[maybe_unused]] const std::string store_name = name ? std::string(*name) : default_store_name(output);
    const auto import_time = unix_seconds_to_filetime(seconds);
    if (!import_time) return std::unexpected(std::string(kImportTimeOutOfRange));
    return not_available();
}

}  // namespace kelvane::commands
