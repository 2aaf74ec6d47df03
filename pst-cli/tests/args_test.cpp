/*
 * Pins down the command table and the argument parser that reads it. The first test checks the
 * promises the table makes: order, unique names and functions, and placeholders that match the
 * accepted choice words. The second checks that the runner refuses names outside the table. The
 * last runs a list of argument vectors through the parser and compares either the exact error or
 * the flags, values and positionals. A new command or a reworded message therefore needs a
 * matching change here.
 */
#include "kelvane/pst-cli/args.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kelvane/pst-cli/command_runner.hpp"
#include "kelvane/pst-cli/command_table.hpp"
#include "kelvane/pst-cli/option_values.hpp"

namespace kelvane {
namespace {

using Strings = std::vector<std::string>;

// What the table promises the parser and the runner: unique names that differ
// from the global ones, only value options required, and choice placeholders
// that list exactly the words the runner accepts.
TEST(CommandTable, EntriesKeepTheirInvariants) {
    // Compared by position, so a command that is added, removed or moved in the table must be
    // changed here as well.
    const Strings order = {"inspect", "import", "split", "merge", "dedup", "repair", "export", "convert"};
    // An ASSERT, because the loop below indexes the table by this list and would run past the end
    // of a shorter one.
    ASSERT_EQ(command_table().size(), order.size());
    std::set<CommandBranch> branches;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const CommandSpec& command = command_table()[i];
        EXPECT_EQ(command.name, order[i]);
        // Compares addresses: the lookup must give the table's own row, not a copy or another row
        // of the same name.
        EXPECT_EQ(find_command(order[i]), &command);
        // Every row runs a branch of its own.
        EXPECT_NE(command.run, nullptr) << command.name;
        // insert reports false in second when the function was seen before, so two rows sharing
        // one fail here.
        EXPECT_TRUE(branches.insert(command.run).second) << command.name;
        EXPECT_LE(command.min, command.max);
        std::set<std::string_view> names;
        for (const OptionSpec& option : command.options) {
            EXPECT_TRUE(names.insert(option.name).second) << command.name << " --" << option.name;
            // A command option with a global name would make the same text on the command line
            // mean two things.
            EXPECT_EQ(find_global_option(option.name), nullptr) << option.name;
            if (option.required) {
                EXPECT_TRUE(option.takes_value()) << option.name;
            }
        }
    }
    // The lookup neither folds case nor takes an empty name for some default.
    EXPECT_EQ(find_command("Merge"), nullptr);
    EXPECT_EQ(find_command(""), nullptr);
    ASSERT_EQ(global_options().size(), 3u);
    // The global options are optional flags for every command, so none may take a value or be
    // required.
    for (const OptionSpec& option : global_options()) EXPECT_FALSE(option.takes_value() || option.required);

