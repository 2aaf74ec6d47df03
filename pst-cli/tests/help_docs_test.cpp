// The help screens point users at documents under docs/: every document they
// name must exist in the source tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "kelvane/pst-cli/command_table.hpp"
#include "kelvane/pst-cli/help_text.hpp"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// This file lies in pst-cli/tests; the source tree's root is two levels up.
fs::path source_root() { return fs::path(__FILE__).parent_path().parent_path().parent_path(); }

// Every "docs/NAME.md" a text names.
std::set<std::string> named_docs(const std::string& text) {
    static const std::regex pattern(R"(docs/[A-Za-z0-9_.-]+\.md)");
    std::set<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
        out.insert(it->str());
    }
    return out;
}

TEST(HelpDocs, FindsTheNamesInAText) {
    EXPECT_EQ(named_docs("Export (docs/EXPORT_MAPPING.md, docs/MSG.md)."),
              (std::set<std::string>{"docs/EXPORT_MAPPING.md", "docs/MSG.md"}));
    EXPECT_TRUE(named_docs("Verify a PST read-only and summarize it (report schema 1).").empty());
}

TEST(HelpDocs, EveryDocumentTheHelpNamesExists) {
    ASSERT_TRUE(fs::is_regular_file(source_root() / "CMakeLists.txt")) << source_root();
    std::string text = render_overview_help();
    for (const CommandSpec& command : command_table()) {
        text += render_command_help(command);
        text += std::string(command.summary) + "\n" + std::string(command.footer) + "\n";
        for (const OptionSpec& option : command.options) text += std::string(option.help) + "\n";
    }
    const std::set<std::string> docs = named_docs(text);
    // The command summaries name the documents of import, split, merge,
    // dedup, repair and export.
    EXPECT_GE(docs.size(), 7u);
    for (const std::string& doc : docs) {
        const fs::path path = source_root() / doc;
        EXPECT_TRUE(fs::is_regular_file(path)) << doc << " is named by the help but missing";
        std::error_code ec;
        EXPECT_GT(fs::file_size(path, ec), 0u) << doc << " is empty";
    }
}

}  // namespace
}  // namespace kelvane
