// build_split_report for every kind of outcome, with summaries made up in
// the test, and report_split over a real run (its source summary the
// file's own).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvane/pst-report/source_summary.hpp"
#include "kelvane/pst-split/split_report.hpp"
#include "split_fixtures.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

// An unreadable source gets a count of 0 whatever number is passed, so a report that shows no
// input count has taken that from the readable flag and not from the number given here.
SourceSummary summary(std::string path, uint64_t messages, bool readable = true) {
    SourceSummary s;
    s.path = std::move(path);
    s.readable = readable;
    s.message_count = readable ? messages : 0;
    return s;
}

// Only the status and the notes differ between the manifests made here. The source holds 5
// messages and the two parts 2 and 3, so the input and output counts of a report agree at 5.
SplitManifest manifest_with(ManifestStatus status, std::vector<SplitNote> notes) {
    SplitManifest m;
    m.status = status;
    m.source = ManifestSource{"src.pst", 271360, std::string(64, 'a'), 5};
    m.policy.grouping = Grouping::year;
    // The two empty fields at the end of each part are its actual size and its hash, which the
    // JSON shows as null. The size given is the estimate.
    m.parts = {ManifestPart{"2021", "src-2021.pst", 2, 271360, {}, {}}, ManifestPart{"2022", "src-2022.pst", 3, 271360, {}, {}}};
    m.notes = std::move(notes);
    return m;
}

// Each check becomes one string, so that a whole list can be compared at once and a mismatch
// prints readably. A passed check named "plan computed" with the detail "2 parts" gives "plan
// computed ok: 2 parts"; without a detail the colon is left out too.
std::vector<std::string> check_names(const Envelope& e) {
    std::vector<std::string> names;
    for (const Check& c : e.checks) names.push_back(c.name + (c.passed ? " ok" : " failed") + (c.detail ? ": " + *c.detail : ""));
    return names;
}

