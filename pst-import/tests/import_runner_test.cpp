// The command runner's import branch through kv_run's request worker: the
// import time given as Unix seconds and refused with its usage texts, the
// store name given or taken from the output's file name, the dry run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "import_fixtures.hpp"
#include "kelvane/pst-cli/run_request.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

using namespace kelvane::testing;
using nlohmann::json;
namespace fs = std::filesystem;

TEST(ImportRunner, OptionsBecomeTheImportOptions) {
    TempDir dir;
    write_file(dir.path() / "m.eml", "From: a@example.com\nSubject: s\nDate: Wed, 01 Jan 2020 12:00:00 +0000\n\nb\n");
    const std::string input = (dir.path() / "m.eml").string();
    struct Case {
        const char* what;
        json options;
        std::string out;           // file name in the test directory
        int status;
        std::string usage_error;   // part of the reply's message, for status 2
        uint64_t import_time = 0;  // FILETIME in the configuration
        std::string store_name = {};
    };
    constexpr uint64_t k1970 = 116444736000000000;
    const std::vector<Case> cases = {
        {"not a number", {{"import_time", "12x"}}, "a.pst", 2, "import: --import-time 12x: expected Unix seconds", 0, ""},
        {"empty", {{"import_time", ""}}, "a.pst", 2, "--import-time : expected Unix seconds", 0, ""},
        {"beyond 64 bits", {{"import_time", "99999999999999999"}}, "a.pst", 2, "import: --import-time out of range", 0, ""},
        {"before 1601", {{"import_time", "-11644473601"}}, "a.pst", 2, "--import-time out of range", 0, ""},
        {"1601", {{"import_time", "-11644473600"}}, "a.pst", 0, "", 0, "a"},
        {"a plus sign", {{"import_time", "+5"}}, "archive.pst", 0, "", k1970 + 50000000, "archive"},
        {"a number", {{"import_time", 1700000000}}, "a.b.pst", 0, "", k1970 + uint64_t{1700000000} * 10000000, "a.b"},
        {"a name", {{"import_time", 0}, {"name", "Given name"}}, "x.pst", 0, "", k1970, "Given name"},
        {"a name whose only dot is the first", {{"import_time", 0}}, ".pst", 0, "", k1970, ".pst"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool dry_run : {true, false}) {
            const fs::path out = dir.path() / c.out;
            fs::remove(out);
            json request = {{"op", "import"}, {"inputs", {input}}, {"out", out.string()}, {"dry_run", dry_run}};
            request.update(c.options);
            const CallResult result = run_request(request.dump());
            const json reply = json::parse(result.text);
            EXPECT_EQ(result.status, c.status) << result.text;
            if (c.status == 2) {
                EXPECT_NE(reply.dump().find(c.usage_error), std::string::npos) << result.text;
                EXPECT_FALSE(fs::exists(out));
                continue;
            }
            EXPECT_EQ(reply["configuration"]["import_time"], c.import_time);
            EXPECT_EQ(reply["configuration"]["store_name"], c.store_name);
            EXPECT_EQ(reply["configuration"].contains("dry_run"), dry_run);
            EXPECT_EQ(reply["counts"]["output_items"], 1);
            EXPECT_EQ(fs::exists(out), !dry_run);
            EXPECT_EQ(reply["outputs"].size(), dry_run ? 0u : 1u);
            if (!dry_run) {
                EXPECT_EQ(reply["outputs"][0]["store_name"], c.store_name);
            }
        }
    }
}

// An import that imported nothing because its inputs were skipped fails
// with exit code 1 and leaves nothing at the output, dry or not.
TEST(ImportRunner, NothingImportedIsAFailure) {
    TempDir dir;
    const fs::path out = dir.path() / "z.pst";
    for (const bool dry_run : {true, false}) {
        const json request = {{"op", "import"}, {"inputs", {(dir.path() / "nosuch.mbox").string()}},
                              {"out", out.string()}, {"dry_run", dry_run}};
        const CallResult result = run_request(request.dump());
        EXPECT_EQ(result.status, 1) << result.text;
        const json reply = json::parse(result.text);
        EXPECT_EQ(reply["status"], "failed");
        ASSERT_EQ(reply["errors"].size(), 1u) << result.text;
        EXPECT_EQ(reply["errors"][0]["code"], "PST-E007");
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(fs::exists(out.string() + ".partial"));
    }
}

}  // namespace
}  // namespace kelvane
