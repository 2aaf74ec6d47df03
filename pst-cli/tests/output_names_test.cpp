// Every writing operation refuses an output name at which anything stands, a
// dangling link included, before it writes anything: the report names the
// name that is taken (the final name, or the ".partial" name a killed run
// left behind), the link stays as it was and leads nowhere, and nothing else
// appears in the output directory.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "kelvane/pst-cli/run_request.hpp"
#include "temp_dir.hpp"
#include "viewer_store.hpp"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The stream is a temporary, so it is closed and its bytes are written out by the end of the
// statement, before any operation opens the file.
void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Builds a store with one message in its Inbox. The callers pass different names and subjects, so
// the two inputs of the merge are not copies of each other.
std::vector<uint8_t> store(const std::string& name, const std::string& subject) {
    PlanMessage m = testing::plan_message(subject);
    // The split cases depend on this year: splitting by year names the part s-2020.pst, the very
    // name they occupy beforehand.
    m.delivery_time = testing::filetime_of_unix(1'600'000'000);  // 2020
    return testing::build_store(testing::viewer_plan({PlanFolder{"Inbox", "IPF.Note", {m}, {}}}, name));
}

// Lists the entries themselves without following links, so a dangling link is reported like any
// other name.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

TEST(OutputNames, ALinkOrAPartialFileAtAnyOutputNameIsRefusedUpFront) {
    testing::TempDir temp;
    // The inputs lie beside the output directories, not in them, so that a listing of an output
    // directory shows just what the case put there and what the operation added.
    const fs::path in = temp.path() / "in";
    fs::create_directory(in);
    write_bytes(in / "a.pst", store("A", "first"));
    write_bytes(in / "b.pst", store("B", "second"));
    std::ofstream(in / "m.eml") << "From: a@example.com\r\nTo: b@example.com\r\nSubject: hi\r\n"
                                   "Date: Mon, 14 Sep 2020 10:00:00 +0000\r\n\r\nbody\r\n";
    const std::string a = (in / "a.pst").string();
    const std::string b = (in / "b.pst").string();
    const std::string eml = (in / "m.eml").string();

    // A dangling link is the harder case: a check that follows links, such as fs::exists, reports
    // that nothing is there.
    enum class Entry : uint8_t { dangling_link, file };
    struct Case {
        const char* name;
        const char* op;
        std::string taken;  // the name that stands in the output directory
        Entry entry;
        std::string code;
        std::string tail;  // the message after the taken path
    };
    // Convert refuses with the same code and wording as merge, so its cases use this tail too. The
    // full message is the taken path followed by the tail.
    const std::string merge_tail = ": already exists; nothing was written";
    const std::string split_tail = ": already exists; nothing was written (remove it or choose another --out/--name)";
    const std::string import_tail = " already exists; nothing was written";
    // Each row occupies exactly one name. A row with a new operation also needs its own branch in
    // the request code below, where the last else serves import.
    const Case cases[] = {
        {"merge, a dangling link at the store", "merge", "out.pst", Entry::dangling_link, "PST-G007", merge_tail},
        {"merge, a left partial file", "merge", "out.pst.partial", Entry::file, "PST-G007", merge_tail},
        {"merge, a dangling link at the partial name", "merge", "out.pst.partial", Entry::dangling_link, "PST-G007",
         merge_tail},
        {"convert, a dangling link at the store", "convert", "out.pst", Entry::dangling_link, "PST-G007", merge_tail},
        {"convert, a left partial file", "convert", "out.pst.partial", Entry::file, "PST-G007", merge_tail},
        {"split, a dangling link at the manifest", "split", "s.split.json", Entry::dangling_link, "PST-S006", split_tail},
        {"split, a dangling link at a part", "split", "s-2020.pst", Entry::dangling_link, "PST-S006", split_tail},
        {"split, a left partial part", "split", "s-2020.pst.partial", Entry::file, "PST-S006", split_tail},
        {"import, a dangling link at the store", "import", "out.pst", Entry::dangling_link, "PST-X006", import_tail},
        {"import, a left partial file", "import", "out.pst.partial", Entry::file, "PST-X006", import_tail},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case keeps what one case leaves behind from being the reason
        // another is refused.
        const fs::path out = temp.path() / ("out" + std::to_string(n++));
        fs::create_directory(out);
        // The counter has already moved on, so out0 goes with nowhere1. The numbers differ but
        // each target is still unique, and the test itself never creates one.
        const fs::path nowhere = temp.path() / ("nowhere" + std::to_string(n));
        const fs::path at = out / c.taken;
        if (c.entry == Entry::dangling_link) {
            fs::create_symlink(nowhere, at);
        } else {
            std::ofstream(at) << "left by a killed run";
        }
        const std::string op = c.op;
        json request = {{"op", op}};
        if (op == "merge") {
            request["inputs"] = {a, b};
            request["out"] = (out / "out.pst").string();
            request["folders"] = "merge";
        } else if (op == "convert") {
            request["input"] = a;
            request["out"] = (out / "out.pst").string();
        } else if (op == "split") {
            request["input"] = a;
            request["out"] = out.string();
            request["by"] = "year";
            // The prefix of the split's file names: with it the manifest is s.split.json and the
            // part for 2020 is s-2020.pst.
            request["name"] = "s";
        } else {
            request["input"] = eml;
            request["out"] = (out / "out.pst").string();
        }
        const CallResult result = run_request(request.dump());
        // Stops here with the report's text if the operation succeeded or ended with another
        // status, since the checks below expect an error report.
        ASSERT_EQ(result.status, 1) << result.text;
        const json report = json::parse(result.text);
        // Exactly one error is expected, and the check must stop the test because the next lines
        // read element 0.
        ASSERT_EQ(report["errors"].size(), 1u) << result.text;
        EXPECT_EQ(report["errors"][0]["code"], c.code);
        // The path is that of the occupied entry, not of the requested output. With
        // out.pst.partial in the way, the message names that file although the request said
        // out.pst.
        EXPECT_EQ(report["errors"][0]["message"], at.string() + c.tail);
        // Comparing the whole listing catches a finished output, a new partial file and a removed
        // entry alike.
        EXPECT_EQ(names_in(out), std::set<std::string>{c.taken});
        if (c.entry == Entry::dangling_link) {
            // The entry must still be a link, not a regular file put in its place.
            EXPECT_TRUE(fs::is_symlink(at));
            // Opening the link for writing would create its target, so a missing target shows that
            // nothing was written through it. Using symlink_status means that even a dangling link
            // at that path would count as present.
            EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
        }
    }
}

}  // namespace
}  // namespace kelvane