TEST(SplitReport, EveryOutcome) {
    SplitOptions options;
    options.out_dir = "parts";
    options.policy.grouping = Grouping::year;
    // Matches on the bare file name as the manifest has it: 2 messages for the first part and 3
    // for any other name, the same counts as in manifest_with.
    const PartSummariser parts = [](const std::string& file) { return summary(file, file == "src-2021.pst" ? 2 : 3); };

    struct Case {
        std::string what;
        SplitOutcome outcome;
        ReportStatus status;
        std::vector<std::string> checks;
        std::vector<std::string> errors;    // code and message
        std::vector<std::string> warnings;  // code, message and item
        // No value means that the report gives no output count at all, which is what the failed
        // outcomes expect; it is not the same as a count of 0.
        std::optional<uint64_t> output_items;
        size_t outputs;
    };
    const SplitError exists = SplitError::io("parts/src-2021.pst", "already exists; nothing was written (remove it or choose another --out/--name)");
    const SplitError reconcile = SplitError::reconcile("part 2021: holds 1 messages, 2 planned");
    std::vector<Case> cases;
    // A refusal lists no checks, only the error, whose message begins with the path it concerns.
    cases.push_back({"refused", SplitOutcome(std::unexpect, SplitFailure{exists, {}}), ReportStatus::failed, {},
                     {"PST-S006 parts/src-2021.pst: already exists; nothing was written (remove it or choose another --out/--name)"},
                     {}, std::nullopt, 0});
    // Unlike a refusal, a failed reconciliation also appears as a failed check. The check's detail
    // is the error's text without its code, and the code stands in the error list.
    cases.push_back({"reconcile", SplitOutcome(std::unexpect, SplitFailure{reconcile, {}}), ReportStatus::failed,
                     {"parts reconciled with the source failed: reconciliation failed: part 2021: holds 1 messages, 2 planned"},
                     {"PST-S005 reconciliation failed: part 2021: holds 1 messages, 2 planned"}, {}, std::nullopt, 0});
    // The second member of SplitFailure holds a further error, here from storing the manifest. It
    // is reported after the main one and adds no check of its own.
    cases.push_back({"manifest too", SplitOutcome(std::unexpect, SplitFailure{reconcile, SplitError::io("parts/src.split.json", "No space left on device")}),
                     ReportStatus::failed,
                     {"parts reconciled with the source failed: reconciliation failed: part 2021: holds 1 messages, 2 planned"},
                     {"PST-S005 reconciliation failed: part 2021: holds 1 messages, 2 planned",
                      "PST-S006 parts/src.split.json: No space left on device"},
                     {}, std::nullopt, 0});
    // A planned manifest still reports 5 output items, the messages its parts would hold, but
    // lists no output files. The note has no item, which the comparison below writes as "null".
    cases.push_back({"dry", manifest_with(ManifestStatus::planned, {{"PST-W202", "1 message(s) have no date; they are in the \"undated\" part", {}}}),
                     ReportStatus::passed_with_warnings, {"source inspected ok", "plan computed ok: 2 parts"}, {},
                     {"PST-W202 1 message(s) have no date; they are in the \"undated\" part null"}, 5, 0});
    // The note's item is a number here and must come out as hexadecimal text, 0x200A4.
    cases.push_back({"written", manifest_with(ManifestStatus::complete, {{"PST-W201", "message of 5000000 bytes exceeds the size limit by itself; it is alone in its part", 0x200A4}}),
                     ReportStatus::passed_with_warnings,
                     {"every part inspected from disk ok: 2 parts",
                      "parts reconciled with the source (every message once, byte-identical) ok", "source unchanged ok"},
                     {}, {"PST-W201 message of 5000000 bytes exceeds the size limit by itself; it is alone in its part 0x200A4"}, 5, 2});
    // Differs from the case before only in having no notes, which alone turns the status from
    // passed with warnings to passed.
    cases.push_back({"written clean", manifest_with(ManifestStatus::complete, {}), ReportStatus::passed,
                     {"every part inspected from disk ok: 2 parts",
                      "parts reconciled with the source (every message once, byte-identical) ok", "source unchanged ok"},
                     {}, {}, 5, 2});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Envelope e = build_split_report(summary("src.pst", 5), options, c.outcome, parts);
        EXPECT_EQ(e.operation, "split");
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(check_names(e), c.checks);
        std::vector<std::string> errors, warnings;
        for (const ReportMessage& m : e.errors) {
            errors.push_back(m.code + " " + m.message);
            EXPECT_FALSE(m.item.has_value());
        }
        for (const ReportMessage& m : e.warnings) warnings.push_back(m.code + " " + m.message + " " + m.item.value_or("null"));
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(warnings, c.warnings);
        // Expected for failed outcomes as well: the input count comes from the source's summary,
        // not from the manifest.
        EXPECT_EQ(e.counts.input_items, 5u);
        EXPECT_EQ(e.counts.output_items, c.output_items);
        EXPECT_FALSE(e.counts.skipped || e.counts.failed || e.counts.recovered || e.counts.removed || e.counts.duplicates);
        EXPECT_EQ(e.outputs.size(), c.outputs);
        EXPECT_EQ(e.inputs.size(), 1u);
        // Details are null exactly when the outcome is a failure, since only a successful outcome
        // holds a manifest to embed.
        EXPECT_EQ(e.details.is_null(), !c.outcome.has_value());
        if (c.outcome) {
            EXPECT_EQ(e.details, manifest_value(*c.outcome));
        }
    }
}

