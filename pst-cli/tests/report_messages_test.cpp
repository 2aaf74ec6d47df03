// What the reports of the writing operations say: a warning of a source's
// inspection (a damaged allocation map) reaches the report of merge, convert
// and split as a warning, so the run passes with warnings (exit code 3); an
// error that displays with its code ("PST-X007: ...") shows that code once,
// in its code member, and the rest as its message.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvane/pst-cli/run_request.hpp"
#include "temp_dir.hpp"
#include "viewer_store.hpp"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> store(const std::string& name, const std::string& subject) {
    PlanMessage m = testing::plan_message(subject);
    m.delivery_time = testing::filetime_of_unix(1'600'000'000);
    return testing::build_store(testing::viewer_plan({PlanFolder{"Inbox", "IPF.Note", {m}, {}}}, name));
}

json run(const json& request, int expected_status) {
    const CallResult result = run_request(request.dump());
    EXPECT_EQ(result.status, expected_status) << result.text;
    return json::parse(result.text);
}

TEST(ReportMessages, SourceInspectionWarningsReachTheReport) {
    testing::TempDir temp;
    std::vector<uint8_t> damaged = store("A", "first");
    damaged.at(0x4400 + 100) ^= 0xFF;  // a byte of the first allocation map: its page CRC no longer matches
    write_bytes(temp.path() / "a.pst", damaged);
    write_bytes(temp.path() / "b.pst", store("B", "second"));
    const std::string a = (temp.path() / "a.pst").string();
    const std::string b = (temp.path() / "b.pst").string();
    struct Case {
        const char* name;
        json request;
        std::string prefix;  // the warning's message begins with it
    };
    const Case cases[] = {
        {"merge, the damaged store as the base",
         {{"op", "merge"}, {"inputs", {a, b}}, {"out", (temp.path() / "m1.pst").string()}, {"folders", "merge"}},
         "input " + a + ": "},
        {"merge, the damaged store second",
         {{"op", "merge"}, {"inputs", {b, a}}, {"out", (temp.path() / "m2.pst").string()}, {"folders", "separate"}},
         "input " + a + ": "},
        {"convert", {{"op", "convert"}, {"input", a}, {"out", (temp.path() / "c.pst").string()}}, "input " + a + ": "},
        {"split", {{"op", "split"}, {"input", a}, {"out", (temp.path() / "parts").string()}, {"by", "year"}},
         "source " + a + ": "},
        {"split, a dry run",
         {{"op", "split"}, {"input", a}, {"out", (temp.path() / "dry").string()}, {"by", "year"}, {"dry_run", true}},
         "source " + a + ": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json report = run(c.request, 3);
        EXPECT_EQ(report["status"], "passed_with_warnings");
        EXPECT_EQ(report["errors"], json::array());
        std::vector<std::string> messages;
        for (const json& warning : report["warnings"]) {
            if (warning["code"] == "PST-W003") messages.push_back(warning["message"]);
        }
        ASSERT_EQ(messages.size(), 1u) << report.dump(2);
        EXPECT_TRUE(messages[0].starts_with(c.prefix)) << messages[0];
        EXPECT_EQ(messages[0].find("PST-W003"), std::string::npos) << messages[0];
    }
}

TEST(ReportMessages, AnErrorShowsItsCodeOnce) {
    testing::TempDir temp;
    write_bytes(temp.path() / "a.pst", store("A", "first"));
    write_bytes(temp.path() / "b.pst", store("B", "second"));
    std::ofstream(temp.path() / "m.eml") << "From: a@example.com\r\nSubject: hi\r\n\r\nbody\r\n";
    std::ofstream(temp.path() / "plain") << "a file, not a directory";
    const std::string a = (temp.path() / "a.pst").string();
    const std::string b = (temp.path() / "b.pst").string();
    // The output's directory cannot be made: a file stands in its path.
    const std::string out = (temp.path() / "plain" / "sub" / "out.pst").string();
    const std::string expected = out + ": Not a directory (os error 20)";
    struct Case {
        const char* name;
        json request;
    };
    const Case cases[] = {
        {"merge", {{"op", "merge"}, {"inputs", {a, b}}, {"out", out}, {"folders", "merge"}}},
        {"convert", {{"op", "convert"}, {"input", a}, {"out", out}}},
        {"import", {{"op", "import"}, {"input", (temp.path() / "m.eml").string()}, {"out", out}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json report = run(c.request, 1);
        ASSERT_EQ(report["errors"].size(), 1u) << report.dump(2);
        EXPECT_EQ(report["errors"][0]["code"], "PST-X007");
        EXPECT_EQ(report["errors"][0]["message"], expected);
    }
}

}  // namespace
}  // namespace kelvane
