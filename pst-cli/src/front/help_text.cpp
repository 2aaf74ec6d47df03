/*
 * Renders the version and help texts from the command table and the option specs, so a new table
 * row shows up without a change here. The overview lists every command, and the help of one
 * command adds its usage line, its own options and its footer. Both end their option lists with
 * the global options and may add a line on where the documents are, which depends on whether an
 * installed copy is found beside the running binary.
 */
#include "kelvane/pst-cli/help_text.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "kelvane/version.hpp"

// The build sets both from the install directories; these are the defaults
// of a plain `cmake --install`.
#ifndef KELVANE_INSTALL_DOCDIR
#define KELVANE_INSTALL_DOCDIR "/usr/local/share/doc/kelvane"
#endif
#ifndef KELVANE_DOCDIR_FROM_BINDIR
// Joined to the directory of the running binary, so an install tree moved as a whole still finds
// its documents. An absolute path here would replace that directory in the join.
#define KELVANE_DOCDIR_FROM_BINDIR "../share/doc/kelvane"
#endif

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
    // A first pass finds the widest usage, since the column must be known before the first row is
    // written.
    for (const OptionSpec& option : options) width = std::max(width, option_usage(option).size());
    for (const OptionSpec& option : options) {
        // The inner braces take the width as an argument of their own, right after the usage text,
        // so the order of the arguments matters. With a width of 13, "--dry-run" gets 4 spaces of
        // padding.
        out += fmt::format("  {:<{}}  {}{}\n", option_usage(option), width, option.help,
                           option.required ? " (required)" : "");
    }
}

// The positional value name as many times as the command needs it, with
// "..." when more may follow and brackets around the optional ones.
std::string positional_usage(const CommandSpec& command) {
    // For a positional X: min 1 and max 2 give "X [X]", min 2 without a bound gives "X X...", and
    // min 0 without a bound gives "[X...]".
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

// The help names documents as "docs/NAME.md".
bool names_a_document(std::string_view text) { return text.find("docs/") != std::string_view::npos; }

bool command_names_a_document(const CommandSpec& command) {
    // The global options are not searched, so a document named in their help would not bring the
    // documents line into a command's help.
    if (names_a_document(command.summary) || names_a_document(command.footer)) return true;
    return std::ranges::any_of(command.options, [](const OptionSpec& o) { return names_a_document(o.help); });
}

}  // namespace

std::optional<std::string> installed_documents_dir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    // The link Linux keeps to the running executable, which works however the program was started.
    // Where it cannot be read, the error code is set instead of an exception and the caller falls
    // back to the general text.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    // The ".." is resolved in the text alone: /usr/local/bin/kelvane gives
    // /usr/local/share/doc/kelvane with the default directory.
    const fs::path dir = (exe.parent_path() / KELVANE_DOCDIR_FROM_BINDIR).lexically_normal();
    // README.md stands for the whole set: without it, as for a binary run from a build directory,
    // no directory is claimed.
    if (!fs::is_regular_file(dir / "README.md", ec)) return std::nullopt;
    return dir.string();
}

std::string documents_line() {
    // A directory that was found is named as fact; otherwise both the source tree and the
    // configured install path are offered.
    if (const auto dir = installed_documents_dir()) {
        return fmt::format("The documents named as docs/... are installed in {}/.\n", *dir);
    }
    return fmt::format("The documents named as docs/... are in docs/ of the source tree, and in {}/ once installed.\n",
                       KELVANE_INSTALL_DOCDIR);
}

std::string render_version_text() {
    return fmt::format("kelvane engine {}\nlibkelvane {}\n", kEngineVersion, kLibraryVersion);
}

std::string render_overview_help() {
    std::string out = "usage: kelvane COMMAND [OPTIONS] ARGUMENTS\n\ncommands:\n";
    std::size_t width = 0;
    // The command names get a column width of their own, apart from the option list below.
    for (const CommandSpec& command : command_table()) width = std::max(width, command.name.size());
    for (const CommandSpec& command : command_table()) {
        out += fmt::format("  {:<{}}  {}\n", command.name, width, command.summary);
    }
    out += "\noptions of every command:\n";
    append_option_list(out, global_options());
    out += "\nRun \"kelvane COMMAND --help\" (or \"kelvane help COMMAND\") for the options of one command;\n"
           "\"kelvane --version\" shows the versions.\n";
    out += documents_line();
    return out;
}

std::string render_command_help(const CommandSpec& command) {
    std::string out = fmt::format("kelvane {}: {}\n\nusage: kelvane {}", command.name, command.summary, command.name);
    if (!command.options.empty()) out += " [OPTIONS]";
    for (const OptionSpec& option : command.options) {
        // Required options are spelled out in the usage line and listed again below, where they
        // are marked "(required)".
        if (option.required) out += " " + option_usage(option);
    }
    out += " " + positional_usage(command) + "\n";
    if (!command.options.empty()) {
        out += "\noptions:\n";
        append_option_list(out, command.options);
    }
    out += "\noptions of every command:\n";
    append_option_list(out, global_options());
    // Left out for a command whose texts name no document, as the line would then explain nothing.
    if (command_names_a_document(command)) out += "\n" + documents_line();
    out += fmt::format("\n{}\n", command.footer);
    return out;
}

}  // namespace kelvane
