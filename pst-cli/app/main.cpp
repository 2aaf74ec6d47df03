// The kelvane command line: kelvane COMMAND [OPTIONS] ARGUMENTS.
//
// The arguments after the command word go through the same parser and runner
// as run requests. The report goes to stdout, as text or, with --json, as the
// JSON document alone; each error of the report is repeated on stderr, one
// line each, so that a redirected stdout hides no failure. Refusals go to
// stderr too, and under --json also to stdout as a small JSON object
// (usage_reply.hpp); progress lines go to stderr. The exit code is the
// runner's: 0 passed, 3 passed with warnings, 4 incomplete, 1 failed,
// 2 usage; 9 for an internal fault.
//
// Beside the commands: "kelvane --help", "-h" and "help" show the overview,
// "kelvane help COMMAND" one command's help, "kelvane --version" the
// versions. A command or option that is not known is answered with the
// nearest known one, when one is near.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-cli/args.hpp"
#include "kelvane/pst-cli/command_runner.hpp"
#include "kelvane/pst-cli/command_table.hpp"
#include "kelvane/pst-cli/help_text.hpp"
#include "kelvane/pst-cli/nearest_name.hpp"
#include "kelvane/pst-cli/progress_lines.hpp"
#include "kelvane/pst-cli/usage_reply.hpp"
#include "kelvane/pst-format/le/display_escape.hpp"
#include "kelvane/pst-format/progress.hpp"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitInternal = 9;

bool write_all(std::FILE* stream, std::string_view text) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stream) != text.size()) return false;
    return std::fflush(stream) == 0;
}

// Messages name the user's own arguments and paths; control characters in
// them are shown escaped rather than sent to the terminal.
std::string display_line(std::string_view text) { return "kelvane: " + kelvane::escape_display_text(text) + "\n"; }

// A usage refusal: the message (and a hint) on stderr; under --json the
// message as a JSON object on stdout as well.
int refuse(std::string_view message, std::string_view hint, bool json) {
    std::string line = display_line(message);
    if (!hint.empty()) line += std::string(hint) + "\n";
    write_all(stderr, line);
    if (json) write_all(stdout, kelvane::render_usage_json(message));
    return kExitUsage;
}

// --json among the arguments before the "--" that ends the options: a
// refusal then answers in JSON even when the arguments could not be parsed.
bool asks_for_json(std::span<const std::string> args) {
    for (const std::string& arg : args) {
        if (arg == "--") return false;
        if (arg == "--json") return true;
    }
    return false;
}

// "Did you mean X? " when a known name is near `typed`, else nothing.
std::string did_you_mean(std::string_view typed, std::span<const std::string_view> names, std::string_view prefix) {
    const auto near = kelvane::nearest_name(typed, names);
    if (!near) return {};
    return "Did you mean " + std::string(prefix) + std::string(*near) + "? ";
}

int refuse_unknown_command(const std::string& name, bool json) {
    std::vector<std::string_view> names{"help"};
    for (const kelvane::CommandSpec& command : kelvane::command_table()) names.push_back(command.name);
    return refuse("unknown command " + name,
                  did_you_mean(name, names, "") + "Run \"kelvane --help\" for the list of commands.", json);
}

// The option that the parser's "unknown option ..." refusal names, without
// its dashes and any "=value"; nothing for another refusal.
std::optional<std::string_view> unknown_option_named(std::string_view message) {
    constexpr std::string_view kPrefix = "unknown option ";
    if (!message.starts_with(kPrefix)) return std::nullopt;
    std::string_view name = message.substr(kPrefix.size());
    name = name.substr(0, name.find(' '));
    name = name.substr(0, name.find('='));
    while (name.starts_with('-')) name.remove_prefix(1);
    return name;
}

// Installs a progress sink for the length of one command.
class ScopedProgressSink {
public:
    explicit ScopedProgressSink(kelvane::ProgressCallback sink) { kelvane::set_thread_progress_sink(std::move(sink)); }
    ~ScopedProgressSink() { kelvane::set_thread_progress_sink({}); }
    ScopedProgressSink(const ScopedProgressSink&) = delete;
    ScopedProgressSink& operator=(const ScopedProgressSink&) = delete;
};

int show(std::string_view text) { return write_all(stdout, text) ? 0 : 1; }

// "kelvane help [COMMAND]".
int run_help(std::span<const std::string> args) {
    using namespace kelvane;
    if (args.empty()) return show(render_overview_help());
    if (args.size() > 1) {
        return refuse("help: too many arguments (expected at most 1 COMMAND)",
                      "Run \"kelvane --help\" for the list of commands.", false);
    }
    const CommandSpec* command = find_command(args.front());
    if (command == nullptr) return refuse_unknown_command(args.front(), false);
    return show(render_command_help(*command));
}

int run(const std::vector<std::string>& argv) {
    using namespace kelvane;
    if (argv.empty()) {
        write_all(stderr, render_overview_help());
        return kExitUsage;
    }
    const std::string& word = argv.front();
    if (word == "--help" || word == "-h") return show(render_overview_help());
    if (word == "--version") return show(render_version_text());
    if (word == "help") return run_help(std::span(argv).subspan(1));

    const std::span<const std::string> rest = std::span(argv).subspan(1);
    const CommandSpec* command = find_command(word);
    if (command == nullptr) return refuse_unknown_command(word, asks_for_json(argv));
    const std::string name(command->name);
    const std::string hint = "Run \"kelvane " + name + " --help\" for its options.";
    auto parsed = parse_command_args(*command, rest);
    if (!parsed) {
        std::string suggestion;
        if (const auto typed = unknown_option_named(parsed.error())) {
            std::vector<std::string_view> options;
            for (const OptionSpec& option : command->options) options.push_back(option.name);
            for (const OptionSpec& option : global_options()) options.push_back(option.name);
            suggestion = did_you_mean(*typed, options, "--");
        }
        return refuse(name + ": " + parsed.error(), suggestion + hint, asks_for_json(rest));
    }
    if (has_flag(*parsed, "help")) return show(render_command_help(*command));
    const bool json = has_flag(*parsed, "json");

    ProgressLines progress_lines;
    std::optional<ScopedProgressSink> progress;
    if (has_flag(*parsed, "progress")) {
        progress.emplace([&progress_lines](const ProgressReport& report) {
            if (auto line = progress_lines.line(report, ProgressLines::Clock::now())) write_all(stderr, *line);
        });
    }
    auto output = run_command(command->name, *parsed);
    progress.reset();
    if (!output) return refuse(name + ": " + output.error(), "", json);

    std::string report = json ? std::move(output->json) : std::move(output->text);
    // The envelope's JSON has no final line break; a terminal wants one.
    if (!report.empty() && report.back() != '\n') report += '\n';
    const bool written = write_all(stdout, report);
    std::string errors;
    for (const std::string& error : output->errors) errors += display_line(name + ": " + error);
    if (!written) errors += "kelvane: cannot write the report to stdout\n";
    write_all(stderr, errors);
    return written ? output->exit_code : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& fault) {
        write_all(stderr, std::string("kelvane: internal error: ") + fault.what() + "\n");
    } catch (...) {
        write_all(stderr, "kelvane: internal error\n");
    }
    return kExitInternal;
}
