// The kelvane command line: kelvane COMMAND [OPTIONS] ARGUMENTS.
//
// The arguments after the command word go through the same parser and runner
// as run requests. The report goes to stdout, as text or, with --json, as the
// JSON document alone; refusals and progress lines go to stderr. The exit
// code is the runner's: 0 passed, 3 passed with warnings, 4 incomplete,
// 1 failed, 2 usage; 9 for an internal fault.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-cli/args.hpp"
#include "kelvane/pst-cli/command_runner.hpp"
#include "kelvane/pst-cli/command_table.hpp"
#include "kelvane/pst-cli/help_text.hpp"
#include "kelvane/pst-cli/progress_lines.hpp"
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
int refuse(std::string_view message, std::string_view hint) {
    std::string line = "kelvane: " + kelvane::escape_display_text(message) + "\n";
    if (!hint.empty()) line += std::string(hint) + "\n";
    write_all(stderr, line);
    return kExitUsage;
}

// Installs a progress sink for the length of one command.
class ScopedProgressSink {
public:
    explicit ScopedProgressSink(kelvane::ProgressCallback sink) { kelvane::set_thread_progress_sink(std::move(sink)); }
    ~ScopedProgressSink() { kelvane::set_thread_progress_sink({}); }
    ScopedProgressSink(const ScopedProgressSink&) = delete;
    ScopedProgressSink& operator=(const ScopedProgressSink&) = delete;
};

int run(const std::vector<std::string>& argv) {
    using namespace kelvane;
    if (argv.empty()) {
        write_all(stderr, render_overview_help());
        return kExitUsage;
    }
    if (argv.front() == "--help") return write_all(stdout, render_overview_help()) ? 0 : 1;

    const CommandSpec* command = find_command(argv.front());
    if (command == nullptr) {
        return refuse("unknown command " + argv.front(), "Run \"kelvane --help\" for the list of commands.");
    }
    const std::vector<std::string> rest(argv.begin() + 1, argv.end());
    const std::string hint = "Run \"kelvane " + std::string(command->name) + " --help\" for its options.";
    auto parsed = parse_command_args(*command, rest);
    if (!parsed) return refuse(std::string(command->name) + ": " + parsed.error(), hint);
    if (has_flag(*parsed, "help")) return write_all(stdout, render_command_help(*command)) ? 0 : 1;

    ProgressLines progress_lines;
    std::optional<ScopedProgressSink> progress;
    if (has_flag(*parsed, "progress")) {
        progress.emplace([&progress_lines](const ProgressReport& report) {
            if (auto line = progress_lines.line(report, ProgressLines::Clock::now())) write_all(stderr, *line);
        });
    }
    auto output = run_command(command->name, *parsed);
    progress.reset();
    if (!output) return refuse(std::string(command->name) + ": " + output.error(), "");

    std::string report = has_flag(*parsed, "json") ? std::move(output->json) : std::move(output->text);
    // The envelope's JSON has no final line break; a terminal wants one.
    if (!report.empty() && report.back() != '\n') report += '\n';
    if (!write_all(stdout, report)) {
        write_all(stderr, "kelvane: cannot write the report to stdout\n");
        return 1;
    }
    return output->exit_code;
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
