// The documents hold to the code: every code a document lists is one that
// the commands it describes can give, an existing output is refused with the
// code its document gives for that, and each command's document shows the
// command's usage as the command table has it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "kelvane/pst-cli/command_table.hpp"
#include "kelvane/pst-cli/run_request.hpp"
#include "kelvane/pst-merge/merge_error.hpp"
#include "kelvane/pst-reader/report/source_refusal.hpp"
#include "temp_dir.hpp"
#include "viewer_store.hpp"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// This file lies in pst-cli/tests; the source tree's root is two levels up.
fs::path source_root() { return fs::path(__FILE__).parent_path().parent_path().parent_path(); }

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every code a text names; "PST-X001 to PST-X005" names the codes between too.
std::set<std::string> codes_in(const std::string& text) {
    std::set<std::string> out;
    static const std::regex code(R"(PST-[A-Z][0-9]{3})");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), code); it != std::sregex_iterator(); ++it) {
        out.insert(it->str());
    }
    static const std::regex range(R"(PST-([A-Z])([0-9]{3}) to PST-([A-Z])([0-9]{3}))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), range); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        if (m[1] != m[3]) continue;
        for (int n = std::stoi(m[2]); n <= std::stoi(m[4]); ++n) out.insert(fmt::format("PST-{}{:03}", m[1].str(), n));
    }
    return out;
}

// The codes the sources of the components give: their error tables, note
// constants and the codes they set.
const std::set<std::string>& codes_of_component(const std::string& component) {
    static std::map<std::string, std::set<std::string>> known;
    if (const auto found = known.find(component); found != known.end()) return found->second;
    std::set<std::string>& out = known[component];
    {
        for (const char* part : {"src", "include"}) {
            const fs::path dir = source_root() / component / part;
            if (!fs::is_directory(dir)) continue;
            for (const auto& entry : fs::recursive_directory_iterator(dir)) {
                if (!entry.is_regular_file()) continue;
                const std::string text = read_text(entry.path());
                // Each "PST-" a letter and three digits "" in quotes.
                for (std::size_t at = text.find("\"PST-"); at != std::string::npos; at = text.find("\"PST-", at + 1)) {
                    const std::string code = text.substr(at + 1, 8);
                    if (text.size() > at + 9 && text[at + 9] == '"' && std::regex_match(code, std::regex("PST-[A-Z][0-9]{3}"))) {
                        out.insert(code);
                    }
                }
            }
        }
    }
    return out;
}

std::set<std::string> codes_of(const std::vector<std::string>& components) {
    std::set<std::string> out;
    for (const std::string& component : components) {
        const std::set<std::string>& own = codes_of_component(component);
        out.insert(own.begin(), own.end());
    }
    return out;
}

TEST(DocumentCodes, FindsCodesAndRanges) {
    EXPECT_EQ(codes_in("| PST-X001 to PST-X003 | ... | PST-G007 |"),
              (std::set<std::string>{"PST-X001", "PST-X002", "PST-X003", "PST-G007"}));
}