TEST(SplitReport, ConfigurationAndEmbeddedManifest) {
    SplitOptions options;
    options.out_dir = "out/dir";
    options.policy.max_items = 10;
    const SplitOutcome outcome = manifest_with(ManifestStatus::planned, {});
    const PartSummariser none = [](const std::string& f) { return summary(f, 0); };
    // No name given: null, though the files carry the source's stem.
    const Envelope unnamed = build_split_report(summary("src.pst", 5, false), options, outcome, none);
    // The grouping reads "none" although the manifest in the outcome was made with year, so the
    // configuration must come from the options and not from the manifest's policy.
    EXPECT_EQ(write_json(unnamed.configuration, JsonStyle::compact),
              "{\"base_name\":null,\"out_dir\":\"out/dir\",\"policy\":{\"grouping\":\"none\",\"max_bytes\":null,"
              "\"max_items\":10,\"utc_offset_minutes\":0}}");
    EXPECT_FALSE(unnamed.counts.input_items.has_value());  // the source could not be read
    options.name = "My/Name";
    const Envelope named = build_split_report(summary("src.pst", 5), options, outcome, none);
    // The name is reported as it was given, slash included.
    EXPECT_EQ(named.configuration.find("base_name")->as_string(), "My/Name");
    // The embedded manifest orders its keys; the file keeps the fixed order.
    const std::string details = write_json(named.details, JsonStyle::compact);
    // The 36 characters end inside the null of "error", just far enough to show the first two keys
    // in alphabetical order. The file itself begins with "schema_version".
    EXPECT_EQ(details.substr(0, 36), "{\"engine_version\":\"0.1.0\",\"error\":nu");
    EXPECT_NE(details.find("{\"actual_bytes\":null,\"estimated_bytes\":271360,\"file\":\"src-2021.pst\",\"label\":\"2021\","
                           "\"messages\":2,\"sha256\":null}"),
              std::string::npos);
    EXPECT_NE(details.find("\"source\":{\"messages\":5,\"path\":\"src.pst\",\"sha256\":\""), std::string::npos);
    // The 19 characters include the closing brace, so "status" must be the last key, as sorting
    // puts it.
    EXPECT_EQ(details.substr(details.size() - 19), "\"status\":\"planned\"}");
    EXPECT_EQ(render_manifest_file(*outcome).substr(0, 45), "{\n  \"schema_version\": 1,\n  \"engine_version\": ");
}

TEST(SplitReport, ReportOfARealRun) {
    testing::TempDir dir;
    const std::string source = dir.file("mail.pst");
    const std::vector<uint8_t> image = testing::build_image(testing::small_split_plan());
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before run_split opens it.
    std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    SplitOptions options;
    options.out_dir = dir.file("out");
    options.policy.grouping = Grouping::year;
    const SplitOutcome outcome = run_split(source, options);
    // Must stop the test on failure, because the lines below dereference the outcome.
    ASSERT_TRUE(outcome.has_value());
    const Envelope e = report_split(source, options, outcome);
    EXPECT_EQ(e.status, ReportStatus::passed_with_warnings);  // one undated message
    // The source's summary, built by the run over its opened file with the
    // counts its copies took, is the one the file itself gives.
    ASSERT_TRUE(outcome->source_summary.has_value());
    EXPECT_EQ(e.inputs.at(0), summarize_source(source, options.limits));
    // Stops the test on a wrong number of outputs, so that indexing the first one is valid.
    ASSERT_EQ(e.outputs.size(), 5u);
    EXPECT_EQ(e.outputs[0].path, dir.file("out") + "/mail-2020.pst");
    EXPECT_EQ(e.counts.input_items, 15u);
    EXPECT_EQ(e.counts.output_items, 15u);
    // Each part's summary, built by the proof over the part it held open, is
    // the one the committed part itself gives.
    ASSERT_EQ(outcome->part_summaries.size(), 5u);
    // The comparison opens each file by its reported path, so an output's path must include the
    // output directory and not just the manifest's file name.
    for (const SourceSummary& s : e.outputs) EXPECT_EQ(s, summarize_source(s.path, options.limits));
    for (const SourceSummary& s : e.outputs) {
        EXPECT_TRUE(s.readable) << s.path;
        // Cuts the part's label out of the path: it starts after the last hyphen, and the 5
        // characters taken off are that hyphen and ".pst". For "mail-2020.pst", 13 characters with
        // the hyphen at 4, the length is 13 - 4 - 5 = 4, giving "2020". Searching from the end
        // keeps hyphens in the directory's name out of it.
        EXPECT_EQ(s.store_name, "Split source (" + s.path.substr(s.path.rfind('-') + 1, s.path.size() - s.path.rfind('-') - 5) + ")");
    }
}

}  // namespace
}  // namespace kelvane
