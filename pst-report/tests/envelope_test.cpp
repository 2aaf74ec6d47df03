/*
 * Pins the status rule, the names and exit codes of the statuses, and the JSON form of the
 * envelope. The status cases run from a table of checks, warnings and errors. The JSON tests
 * compare exact bytes or search the rendered text for fragments, and one hands the full text to a
 * Python check. sample_summary supplies the readable and unreadable sources that the JSON tests
 * put in as inputs and outputs.
 */
#include "kelvane/pst-report/envelope.hpp"

#include <gtest/gtest.h>

#include "report_fixtures.hpp"

namespace kelvane {
namespace {

// The flags read in the order required, ran, passed, so {true, false, true} is a required check
// that did not run although its passed flag is set.
Check check(bool required, bool ran, bool passed) { return Check{"c", required, ran, passed, std::nullopt}; }
ReportMessage msg(const char* code) { return make_report_message(code, "m"); }

TEST(Envelope, StatusRule) {
    struct Case {
        const char* name;
        std::vector<Check> checks;
        size_t warnings;
        size_t errors;
        ReportStatus expected;
    };
    // The two numbers in a row are warnings, then errors. Rows with several conditions pin which
    // one wins. In "failed check beats warnings and a missing check" the missing check stands
    // first, so a rule that returned at the first finding in list order would give incomplete and
    // fail the row.
    const Case cases[] = {
        {"nothing at all", {}, 0, 0, ReportStatus::passed},
        {"only passing checks", {check(true, true, true), check(true, true, true)}, 0, 0, ReportStatus::passed},
        {"an error beats passing checks", {check(true, true, true)}, 0, 1, ReportStatus::failed},
        {"an error beats a missing check", {check(true, false, false)}, 1, 1, ReportStatus::failed},
        {"failed check beats warnings and a missing check",
         {check(true, false, false), check(true, true, false)}, 2, 0, ReportStatus::failed},
        {"a failed optional check still fails", {check(false, true, false)}, 0, 0, ReportStatus::failed},
        {"missing required check beats warnings", {check(true, true, true), check(true, false, true)}, 3, 0,
         ReportStatus::incomplete},
        {"not run and not required, passed false, has no effect", {check(false, false, false)}, 0, 0,
         ReportStatus::passed},
        {"warnings alone", {}, 1, 0, ReportStatus::passed_with_warnings},
        {"warnings with passing checks", {check(true, true, true)}, 2, 0, ReportStatus::passed_with_warnings},
    };
    for (const Case& c : cases) {
        Envelope e = new_envelope("merge");
        e.status = ReportStatus::failed;  // replaced whatever it held
        e.checks = c.checks;
        for (size_t i = 0; i < c.warnings; ++i) e.warnings.push_back(msg("PST-W301"));
        for (size_t i = 0; i < c.errors; ++i) e.errors.push_back(msg("PST-G001"));
        const Envelope settled = settle_report_status(e);
        EXPECT_EQ(settled.status, c.expected) << c.name;
        // Settling may change the status but must carry the checks through.
        EXPECT_EQ(settled.checks.size(), c.checks.size()) << c.name;
    }
    // Both columns are part of what callers of the program see, so a changed name or exit code has
    // to show up here.
    const std::pair<ReportStatus, std::pair<const char*, int>> names[] = {
        {ReportStatus::passed, {"passed", 0}},
        {ReportStatus::passed_with_warnings, {"passed_with_warnings", 3}},
        {ReportStatus::failed, {"failed", 1}},
        {ReportStatus::incomplete, {"incomplete", 4}},
    };
    for (const auto& [status, want] : names) {
        EXPECT_EQ(report_status_name(status), want.first);
        EXPECT_EQ(report_status_exit_code(status), want.second);
    }
    const Check passed = new_passed_check("inputs unchanged", "3 files");
    const Check failed = new_failed_check("output inspected");
    EXPECT_TRUE(passed.required && passed.ran && passed.passed);
    EXPECT_EQ(passed.detail, "3 files");
    EXPECT_TRUE(failed.required && failed.ran && !failed.passed);
    EXPECT_FALSE(failed.detail.has_value());
}

TEST(Envelope, EmptyEnvelopeBytes) {
    // An envelope with nothing in it settles to passed, as there is no error, failed check,
    // missing check or warning.
    const Envelope e = settle_report_status(new_envelope("split"));
    // Compares the whole text, so key order, indentation and the lack of a final newline are all
    // fixed. Counts that were not set appear as null rather than 0, and an empty configuration is
    // {} while unset details are null.
    EXPECT_EQ(write_report_json(e),
              "{\n"
              "  \"schema_version\": 2,\n"
              "  \"engine_version\": \"0.1.0\",\n"
              "  \"operation\": \"split\",\n"
              "  \"status\": \"passed\",\n"
              "  \"configuration\": {},\n"
              "  \"inputs\": [],\n"
              "  \"outputs\": [],\n"
              "  \"counts\": {\n"
              "    \"input_items\": null,\n"
              "    \"output_items\": null,\n"
              "    \"skipped\": null,\n"
              "    \"failed\": null,\n"
              "    \"recovered\": null,\n"
              "    \"removed\": null,\n"
              "    \"duplicates\": null\n"
              "  },\n"
              "  \"checks\": [],\n"
              "  \"warnings\": [],\n"
              "  \"errors\": [],\n"
              "  \"details\": null\n"
              "}");
}

// A readable summary has text that needs care in JSON: quotes and a newline in the store name, a
// control byte in a folder name, an empty folder name and a multi-byte character in the top
// folder. An unreadable one has the error in place of store, folders and counts.
SourceSummary sample_summary(std::string path, bool readable) {
    SourceSummary s;
    s.path = std::move(path);
    s.size_bytes = 271360;
    s.sha256 = std::string(64, 'a');
    s.readable = readable;
    if (readable) {
        s.store_name = "Archive \"2024\"\n";
        s.folders = {FolderSummary{"Inbox", 3, 1, {FolderSummary{"Sub\x7f", 0, 0, {}}}}, FolderSummary{"", 0, 0, {}}};
        // Inbox, the folder inside it and the one with the empty name.
        s.folder_count = 3;
        s.message_count = 3;
        s.attachment_count = 1;
        s.attachment_bytes = 1000;
        s.top_folder = FolderSummary{"Top \xe2\x80\xae", 0, 0, {}};
    } else {
        s.error = make_report_message("PST-I001", "cannot read: No such file or directory (os error 2)");
    }
    return s;
}

TEST(Envelope, FullEnvelopeMatchesPythonRendering) {
    KV_REQUIRE_PYTHON();
    Envelope e = new_envelope("merge");
    e.configuration.set("output", JsonValue::string("out/merged.pst"));
    e.configuration.set("folders", JsonValue::string("merge"));
    e.configuration.set("limits", JsonValue::object({{"max_btree_depth", JsonValue::u64(16)},
                                                     {"max_btree_entries", JsonValue::u64(50000000)}}));
    e.configuration.set("ratio", JsonValue::f64(0.25));
    // Large enough to be written with an exponent, which the search for 1e21 below relies on.
    e.configuration.set("big", JsonValue::f64(1e21));
    e.inputs = {sample_summary("a\tb.pst", true), sample_summary("missing.pst", false)};
    e.outputs = {sample_summary("out/merged.pst", true)};
    // Set to 0 on purpose, to show that a count of zero is written as 0 while the unset counts
    // stay null.
    e.counts.removed = 0;
    // The largest 64-bit unsigned value, which would lose digits if it passed through a double.
    e.counts.input_items = 18446744073709551615ull;
    // The literal is split because a hex escape takes as many hex digits as follow: "\x01b" would
    // be one character, not the byte 1 and then the letter b.
    e.checks = {new_passed_check("output inspected from disk"), new_failed_check("inputs unchanged", "a\x01" "b"),
                Check{"optional", false, false, false, std::string()}};
    e.warnings = {make_report_message("PST-W301", "line\nbreak", "folder \xe2\x80\xae"),
                  make_report_message("PST-W302", "no item")};
    e.errors = {make_report_message("PST-G006", "reconciliation failed: \"quoted\" \\ back")};
    // The keys stand out of alphabetical order, both here and in the inner object, so a writer
    // that sorted them would change the text.
    e.details = JsonValue::object({{"zeta", JsonValue::array({JsonValue::object({{"b", JsonValue::u64(1)},
                                                                                 {"a", JsonValue::null()}})})},
                                   {"alpha", JsonValue::object()},
                                   {"list", JsonValue::array()}});
    e = settle_report_status(std::move(e));
    // The error alone is enough for failed; the failed check would lead to the same status.
    ASSERT_EQ(e.status, ReportStatus::failed);
    const std::string json = write_report_json(e);
    EXPECT_EQ(testing::check_pretty_json(json, false, {"configuration", "details"}), "ok\n");
    // The same key name, "folders", is a plain string in the configuration and an array in a
    // source summary.
    EXPECT_NE(json.find("\"folders\": \"merge\",\n    \"limits\""), std::string::npos);
    EXPECT_NE(json.find("\"message\": \"line\\nbreak\""), std::string::npos);
    EXPECT_NE(json.find("\"detail\": \"a\\u0001b\""), std::string::npos);
    EXPECT_NE(json.find("\"removed\": 0,"), std::string::npos);
    EXPECT_NE(json.find("\"ratio\": 0.25"), std::string::npos);
    EXPECT_NE(json.find("\"big\": 1e21"), std::string::npos);
    EXPECT_EQ(json.back(), '}');
}

// A summary's members as before, the top folder between "folders" and
// "error": the keys of a folder without its "folders", or null.
TEST(Envelope, SourceSummaryJsonBytes) {
    SourceSummary s = sample_summary("a.pst", true);
    // Replaces the two-level tree with one folder. folder_count stays at 3, which the expected
    // text repeats: the writer prints the stored number and does not count the folders.
    s.folders = {FolderSummary{"Inbox", 2, 1, {}}};
    s.top_folder = FolderSummary{"Top \"of\"", 1, 0, {}};
    Envelope e = new_envelope("merge");
    e.inputs = {s};
    // One complete "inputs" member, from its indentation to the comma after it, so the search
    // fails if a key is added, lost or moved within the summary.
    const std::string summary =
        "  \"inputs\": [\n"
        "    {\n"
        "      \"path\": \"a.pst\",\n"
        "      \"size_bytes\": 271360,\n"
        "      \"sha256\": \"" + std::string(64, 'a') + "\",\n"
        "      \"readable\": true,\n"
        "      \"store_name\": \"Archive \\\"2024\\\"\\n\",\n"
        "      \"folder_count\": 3,\n"
        "      \"message_count\": 3,\n"
        "      \"attachment_count\": 1,\n"
        "      \"attachment_bytes\": 1000,\n"
        "      \"folders\": [\n"
        "        {\n"
        "          \"name\": \"Inbox\",\n"
        "          \"items\": 2,\n"
        "          \"unread\": 1,\n"
        "          \"folders\": []\n"
        "        }\n"
        "      ],\n"
        "      \"top_folder\": {\n"
        "        \"name\": \"Top \\\"of\\\"\",\n"
        "        \"items\": 1,\n"
        "        \"unread\": 0\n"
        "      },\n"
        "      \"error\": null\n"
        "    }\n"
        "  ],\n";
    EXPECT_NE(write_report_json(e).find(summary), std::string::npos) << write_report_json(e);
    // Without a store there is no top folder, and the key is still written, with null.
    e.inputs = {sample_summary("missing.pst", false)};
    EXPECT_NE(write_report_json(e).find("      \"folders\": [],\n      \"top_folder\": null,\n      \"error\": {\n"),
              std::string::npos)
        << write_report_json(e);
}

TEST(Envelope, JsonWritesTheStoredStatus) {
    Envelope e = settle_report_status(new_envelope("export"));
    // Added after settling, so the stored status is out of date. The first text has to show passed
    // and the one after the second settling failed, which proves that the writer prints what is
    // stored.
    e.errors.push_back(msg("PST-T001"));
    EXPECT_NE(write_report_json(e).find("\"status\": \"passed\""), std::string::npos);
    e = settle_report_status(std::move(e));
    EXPECT_NE(write_report_json(e).find("\"status\": \"failed\""), std::string::npos);
}

}  // namespace
}  // namespace kelvane