TEST(DocumentCodes, EveryCodeADocumentListsIsOneItsCommandsCanGive) {
    // What each document describes, by the components whose codes reach its
    // commands' reports: their own, the writer's and the reader's (errors and
    // inspection findings they carry) and, for .msg files, the .msg reader's.
    const std::vector<std::string> reading = {"pst-format", "pst-reader", "pst-writer"};
    const auto with_reading = [&](std::vector<std::string> own) {
        own.insert(own.end(), reading.begin(), reading.end());
        return own;
    };
    const std::vector<std::string> all = {"pst-format", "pst-reader", "pst-writer", "pst-report", "pst-split",
                                          "pst-merge",  "pst-import", "pst-export", "pst-msg",    "pst-dedup",
                                          "pst-repair", "pst-cli",    "pst-sdk"};
    const std::map<std::string, std::vector<std::string>> documents = {
        {"docs/MERGE.md", with_reading({"pst-merge"})},
        {"docs/SPLIT.md", with_reading({"pst-split"})},
        {"docs/DEDUP.md", with_reading({"pst-dedup"})},
        {"docs/REPAIR.md", with_reading({"pst-repair"})},
        {"docs/EXPORT_MAPPING.md", with_reading({"pst-export"})},
        {"docs/MSG.md", with_reading({"pst-export", "pst-msg"})},
        {"docs/IMPORT_MAPPING.md", with_reading({"pst-import", "pst-msg"})},
        {"docs/REPORTS.md", all},
        {"README.md", all},
    };
    // Every document in docs/ is one of them.
    for (const auto& entry : fs::directory_iterator(source_root() / "docs")) {
        EXPECT_TRUE(documents.contains("docs/" + entry.path().filename().string())) << entry.path();
    }
    // A merge of fewer than two inputs is refused before it runs (a usage
    // error of the parser): the merge's own refusal of it is never seen.
    const CommandSpec* merge = find_command("merge");
    ASSERT_NE(merge, nullptr);
    ASSERT_GE(merge->min, 2u);
    const std::string unreachable = MergeError::too_few_inputs().code();

    for (const auto& [document, components] : documents) {
        SCOPED_TRACE(document);
        const std::string text = read_text(source_root() / document);
        ASSERT_FALSE(text.empty());
        std::set<std::string> given = codes_of(components);
        given.erase(unreachable);
        for (const std::string& code : codes_in(text)) EXPECT_TRUE(given.contains(code)) << code << " is listed";
    }
}

// The rows of a document's "## Errors" table, by their code.
std::multimap<std::string, std::string> error_rows(const std::string& text) {
    std::multimap<std::string, std::string> rows;
    const std::size_t at = text.find("\n## Errors\n");
    if (at == std::string::npos) return rows;
    const std::size_t end = text.find("\n## ", at + 1);
    const std::string table = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    static const std::regex row(R"(\n\| (PST-[A-Z][0-9]{3})[^|]*\|([^\n]*))");
    for (auto it = std::sregex_iterator(table.begin(), table.end(), row); it != std::sregex_iterator(); ++it) {
        rows.emplace((*it)[1].str(), (*it)[2].str());
    }
    return rows;
}

