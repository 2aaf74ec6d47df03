#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_process.hpp"
#include "kelvane/pst-cli/command_table.hpp"
#include "kelvane/pst-cli/help_text.hpp"

namespace kelvane {
namespace {

using testing::run_kelvane;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Every text of the table reaches the help screens, and nothing else names
// an option.
TEST(CommandLine, HelpScreensAreTheTableData) {
    EXPECT_EQ(render_command_help(*find_command("inspect")),
              "kelvane inspect: Verify a PST read-only and summarize it (report schema 1).\n"
              "\n"
              "usage: kelvane inspect FILE.pst\n"
              "\n"
              "options of every command:\n"
              "  --json      print the report as JSON on stdout (nothing else goes to stdout)\n"
              "  --progress  print progress lines on stderr\n"
              "  --help      show this help\n"
              "\n"
              "Nothing is written. exit codes: 0 passed, 3 passed with warnings, 1 failed, 2 usage\n");

    const std::string overview = render_overview_help();
    for (const OptionSpec& global : global_options()) {
        EXPECT_EQ(count_of(overview, "--" + std::string(global.name) + " "), 1u) << global.name;
        EXPECT_EQ(count_of(overview, std::string(global.help) + "\n"), 1u) << global.name;
    }
    for (const CommandSpec& command : command_table()) {
        SCOPED_TRACE(std::string(command.name));
        EXPECT_EQ(count_of(overview, "  " + std::string(command.name) + " "), 1u);
        EXPECT_EQ(count_of(overview, std::string(command.summary) + "\n"), 1u);

        const std::string help = render_command_help(command);
        EXPECT_TRUE(help.starts_with("kelvane " + std::string(command.name) + ": " + std::string(command.summary) + "\n"));
        EXPECT_TRUE(help.ends_with("\n" + std::string(command.footer) + "\n"));
        EXPECT_EQ(count_of(help, std::string(command.positional)), command.min) << help;
        const std::size_t usage_at = help.find("\nusage: ");
        ASSERT_NE(usage_at, std::string::npos);
        const std::string usage_line = help.substr(usage_at + 1, help.find('\n', usage_at + 1) - usage_at);
        EXPECT_TRUE(usage_line.ends_with(" " + std::string(command.positional) +
                                         (command.max == kNoPositionalBound ? "...\n" : "\n")));
        std::size_t required = 0;
        for (const OptionSpec& option : command.options) {
            const std::string usage =
                "--" + std::string(option.name) + (option.takes_value() ? " " + std::string(*option.placeholder) : "");
            const std::string line_end = std::string(option.help) + (option.required ? " (required)" : "") + "\n";
            EXPECT_EQ(count_of(help, "  " + usage + " "), 1u) << usage;
            EXPECT_EQ(count_of(help, line_end), 1u) << line_end;
            EXPECT_EQ(count_of(usage_line, " " + usage + " "), option.required ? 1u : 0u) << usage;
            if (option.required) ++required;
        }
        EXPECT_EQ(count_of(help, " (required)\n"), required);
    }
}

TEST(CommandLine, HelpAndUsageThroughTheExecutable) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out;
        std::string err;
    };
    const std::string overview = render_overview_help();
    std::vector<Case> cases = {
        {{"--help"}, 0, overview, ""},
        {{}, 2, "", overview},
        {{"merge", "--help", "extra", "--json"}, 0, render_command_help(*find_command("merge")), ""},
        {{"frobnicate"}, 2, "", "kelvane: unknown command frobnicate\nRun \"kelvane --help\" for the list of commands.\n"},
        {{"Merge", "--help"}, 2, "", "kelvane: unknown command Merge\nRun \"kelvane --help\" for the list of commands.\n"},
        {{"merge", "--bogus", "--help"}, 2, "",
         "kelvane: merge: unknown option --bogus\nRun \"kelvane merge --help\" for its options.\n"},
        {{"merge", "--out", "n.pst", "a.pst", "b.pst"}, 2, "",
         "kelvane: merge: --folders is required\nRun \"kelvane merge --help\" for its options.\n"},
        {{"inspect", "-h"}, 2, "",
         "kelvane: inspect: unknown option -h (options are long: --name)\nRun \"kelvane inspect --help\" for its options.\n"},
        {{"split", "--out", "d", "--max-size", "1.5M", "s.pst"}, 2, "", "kelvane: split: --max-size 1.5M: not a size\n"},
        // dedup runs: its failure to open the source is in its report
        {{"dedup", "--mode", "exact", "/nonexistent/kelvane/a.pst"}, 1,
         "dedup: -\n  error PST-D001: source not usable: /nonexistent/kelvane/a.pst: No such file or directory (os "
         "error 2)\nstatus: failed\n",
         ""},
        {{"dedup", "--mode", "fuzzy", "a.pst"}, 2, "", "kelvane: dedup: --mode fuzzy: expected exact or content\n"},
        // a path with a control character is shown escaped on the terminal
        {{"convert", "--dry-run", "--out", "n.pst", "/nonexistent/a\x1b[2Jb.ost"}, 2, "",
         "kelvane: convert: /nonexistent/a\\u{1b}[2Jb.ost: No such file or directory (os error 2)\n"},
    };
    for (const CommandSpec& command : command_table()) {
        cases.push_back({{std::string(command.name), "--help"}, 0, render_command_help(command), ""});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const testing::CliRun run = run_kelvane(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

}  // namespace
}  // namespace kelvane
