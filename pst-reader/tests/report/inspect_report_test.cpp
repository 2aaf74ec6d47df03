// The inspect report's two renderings, on reports built by hand.
#include "kelvane/pst-reader/report/inspect_report.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "report_fixtures.hpp"

namespace kelvane {
namespace {

// Builds inspection reports by hand and pins how they are rendered as JSON and as terminal text,
// then how a failed inspection is summed up in one short string. Two fixtures feed the rendering
// tests: a minimal report in which nothing could be read, and a full one packed with awkward names
// and more errors than are listed. Each call returns a fresh report, so a test can trim or rename
// parts of its copy without touching the others. The expected strings are written against the
// fixture values, so changing a fixture means changing them too.
InspectReport unreadable_report() {
    // The status is left at its default, which the renderings below show as failed.
    InspectReport r;
    r.errors = {Finding{"PST-I001", "PST-I001: cannot read input: No such file or directory (os error 2)"}};
    r.errors_total = 1;
    return r;
}

InspectReport full_report() {
    InspectReport r;
    r.status = InspectStatus::failed;
    // The path carries a newline and U+202E, a character that reverses text direction, to show
    // what each rendering does with them.
    r.input = InspectInput{"dir/a\nb\xe2\x80\xae.pst", 271360, std::string(64, 'f')};
    r.format = FormatInfo{"unicode", 23, 19, "permute", 512};
    InspectFolder sub_sub{"0x8062", "Deep \x1b[2J", 1, 0, {}};
    InspectFolder sub{"0x8042", "Sub", 0, 0, {sub_sub}};
    // The totals agree with the tree: Inbox 119, Deep 1 and the top folder 1 make 121 items, while
    // the 4 folders are Inbox, Sub, Deep and the unnamed one, without the top folder.
    r.store = InspectStore{"Archive \"2024\"\n\xe2\x80\xae", 4, 121,
                           {InspectFolder{"0x8042", "Inbox", 119, 3, {sub}}, InspectFolder{"0x802D", "", 0, 0, {}}},
                           InspectFolder{"0x8022", "Top\tof \xe2\x80\xae", 1, 1, {}}};
    // Allocation maps keep their default, so this one report covers both a check that ran and one
    // that did not.
    r.integrity.blocks = IntegrityCheck{true, 12, 12, 2};
    r.integrity.nodes = IntegrityCheck{true, 40, 40, 0};
    r.warnings = {Finding{"PST-W001", "PST-W001: 512 bytes after the declared end of file"},
                  Finding{"PST-W002", "PST-W002: node 0x802D: name \"a\tb\""}};
    // Block numbers run in steps of four from 0x4 to 0x190.
    for (int i = 0; i < 100; ++i) {
        r.errors.push_back(Finding{"PST-N013", fmt::format("PST-N013: block 0x{:X} CRC mismatch", 4 * i + 4)});
    }
    // More than the 100 errors listed, so the text must account for the 150 left out.
    r.errors_total = 250;
    return r;
}

TEST(InspectReport, JsonMatchesPythonRendering) {
    KV_REQUIRE_PYTHON();
    for (const InspectReport& r : {unreadable_report(), full_report()}) {
        EXPECT_EQ(testing::check_pretty_json(write_inspect_json(r), true), "ok\n");
    }
}

TEST(InspectReport, UnreadableJsonBytes) {
    // Absent sections stay as keys with null, and a check that never ran still writes its zero
    // counts, so the set of top-level keys does not depend on how far the inspection got.
    EXPECT_EQ(write_inspect_json(unreadable_report()),
              "{\n"
              "  \"schema_version\": 1,\n"
              "  \"engine_version\": \"0.1.0\",\n"
              "  \"operation\": \"inspect\",\n"
              "  \"status\": \"failed\",\n"
              "  \"input\": null,\n"
              "  \"format\": null,\n"
              "  \"store\": null,\n"
              "  \"integrity\": {\n"
              "    \"blocks\": {\n"
              "      \"ran\": false,\n"
              "      \"total\": 0,\n"
              "      \"checked\": 0,\n"
              "      \"failed\": 0\n"
              "    },\n"
              "    \"nodes\": {\n"
              "      \"ran\": false,\n"
              "      \"total\": 0,\n"
              "      \"checked\": 0,\n"
              "      \"failed\": 0\n"
              "    },\n"
              "    \"allocation_maps\": {\n"
              "      \"ran\": false,\n"
              "      \"total\": 0,\n"
              "      \"checked\": 0,\n"
              "      \"failed\": 0\n"
              "    }\n"
              "  },\n"
              "  \"warnings\": [],\n"
              "  \"errors\": [\n"
              "    {\n"
              "      \"code\": \"PST-I001\",\n"
              "      \"message\": \"PST-I001: cannot read input: No such file or directory (os error 2)\"\n"
              "    }\n"
              "  ],\n"
              "  \"errors_total\": 1\n"
              "}\n");
}

TEST(InspectReport, Text) {
    // Unlike the JSON, the text drops the lines of absent sections altogether.
    EXPECT_EQ(write_inspect_text(unreadable_report()),
              "Inspection: FAILED\n"
              "Blocks    : NOT RUN\n"
              "Nodes     : NOT RUN\n"
              "Alloc maps: NOT RUN\n"
              "Error:      PST-I001: cannot read input: No such file or directory (os error 2)\n");

    const std::string text = write_inspect_text(full_report());
    std::string expected =
        "Inspection: FAILED\n"
        // Texts from the file or the caller reach the terminal escaped.
        "File:       dir/a\\u{a}b\\u{202e}.pst\n"
        "            271360 bytes, sha256 ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff\n"
        "Format:     unicode PST (version 23), permute encoding\n"
        "Blocks    : 10/12 verified, 2 failed\n"
        "Nodes     : 40/40 verified, 0 failed\n"
        "Alloc maps: NOT RUN\n"
        "Store:      \"Archive \\\"2024\\\"\\n\\u{202e}\": 4 folders, 121 items\n"
        "Top folder: Top\\u{9}of \\u{202e} (1 items)\n"
        "            - Inbox (119 items)\n"
        "              - Sub (0 items)\n"
        "                - Deep \\u{1b}[2J (1 items)\n"
        "            -  (0 items)\n"
        "Warning:    PST-W001: 512 bytes after the declared end of file\n"
        "Warning:    PST-W002: node 0x802D: name \"a\\u{9}b\"\n";
    for (int i = 0; i < 100; ++i) expected += fmt::format("Error:      PST-N013: block 0x{:X} CRC mismatch\n", 4 * i + 4);
    expected += "            ... 150 more errors\n";
    EXPECT_EQ(text, expected);

    InspectReport empty_name = full_report();
    // An empty name is not an absent store: the line must still appear, with empty quotes.
    empty_name.store->name = "";
    // One error listed out of a total of 2 leaves 1, and the wording stays plural.
    empty_name.errors.resize(1);
    empty_name.errors_total = 2;
    const std::string t2 = write_inspect_text(empty_name);
    EXPECT_NE(t2.find("Store:      \"\": 4 folders, 121 items\n"), std::string::npos);
    EXPECT_TRUE(t2.ends_with("            ... 1 more errors\n"));
}

// The store object: its keys as before, the top folder last.
TEST(InspectReport, StoreJsonBytes) {
    InspectReport r = full_report();
    // Dropping the unnamed folder and Inbox's subfolders shortens the expected text. The counts
    // still read 4 and 121 because the writer prints the stored totals and does not recount the
    // tree.
    r.store->folders.pop_back();
    r.store->folders[0].folders.clear();
    const std::string json = write_inspect_json(r);
    // JSON escapes the quotes, newline and tab but leaves U+202E as raw UTF-8, where the text
    // rendering escapes it. The top folder has no folders key.
    const std::string store =
        "  \"store\": {\n"
        "    \"name\": \"Archive \\\"2024\\\"\\n\xe2\x80\xae\",\n"
        "    \"folder_count\": 4,\n"
        "    \"item_count\": 121,\n"
        "    \"folders\": [\n"
        "      {\n"
        "        \"nid\": \"0x8042\",\n"
        "        \"name\": \"Inbox\",\n"
        "        \"items\": 119,\n"
        "        \"unread\": 3,\n"
        "        \"folders\": []\n"
        "      }\n"
        "    ],\n"
        "    \"top_folder\": {\n"
        "      \"nid\": \"0x8022\",\n"
        "      \"name\": \"Top\\tof \xe2\x80\xae\",\n"
        "      \"items\": 1,\n"
        "      \"unread\": 1\n"
        "    }\n"
        "  },\n";
    EXPECT_NE(json.find(store), std::string::npos) << json;
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// What an operation names when an inspection falls short of "passed".
TEST(InspectReport, FailureText) {
    const Finding error{"PST-N005", "PST-N005: block 0x24 fails its CRC"};
    const Finding warning{"PST-W003", "PST-W003: header marks allocation maps invalid; not checked"};
    struct Case {
        const char* name;
        std::vector<Finding> errors;
        std::vector<Finding> warnings;
        uint64_t failed_maps;
        std::optional<std::string> expected;
    };
    // The cases fix the precedence: errors come before warnings, and warnings before failed
    // counts. An error gives only its code, a warning its whole message. In the second case the
    // list order decides, even though an error-style finding follows.
    const Case cases[] = {
        {"an error names its code", {error}, {warning}, 1, "PST-N005"},
        {"warnings only name the first warning", {}, {warning, error}, 0,
         "PST-W003: header marks allocation maps invalid; not checked"},
        {"failures counted but not listed name their check", {}, {}, 2, "allocation maps"},
        {"nothing found", {}, {}, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        // The status stays at its default in every case, so the differing results come from the
        // findings and counts alone.
        InspectReport r;
        r.errors = c.errors;
        r.warnings = c.warnings;
        r.integrity.allocation_maps = IntegrityCheck{true, 4, 4, c.failed_maps};
        EXPECT_EQ(inspection_failure_text(r), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace kelvane