    // Ties an option of a command to the word table its values are checked against.
    struct Choice {
        std::string_view command, option;
        std::span<const ChoiceWord> words;
    };
    const Choice choices[] = {{"split", "by", kByWords},        {"merge", "folders", kFoldersWords},
                              {"merge", "on-error", kOnErrorWords}, {"dedup", "mode", kModeWords},
                              {"dedup", "scope", kScopeWords},  {"export", "format", kFormatWords}};
    for (const Choice& c : choices) {
        const OptionSpec* option = find_command_option(*find_command(c.command), c.option);
        ASSERT_NE(option, nullptr) << c.option;
        std::string joined;
        // Joins the words in table order with "|", so words "a" and "b" must appear in the help as
        // "a|b". A word added to one side alone fails the comparison, and so does a different
        // order.
        for (const ChoiceWord& w : c.words) joined += (joined.empty() ? "" : "|") + std::string(w.word);
        EXPECT_EQ(option->placeholder, joined) << c.option;
    }
}

// The runner finds its branch by the row's exact name; any other name is
// refused before a branch runs.
TEST(CommandTable, RunnerRefusesANameOutsideTheTable) {
    // The variants differ from a real name by case or a trailing space, or match none at all,
    // which shows that nothing is trimmed or folded.
    for (const std::string name : {"Merge", "", "frobnicate", "merge "}) {
        const auto output = run_command(name, ParsedArgs{});
        ASSERT_FALSE(output.has_value()) << name;
        EXPECT_EQ(output.error(), "unknown command " + name);
    }
}

// One argument vector and what the parser must make of it. With an error set, the fields after it
// are not compared. The values are listed in ascending order of name, not in the order typed:
// "max-items" stands before "out" even where --out came first. The defaults let a row stop after
// its last field of interest.
struct ParseCase {
    std::string command;
    Strings args;
    std::string error;  // empty: accepted with the fields below
    Strings flags = {};
    std::vector<std::pair<std::string, std::string>> values = {};
    Strings positionals = {};
};

TEST(ArgumentParser, AcceptsAndRefusesExactly) {
    // A value option takes the next element whatever it looks like, so "--name", "--dry-run" sets
    // the name and no flag, and "--out", "--" takes the dashes as its value. A "--" in option
    // position ends the options, and what follows is positional, even "--out" or a second "--". A
    // single "-" and an empty text are positionals too. Among the refusals, a missing required
    // option is reported before a missing positional: merge with "--folders merge" alone complains
    // about --out, not about its inputs.
    const std::vector<ParseCase> cases = {
        // values as the next argument or after "=", positionals in order
        {"split", {"--out", "d", "--max-items=5", "s.pst"}, "", {}, {{"max-items", "5"}, {"out", "d"}}, {"s.pst"}},
        {"import", {"--out", "n.pst", "--name", "--dry-run", "a.eml"}, "", {}, {{"name", "--dry-run"}, {"out", "n.pst"}},
         {"a.eml"}},
        {"import", {"--out", "--", "--dry-run", "a.eml"}, "", {"dry-run"}, {{"out", "--"}}, {"a.eml"}},
        {"import", {"--out=n.pst", "--name=a=b", "x"}, "", {}, {{"name", "a=b"}, {"out", "n.pst"}}, {"x"}},
        {"import", {"--out=", "--name=", "x"}, "", {}, {{"name", ""}, {"out", ""}}, {"x"}},
        {"import", {"--out", "n.pst", "--", "--out", "-x", "--"}, "", {}, {{"out", "n.pst"}}, {"--out", "-x", "--"}},
        {"import", {"--out", "n.pst", "-", "", "x"}, "", {}, {{"out", "n.pst"}}, {"-", "", "x"}},
        {"import", {"--out", "n.pst", "--json", "a", "--progress", "b", "c"}, "", {"json", "progress"},
         {{"out", "n.pst"}}, {"a", "b", "c"}},
        {"merge", {"--out", "n.pst", "--folders", "merge", "a", "b", "c"}, "", {},
         {{"folders", "merge"}, {"out", "n.pst"}}, {"a", "b", "c"}},
        {"dedup", {"--mode", "exact", "s.pst"}, "", {}, {{"mode", "exact"}}, {"s.pst"}},
        {"repair", {"d.pst"}, "", {}, {}, {"d.pst"}},
        {"inspect", {"--", "-a.pst"}, "", {}, {}, {"-a.pst"}},
        // help skips the required and count checks, but not the walk
        {"merge", {"--help"}, "", {"help"}},
        {"inspect", {"--help", "a", "b"}, "", {"help"}, {}, {"a", "b"}},
        {"merge", {"--nope", "--help"}, "unknown option --nope"},
        {"merge", {"--help", "--help"}, "--help given twice"},
        // refusals, the leftmost argument first
        {"import", {"--out"}, "--out needs a value (NEW.pst)"},
        {"split", {"s.pst", "--max-size"}, "--max-size needs a value (N[K|M|G])"},
        {"import", {"--dry-run=", "--out", "n"}, "--dry-run takes no value"},
        {"import", {"--json=yes"}, "--json takes no value"},
        {"import", {"--dry-run", "--dry-run"}, "--dry-run given twice"},
        {"import", {"--out", "a", "--out=b"}, "--out given twice"},
        {"import", {"-x", "--bad"}, "unknown option -x (options are long: --name)"},
        {"import", {"-out", "n.pst"}, "unknown option -out (options are long: --name)"},
        {"import", {"--bad", "-x"}, "unknown option --bad"},
        {"import", {"--bad=1"}, "unknown option --bad"},
        {"import", {"--=x"}, "unknown option --"},
        {"import", {"--Out", "n"}, "unknown option --Out"},
        {"inspect", {"--out", "x", "a.pst"}, "unknown option --out"},
        {"merge", {"--out", "n.pst", "a.pst"}, "--folders is required"},
        {"merge", {"--folders", "merge"}, "--out is required"},
        {"merge", {"--out", "n.pst", "--folders", "merge", "a.pst"}, "missing INPUT.pst"},
        {"import", {"--out", "n.pst"}, "missing INPUT"},
        {"dedup", {"s.pst"}, "--mode is required"},
        {"export", {"--out", "a.zip", "s.pst"}, "--format is required"},
        {"inspect", {}, "missing FILE.pst"},
        {"inspect", {"a.pst", "b.pst"}, "too many arguments (expected at most 1 FILE.pst)"},
        {"convert", {"--out", "n", "a", "b", "c"}, "too many arguments (expected at most 1 SOURCE.ost)"},
    };
    for (const ParseCase& c : cases) {
        // Adds the command and its arguments to a failure message, as all rows share the same
        // checks.
        SCOPED_TRACE(c.command + " " + ::testing::PrintToString(c.args));
        const CommandSpec* command = find_command(c.command);
        // A failed ASSERT leaves the whole test, so the rows after it are not run; a failed EXPECT
        // lets them go on.
        ASSERT_NE(command, nullptr);
        auto parsed = parse_command_args(*command, c.args);
        if (!c.error.empty()) {
            // Must hold before error() is read, which is undefined on a result that holds a value.
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error(), c.error);
            // A refused row has no parsed fields, so the checks below would read a missing value.
            continue;
        }
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(Strings(parsed->flags.begin(), parsed->flags.end()), c.flags);
        // Copied into a vector of pairs to compare with the row, in the order the parsed container
        // gives them.
        std::vector<std::pair<std::string, std::string>> values(parsed->values.begin(), parsed->values.end());
        EXPECT_EQ(values, c.values);
        EXPECT_EQ(parsed->positionals, c.positionals);
        // Checks the lookup as well as the stored contents, since the commands read their options
        // through it.
        for (const auto& [name, value] : c.values) EXPECT_EQ(get_option_value(*parsed, name), value);
        // Holds for the rows that set --dry-run too: a flag must not show up as an option with a
        // value.
        EXPECT_FALSE(get_option_value(*parsed, "dry-run").has_value());
        for (const std::string& flag : c.flags) EXPECT_TRUE(has_flag(*parsed, flag));
        // A shortened name must not match, even in the row where dry-run itself is set.
        EXPECT_FALSE(has_flag(*parsed, "dry-ru"));
    }
}

}  // namespace
}  // namespace kelvane