void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> store(const std::string& name, const std::string& subject, const testing::NodeEdit& edit = {}) {
    PlanMessage first = testing::plan_message(subject);
    first.delivery_time = testing::filetime_of_unix(1'600'000'000);
    PlanMessage second = testing::plan_message(subject + " again");
    second.delivery_time = testing::filetime_of_unix(1'600'000'100);
    return testing::build_store(testing::viewer_plan({PlanFolder{"Inbox", "IPF.Note", {first, second}, {}}}, name), edit);
}

// Each writing command, with a file left under its output's ".partial" name,
// is refused with the code of the one row of its document's errors that says
// "already exists", and the message names that file.
TEST(DocumentCodes, AnExistingOutputIsRefusedWithTheCodeItsDocumentGives) {
    testing::TempDir temp;
    const fs::path in = temp.path() / "in";
    fs::create_directory(in);
    write_bytes(in / "a.pst", store("A", "first"));
    write_bytes(in / "b.pst", store("B", "second"));
    // A store with damage that repair recovers: a message its folder lists is gone.
    write_bytes(in / "damaged.pst", store("D", "third", [](std::vector<OutputNode>& nodes) {
                    testing::remove_node(nodes, testing::message_nids(nodes).front());
                }));
    std::ofstream(in / "m.eml") << "From: a@example.com\r\nTo: b@example.com\r\nSubject: hi\r\n"
                                   "Date: Mon, 14 Sep 2020 10:00:00 +0000\r\n\r\nbody\r\n";
    const std::string a = (in / "a.pst").string();
    struct Case {
        std::string document;
        json request;
        std::string taken;  // the output's name; its ".partial" name is taken
    };
    const std::vector<Case> cases = {
        {"docs/MERGE.md", {{"op", "merge"}, {"inputs", {a, (in / "b.pst").string()}}, {"folders", "merge"}}, "out.pst"},
        {"docs/MERGE.md", {{"op", "convert"}, {"input", a}}, "out.pst"},
        {"docs/SPLIT.md", {{"op", "split"}, {"input", a}, {"by", "year"}, {"name", "s"}}, "s-2020.pst"},
        {"docs/DEDUP.md", {{"op", "dedup"}, {"input", a}, {"mode", "exact"}}, "out.pst"},
        {"docs/REPAIR.md", {{"op", "repair"}, {"input", (in / "damaged.pst").string()}}, "out.pst"},
        {"docs/EXPORT_MAPPING.md", {{"op", "export"}, {"input", a}, {"format", "eml"}}, "out.zip"},
        {"docs/IMPORT_MAPPING.md", {{"op", "import"}, {"input", (in / "m.eml").string()}}, "out.pst"},
    };
    int n = 0;
    for (Case c : cases) {
        SCOPED_TRACE(c.document + " " + c.request["op"].get<std::string>());
        const fs::path out = temp.path() / ("out" + std::to_string(n++));
        fs::create_directory(out);
        const fs::path partial = out / (c.taken + ".partial");
        std::ofstream(partial) << "left by a killed run";
        c.request["out"] = c.request["op"] == "split" ? out.string() : (out / c.taken).string();

        const CallResult result = run_request(c.request.dump());
        ASSERT_EQ(result.status, 1) << result.text;
        const json report = json::parse(result.text);
        ASSERT_EQ(report["errors"].size(), 1u) << result.text;
        const std::string code = report["errors"][0]["code"];
        EXPECT_TRUE(report["errors"][0]["message"].get<std::string>().starts_with(partial.string() + ":") ||
                    report["errors"][0]["message"].get<std::string>().starts_with(partial.string() + " "))
            << report["errors"][0]["message"];
        EXPECT_EQ(read_text(partial), "left by a killed run");

        const auto rows = error_rows(read_text(source_root() / c.document));
        ASSERT_FALSE(rows.empty());
        std::set<std::string> saying_exists;
        for (const auto& [row_code, row] : rows) {
            if (row.find("already exists") != std::string::npos) saying_exists.insert(row_code);
        }
        EXPECT_EQ(saying_exists, std::set<std::string>{code});
    }
}

// A source that fails inspection is refused with advice that fits it:
// "repair it first" only for a file repair can read.
TEST(DocumentCodes, TheAdviceOnASourceThatFailsInspectionFitsIt) {
    testing::TempDir temp;
    // A store whose message block fails its CRC: the file opens, its
    // inspection fails, and repair can read the rest of it.
    PlanMessage m = testing::plan_message("Quarterly figures");
    StorePlan plan = testing::viewer_plan({PlanFolder{"Inbox", "IPF.Note", {m}, {}}}, "D");
    plan.crypt_method = 0;  // the subject stands in the file as it is
    std::vector<uint8_t> image = testing::build_store(plan);
    const std::u16string subject = u"Quarterly figures";
    const std::string needle(reinterpret_cast<const char*>(subject.data()), subject.size() * 2);
    const std::size_t at = std::string(image.begin(), image.end()).find(needle);
    ASSERT_NE(at, std::string::npos);
    image[at] ^= 0x01;
    const fs::path damaged = temp.path() / "damaged.pst";
    write_bytes(damaged, image);
    const fs::path mail = temp.path() / "mail.mbox";
    std::ofstream(mail) << "From a@example.com Mon Sep 14 10:00:00 2020\nFrom: a@example.com\n\nhi\n";
    const fs::path samples = fs::path(KELVANE_SAMPLES_DIR) / "pst";
    struct Case {
        fs::path source;
        std::string advice;  // what follows "fails inspection (...)"
    };
    std::vector<Case> cases = {
        {damaged, "; " + std::string(kAdviceRepairFirst)},
        {mail, "; " + std::string(kAdviceImportMail)},
    };
    if (fs::is_directory(samples)) {
        cases.push_back({samples / "test_ansi.pst", ""});
        cases.push_back({samples / "passworded.pst", ""});
    } else if (std::getenv("CI") != nullptr) {
        ADD_FAILURE() << "samples missing in CI";
    }
    for (const Case& c : cases) {
        for (const std::string op : {"export", "split", "dedup"}) {
            SCOPED_TRACE(c.source.filename().string() + " " + op);
            json request = {{"op", op}, {"input", c.source.string()}};
            if (op == "export") request.update({{"format", "eml"}, {"out", (temp.path() / "x.zip").string()}});
            if (op == "split") request.update({{"by", "year"}, {"out", (temp.path() / "parts").string()}});
            if (op == "dedup") request["mode"] = "exact";
            const CallResult result = run_request(request.dump());
            ASSERT_EQ(result.status, 1) << result.text;
            const std::string message = json::parse(result.text)["errors"][0]["message"];
            const std::size_t at = message.find("fails inspection (PST-");
            ASSERT_NE(at, std::string::npos) << message;
            EXPECT_TRUE(message.ends_with(")" + c.advice)) << message;
            // The first error shows its code once, with a colon.
            EXPECT_EQ(message.substr(at + 18 + 8, 2), ": ") << message;
            if (c.advice.empty()) {
                EXPECT_EQ(message.find("repair"), std::string::npos) << message;
            }
        }
    }
}

// A command's document shows its usage: the synopsis line "kelvane NAME ..."
// of the first document its help names holds every option with its
// placeholder (optional ones in brackets) and the positional value name; the
// kinds of file a document's title names ("from A to B") are named in the
// command's summary too.
TEST(DocumentCodes, EachCommandsDocumentShowsItsUsage) {
    static const std::regex named(R"(docs/[A-Za-z0-9_.-]+\.md)");
    int held = 0;
    for (const CommandSpec& command : command_table()) {
        const std::string summary(command.summary);
        std::smatch first;
        if (!std::regex_search(summary, first, named)) continue;
        SCOPED_TRACE(std::string(command.name) + " " + first.str());
        const std::string text = read_text(source_root() / first.str());
        const std::string prefix = "\n    kelvane " + std::string(command.name) + " ";
        const std::size_t at = text.find(prefix);
        ASSERT_NE(at, std::string::npos) << "no synopsis";
        const std::string synopsis = text.substr(at + 1, text.find('\n', at + 1) - at - 1) + " ";
        for (const OptionSpec& option : command.options) {
            std::string usage = "--" + std::string(option.name);
            if (option.takes_value()) usage += " " + std::string(*option.placeholder);
            const std::string expected = option.required ? " " + usage + " " : " [" + usage + "] ";
            EXPECT_NE(synopsis.find(expected), std::string::npos) << expected << " in " << synopsis;
        }
        EXPECT_NE(synopsis.find(" " + std::string(command.positional)), std::string::npos) << synopsis;

        static const std::regex title(R"(^# [^:\n]*: from ([^\n]*))");
        std::smatch t;
        if (std::regex_search(text, t, title)) {
            static const std::regex kind(R"(\b(EML|MBOX|MSG|PST|OST|ZIP)\b)");
            const std::string words = t[1].str();
            std::string lowered_summary;
            for (char ch : summary) lowered_summary += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            for (auto it = std::sregex_iterator(words.begin(), words.end(), kind); it != std::sregex_iterator(); ++it) {
                std::string word = it->str();
                for (char& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                EXPECT_NE(lowered_summary.find(word), std::string::npos) << it->str() << " is not in the summary";
            }
        }
        ++held;
    }
    EXPECT_GE(held, 7);
}

}  // namespace
}  // namespace kelvane
