// The compact JSON of the overview, the pages and the search, checked
// against Python's json module: the same document rendered again with
// separators (",", ":") and ensure_ascii off gives the same bytes, and the
// search result and its hits list their keys in byte order. Names and texts
// hold every kind of character that needs care.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kelvane.h"
#include "report_fixtures.hpp"
#include "sdk_support.hpp"

namespace kelvane {
namespace {

// Builds a store whose names and texts are hard to escape, opens it, and saves the raw JSON of
// each answer to a scratch file while checking key lists in C++. Pages are requested by walking
// the folder tree in the overview answer, so the handle must stay open until the searches are
// done. This script then runs once over the saved files and renders each again. It prints ok at
// the end even after a difference, so the caller has to compare the whole output.
const char* kCheck = R"(
import collections, json, sys
for path in sys.argv[1:]:
    text = open(path, 'rb').read().decode('utf-8')
    value = json.loads(text, object_pairs_hook=collections.OrderedDict)
    if json.dumps(value, separators=(',', ':'), ensure_ascii=False) != text:
        print('differs: ' + path)
    if path.endswith('.sorted') and json.dumps(value, separators=(',', ':'), ensure_ascii=False, sort_keys=True) != text:
        print('keys not in order: ' + path)
print('ok')
)";

// Relies on ordered_json keeping the keys as they stood in the text; plain nlohmann::json would
// sort them, and a wrong order would go unseen.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(JsonBytes, MatchPythonsRendering) {
    KV_REQUIRE_PYTHON();
    // With ensure_ascii off, Python escapes the quote, the backslash and the controls below 0x20,
    // with short forms for tab, newline, return, backspace and form feed. The slash, 0x7F, U+2028
    // and the other multi-byte characters stay as they are.
    const std::string hard = "q\"b\\s/\x01\x1F\x7F\t\n\r\b\f \xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80\xE2\x80\xA8";
    auto message = [&](std::string subject, int64_t t) {
        PlanMessage m = testing::plan_message(std::move(subject), "Se\"nder " + hard, true);
        m.delivery_time = testing::filetime_of_unix(t);
        return m;
    };
    PlanFolder top{"Top " + hard, "IPF.Note", {message("one " + hard, -5), message("two", 1'700'000'000)}, {}};
    top.children.push_back(PlanFolder{"\xC3\x84 child", "IPF.Note", {message("three " + hard, 0)}, {}});
    top.children.push_back(PlanFolder{"B " + hard, "IPF.Note", {message("four", 7)}, {}});
    // "Top" is the top folder (the IPM subtree), with messages of its own.
    const StorePlan plan = testing::viewer_plan({top}, "Store " + hard);
    testing::TempFile file(testing::build_store(plan, [&](std::vector<OutputNode>& nodes) {
        testing::make_ipm_subtree(nodes, plan.record_key, testing::kFirstTopFolderNid);
    }));

    uint64_t h = 0;
    const testing::Answer overview = testing::open(file.str(), &h);
    ASSERT_EQ(overview.status, 0);
    const auto o = nlohmann::ordered_json::parse(*overview.json);
    EXPECT_EQ(keys_of(o),
              (std::vector<std::string>{"store_name", "size_bytes", "wastebasket", "folders", "top_folder"}));
    EXPECT_EQ(o["store_name"], "Store " + hard);
    EXPECT_EQ(keys_of(o["top_folder"]), (std::vector<std::string>{"nid", "name", "count", "unread", "search"}));
    EXPECT_EQ(o["top_folder"]["name"], "Top " + hard);
    // The two messages listed in top itself; those of its child folders are not added in.
    EXPECT_EQ(o["top_folder"]["count"], 2);

    testing::ScratchDir dir;
    std::vector<std::string> files;
    const auto keep = [&](const std::string& name, const std::string& text) {
        testing::put_text(dir / name, text);
        files.push_back((dir / name).string());
    };
    keep("overview", *overview.json);
    // Holds pointers into o, so o must not be changed until the walk ends.
    std::vector<const nlohmann::ordered_json*> stack{&o["top_folder"]};
    for (const auto& f : o["folders"]) stack.push_back(&f);
    while (!stack.empty()) {
        const auto* f = stack.back();
        stack.pop_back();
        // Compared by address: the top folder's object has no folders key, so it gets neither this
        // key check nor the descent.
        if (f != &o["top_folder"]) {
            EXPECT_EQ(keys_of(*f), (std::vector<std::string>{"nid", "name", "count", "unread", "search", "folders"}));
            for (const auto& c : (*f)["folders"]) stack.push_back(&c);
        }
        const std::string nid = std::to_string((*f)["nid"].get<uint32_t>());
        const testing::Answer page = testing::call(h, ("{\"op\":\"page\",\"folder\":" + nid + "}").c_str());
        ASSERT_EQ(page.status, 0);
        const auto p = nlohmann::ordered_json::parse(*page.json);
        EXPECT_EQ(keys_of(p), (std::vector<std::string>{"folder", "total", "matched", "offset", "items"}));
        for (const auto& row : p["items"])
            EXPECT_EQ(keys_of(row), (std::vector<std::string>{"nid", "subject", "from", "date", "size", "read",
                                                              "attachments", "damaged"}));
        keep("page-" + nid, *page.json);
    }
    // The second query is written as JSON escapes for U+00E9 and U+65E5, which stand side by side
    // in the hard text, so hits are expected.
    for (const char* request : {"{\"op\":\"search\"}", "{\"op\":\"search\",\"query\":\"\\u00e9\\u65e5\"}"}) {
        const testing::Answer search = testing::call(h, request);
        ASSERT_EQ(search.status, 0);
        const auto s = nlohmann::ordered_json::parse(*search.json);
        ASSERT_FALSE(s["items"].empty());
        EXPECT_EQ(keys_of(s["items"][0]), (std::vector<std::string>{"attachments", "damaged", "date", "folder",
                                                                   "folder_name", "from", "nid", "read", "size",
                                                                   "subject"}));
        // Each keep adds to files, so the two names differ: with four files kept before, they are
        // search-4.sorted and search-5.sorted. The suffix makes the script compare with sorted
        // keys too, nested objects included.
        keep("search-" + std::to_string(files.size()) + ".sorted", *search.json);
    }
    testing::put_text(dir / "check.py", kCheck);
    std::string command = "/usr/bin/python3 '" + (dir / "check.py").string() + "'";
    for (const std::string& f : files) command += " '" + f + "'";
    // Merging stderr puts a Python traceback into the compared text, so a decoding or parsing
    // error is shown with the failure.
    EXPECT_EQ(testing::command_output(command + " 2>&1"), "ok\n");
    kv_close(h);
}

}  // namespace
}  // namespace kelvane
