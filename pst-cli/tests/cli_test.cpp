/*
 * Checks the command line at three levels: the help texts rendered in-process against the command
 * table, the real executable run as a child process, and the name matching behind "Did you mean".
 * The first test ties the rendered help to the table; the later ones then use those rendered texts
 * as the exact output expected of the executable. Expectations are tables of rows, and each row
 * that runs the program starts a new process, so rows share nothing but the files their test has
 * put in its temporary directory.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli_process.hpp"
#include "kelvane/pst-cli/command_table.hpp"
#include "kelvane/pst-cli/help_text.hpp"
#include "kelvane/pst-cli/nearest_name.hpp"
#include "kelvane/version.hpp"

namespace kelvane {
namespace {

using testing::run_kelvane;

// Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
// "aaa". The tests compare the count with 1 to catch a text that is printed twice as well as one
// that is missing.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Every text of the table reaches the help screens, and nothing else names
// an option.
TEST(CommandLine, HelpScreensAreTheTableData) {
    // One screen is spelled out in full to fix the layout: the loops below only look for pieces
    // and would not notice a changed heading or order.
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
        // The space after the name ends it, so an option whose name merely begins with this one is
        // not counted.
        EXPECT_EQ(count_of(overview, "--" + std::string(global.name) + " "), 1u) << global.name;
        EXPECT_EQ(count_of(overview, std::string(global.help) + "\n"), 1u) << global.name;
    }
    for (const CommandSpec& command : command_table()) {
        SCOPED_TRACE(std::string(command.name));
        // Two spaces before the name pick out its row in the list; the name inside a sentence,
        // after a single space, does not count.
        EXPECT_EQ(count_of(overview, "  " + std::string(command.name) + " "), 1u);
        EXPECT_EQ(count_of(overview, std::string(command.summary) + "\n"), 1u);

        const std::string help = render_command_help(command);
        EXPECT_TRUE(help.starts_with("kelvane " + std::string(command.name) + ": " + std::string(command.summary) + "\n"));
        EXPECT_TRUE(help.ends_with("\n" + std::string(command.footer) + "\n"));
        // The usage repeats the positional name once for each argument the command cannot do
        // without: inspect needs one and shows FILE.pst once. The name must therefore not turn up
        // elsewhere in the help, such as in the summary or footer.
        EXPECT_EQ(count_of(help, std::string(command.positional)), command.min) << help;
        const std::size_t usage_at = help.find("\nusage: ");
        // Stops here because npos + 1 wraps to 0: the next line would then cut out the first line
        // of the help and test that as the usage.
        ASSERT_NE(usage_at, std::string::npos);
        // The length runs from usage_at, one before the start, so the line keeps its newline: with
        // usage_at 10 and the newline at 40, 30 characters from 11 to 40 are taken. The check
        // below needs that newline to prove that nothing follows the positional.
        const std::string usage_line = help.substr(usage_at + 1, help.find('\n', usage_at + 1) - usage_at);
        EXPECT_TRUE(usage_line.ends_with(" " + std::string(command.positional) +
                                         (command.max == kNoPositionalBound ? "...\n" : "\n")));
        std::size_t required = 0;
        for (const OptionSpec& option : command.options) {
            // The placeholder is optional and is read only for an option that takes a value; a
            // flag is its bare name.
            const std::string usage =
                "--" + std::string(option.name) + (option.takes_value() ? " " + std::string(*option.placeholder) : "");
            const std::string line_end = std::string(option.help) + (option.required ? " (required)" : "") + "\n";
            // The two leading spaces match the option's own row and not its mention in the usage
            // line, where one space stands before it.
            EXPECT_EQ(count_of(help, "  " + usage + " "), 1u) << usage;
            EXPECT_EQ(count_of(help, line_end), 1u) << line_end;
            // The usage line shows the required options only; an optional one there is as wrong as
            // a required one left out.
            EXPECT_EQ(count_of(usage_line, " " + usage + " "), option.required ? 1u : 0u) << usage;
            if (option.required) ++required;
        }
        // Comparing the total catches a "(required)" mark on a row that belongs to none of the
        // command's required options.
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
    // The order of arguments matters: --help before extra and --json prints plain help, but
    // --bogus before --help is an error. No arguments at all give the same overview as --help,
    // though on stderr and with code 2. A missing source gives dedup code 1 and a report, but
    // convert code 2 and an empty stdout.
    std::vector<Case> cases = {
        {{"--help"}, 0, overview, ""},
        {{}, 2, "", overview},
        {{"merge", "--help", "extra", "--json"}, 0, render_command_help(*find_command("merge")), ""},
        {{"frobnicate"}, 2, "", "kelvane: unknown command frobnicate\nRun \"kelvane --help\" for the list of commands.\n"},
        {{"Merge", "--help"}, 2, "",
         "kelvane: unknown command Merge\nDid you mean merge? Run \"kelvane --help\" for the list of commands.\n"},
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
         "kelvane: dedup: PST-D001: source not usable: /nonexistent/kelvane/a.pst: No such file or directory (os error "
         "2)\n"},
        {{"dedup", "--mode", "fuzzy", "a.pst"}, 2, "", "kelvane: dedup: --mode fuzzy: expected exact or content\n"},
        // a path with a control character is shown escaped on the terminal
        {{"convert", "--dry-run", "--out", "n.pst", "/nonexistent/a\x1b[2Jb.ost"}, 2, "",
         "kelvane: convert: /nonexistent/a\\u{1b}[2Jb.ost: No such file or directory (os error 2)\n"},
    };
    // Taken from the table, so a command added there has its --help run through the executable
    // without a new row here.
    for (const CommandSpec& command : command_table()) {
        cases.push_back({{std::string(command.name), "--help"}, 0, render_command_help(command), ""});
    }
    for (const Case& c : cases) {
        // Inside namespace kelvane a plain testing means kelvane::testing, so GoogleTest's
        // namespace needs the leading colons.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const testing::CliRun run = run_kelvane(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

using testing::run_kelvane;

// A script that redirects stdout still sees every failure: each error of the
// report is one line on stderr, while stdout keeps the report, as text or as
// JSON. A refusal under --json leaves JSON on stdout as well.
TEST(CommandLine, ErrorsReachStderrAndUsageErrorsReachJson) {
    testing::TempDir temp;
    const std::string taken = temp.file("taken.pst");
    // The unnamed stream is closed at the end of the statement, so the text is on disk before any
    // child process looks for the file.
    std::ofstream(taken) << "someone's file";
    std::ofstream(temp.file("mail.mbox")) << "From a@example.com Mon Sep 14 10:00:00 2020\nFrom: a@example.com\n\nhi\n";
    std::ofstream(temp.file("other.mbox")) << "From b@example.com Mon Sep 14 10:00:00 2020\nFrom: b@example.com\n\nhi\n";
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string err;             // stderr exactly
        std::string out_starts;      // stdout begins with it
    };
    const std::string missing = "/nonexistent/kelvane/a.pst";
    // Code 1 marks a command that ran and failed, code 2 a command line that was refused. In the
    // JSON of a refusal the message lacks the "kelvane: " in front and the "Run ..." hint, which
    // are for the terminal only. The position of --json does not matter as long as it comes before
    // "--": split has it between two other options.
    const Case cases[] = {
        {{"inspect", missing}, 1,
         "kelvane: inspect: PST-I001: cannot read input: No such file or directory (os error 2)\n", "Inspection: FAILED\n"},
        {{"inspect", "--json", temp.path().string()}, 1,
         "kelvane: inspect: PST-I001: cannot read input: Is a directory (os error 21)\n", "{\n  \"schema_version\": 1,"},
        {{"export", "--format", "eml", "--out", temp.file("a.zip"), temp.file("mail.mbox")}, 1,
         "kelvane: export: PST-T001: source rejected: fails inspection (PST-H001: not a PST file (signature !BDN "
         "missing)); to make a PST of mail files (EML, MBOX, .msg) use import\n",
         "export: -\n"},
        {{"merge", "--json", "--folders", "merge", "--out", taken, temp.file("mail.mbox"), temp.file("other.mbox")}, 1,
         "kelvane: merge: PST-G007: " + taken + ": already exists; nothing was written\n", "{\n  \"schema_version\": 2,"},
        // usage errors: the message on stderr, and with --json on stdout too
        {{"merge", "--json", "--out", "x.pst", "a.pst"}, 2,
         "kelvane: merge: --folders is required\nRun \"kelvane merge --help\" for its options.\n",
         "{\"status\":\"usage\",\"code\":\"PST-U001\",\"message\":\"merge: --folders is required\"}\n"},
        {{"split", "--out", "d", "--json", "--max-size", "1.5M", "s.pst"}, 2, "kelvane: split: --max-size 1.5M: not a size\n",
         "{\"status\":\"usage\",\"code\":\"PST-U001\",\"message\":\"split: --max-size 1.5M: not a size\"}\n"},
        {{"frobnicate", "--json"}, 2,
         "kelvane: unknown command frobnicate\nRun \"kelvane --help\" for the list of commands.\n",
         "{\"status\":\"usage\",\"code\":\"PST-U001\",\"message\":\"unknown command frobnicate\"}\n"},
        // a --json after "--" is a path, not the flag
        {{"inspect", "--", "--json", "b.pst"}, 2,
         "kelvane: inspect: too many arguments (expected at most 1 FILE.pst)\nRun \"kelvane inspect --help\" for its "
         "options.\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const testing::CliRun run = run_kelvane(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code);
        EXPECT_EQ(run.err, c.err);
        EXPECT_TRUE(run.out.starts_with(c.out_starts)) << run.out;
        // Every string starts with the empty one, so the check above proves nothing for such a
        // row; here stdout must really be empty. A row that begins with a brace has its whole
        // output parsed, since a matching start could still be followed by stray text.
        if (c.out_starts.empty()) {
            EXPECT_EQ(run.out, "");
        } else if (c.out_starts.starts_with("{")) {
            EXPECT_TRUE(nlohmann::json::accept(run.out)) << run.out;
        }
    }
    // Looked at after all the runs: the refused merge must have left the file that was in its way
    // as it was.
    EXPECT_EQ(testing::read_text_file(taken), "someone's file");

    // Text that is not UTF-8 still gives valid JSON; stderr shows it escaped.
    const testing::CliRun odd = run_kelvane({"merge", "--json", "--out", "x.pst", "--folders", "\xff\x01", "a", "b"});
    EXPECT_EQ(odd.exit_code, 2);
    EXPECT_EQ(odd.err, "kelvane: merge: --folders \\x{ff}\\u{1}: expected merge or separate\n");
    const nlohmann::json reply = nlohmann::json::parse(odd.out);
    // JSON has to be UTF-8, so the byte 0xff is replaced by U+FFFD, the three bytes EF BF BD. The
    // control character survives, as JSON can carry it escaped and parsing turns it back into
    // 0x01.
    EXPECT_EQ(reply["message"], "merge: --folders \xEF\xBF\xBD\x01: expected merge or separate");
}

TEST(CommandLine, VersionHelpAliasesAndSuggestions) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out;
        std::string err;
    };
    const std::string overview = render_overview_help();
    const std::string usage_hint = "Run \"kelvane --help\" for the list of commands.\n";
    // Suggestions ignore how the option was written: -mode with one dash still leads to --mode,
    // and --jsno=1 is reported without its value. With "help a b" the number of arguments is
    // checked before the name, so the message is not about an unknown command a. An error inside a
    // command points to that command's help, the others to the overview.
    const Case cases[] = {
        {{"--version"}, 0, "kelvane engine " + std::string(kEngineVersion) + "\nlibkelvane " + kLibraryVersion + "\n", ""},
        {{"-h"}, 0, overview, ""},
        {{"help"}, 0, overview, ""},
        {{"help", "split"}, 0, render_command_help(*find_command("split")), ""},
        {{"help", "splt"}, 2, "", "kelvane: unknown command splt\nDid you mean split? " + usage_hint},
        {{"help", "a", "b"}, 2, "", "kelvane: help: too many arguments (expected at most 1 COMMAND)\n" + usage_hint},
        {{"merg"}, 2, "", "kelvane: unknown command merg\nDid you mean merge? " + usage_hint},
        {{"hlep"}, 2, "", "kelvane: unknown command hlep\nDid you mean help? " + usage_hint},
        {{"merge", "--ouput", "x"}, 2, "",
         "kelvane: merge: unknown option --ouput\nDid you mean --out? Run \"kelvane merge --help\" for its options.\n"},
        {{"dedup", "-mode", "exact", "a.pst"}, 2, "",
         "kelvane: dedup: unknown option -mode (options are long: --name)\nDid you mean --mode? Run \"kelvane dedup "
         "--help\" for its options.\n"},
        {{"inspect", "--jsno=1", "a.pst"}, 2, "",
         "kelvane: inspect: unknown option --jsno\nDid you mean --json? Run \"kelvane inspect --help\" for its options.\n"},
        {{"split", "--dry", "a.pst"}, 2, "",
         "kelvane: split: unknown option --dry\nDid you mean --dry-run? Run \"kelvane split --help\" for its options.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const testing::CliRun run = run_kelvane(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

// Calls the matching directly, with names given without their dashes. A result needs at most two
// edits, and fewer edits than the typed text has characters, or else a typed beginning of at least
// two characters; "bogus" is three edits from "out" and gets nothing.
TEST(NearestName, TheNearestKnownNameWithinTwoEditsOrByItsBeginning) {
    const std::vector<std::string_view> names{"out", "folders", "on-error", "name", "dry-run", "json", "progress", "help"};
    const struct {
        std::string_view typed;
        std::optional<std::string_view> nearest;
    } cases[] = {
        {"ouput", "out"},        // two deletions
        {"folder", "folders"},   // one insertion
        {"fodlers", "folders"},  // two neighbours swapped: one edit
        {"NAME", "name"},        // case does not count
        {"nmae", "name"},
        {"dry", "dry-run"},      // the beginning of a name
        {"pro", "progress"},
        {"on", "on-error"},      // "out" is two edits away: as many as "on" has characters
        {"dr", "dry-run"},
        {"nme", "name"},
        {"x", std::nullopt},     // one character is no beginning, and any name is as far as it is long
        {"", std::nullopt},
        {"frobnicate", std::nullopt},
        {"bogus", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.typed));
        EXPECT_EQ(nearest_name(c.typed, names), c.nearest);
    }
    // Text far longer than any name must find nothing: the longest names here have 8 characters,
    // so at least 92 deletions would be needed.
    EXPECT_EQ(nearest_name(std::string(100, 'o'), names), std::nullopt);
}

}  // namespace
}  // namespace kelvane
