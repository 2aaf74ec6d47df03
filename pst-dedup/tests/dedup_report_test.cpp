/*
 * Checks the dedup report's JSON and its envelope on values built by hand; no store is opened. One
 * sample report feeds both tests: the first compares the whole serialized text, and the second
 * passes a table of successes and errors through fill_dedup_envelope. A counting stub takes the
 * place of the function that summarizes the output file, so the test also sees when that summary
 * is asked for.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvane/pst-dedup/run/dedup_report.hpp"

namespace kelvane {
namespace {

SourceSummary readable_source() {
    SourceSummary s;
    s.path = "s.pst";
    s.readable = true;
    s.message_count = 3;
    return s;
}

// A report-only result over three messages with one removal; `output` stays unset. Survivor and
// removed entry differ in folder, NID and read flag, so exchanging the two would show in the JSON.
DedupReport sample_report() {
    DedupReport r;
    r.status = "report_only";
    r.source = DedupFileSummary{"s.pst", 1024, std::string(64, 'a'), 3};
    r.plan.examined = 3;
    r.plan.collisions = 1;
    r.plan.policy = DedupPolicy{DedupMode::content, DedupScope::store};
    r.plan.groups.push_back(DuplicateGroup{std::string(64, 'b'), DedupEntry{"/", "Hi", 0x200024, true},
                                           {DedupEntry{"/Inbox", "Hi", 0x200044, false}}});
    return r;
}

// Compares the full text, so an added, missing or reordered key fails it at any depth. NIDs appear
// in decimal: 0x200024 is 2097152 + 36 = 2097188, and 0x200044 is 2097152 + 68 = 2097220.
TEST(DedupReport, DetailsJsonHasSortedKeysAndDecimalNids) {
    const std::string json = write_json(serialize_dedup_report(sample_report()), JsonStyle::compact);
    const std::string expected =
        R"({"engine_version":"0.1.0","operation":"dedup","output":null,"plan":{"collisions":1,"examined":3,)"
        R"("groups":[{"key":")" + std::string(64, 'b') +
        R"(","removed":[{"folder":"/Inbox","nid":2097220,"read":false,"subject":"Hi"}],)"
        R"("survivor":{"folder":"/","nid":2097188,"read":true,"subject":"Hi"}}],)"
        R"("policy":{"mode":"content","scope":"store"}},"schema_version":1,)"
        R"("source":{"messages":3,"path":"s.pst","sha256":")" + std::string(64, 'a') +
        R"(","size_bytes":1024},"status":"report_only"})";
    EXPECT_EQ(json, expected);
}

TEST(DedupReport, EnvelopesOfEveryResult) {
    struct Case {
        std::string name;
        DedupOutcome result;
        ReportStatus status;
        std::vector<std::string> checks;
        std::string code;
        std::string message;
    };
    // Three messages less the one removed leave two in the output.
    DedupReport complete = sample_report();
    complete.status = "complete";
    complete.output = DedupFileSummary{"o.pst", 900, std::string(64, 'c'), 2};
    // An empty code marks a success. Among the failures just the verification error lists a check;
    // the others stop with none. An error wrapped in another keeps its own code and text: the
    // format error inside a writer error inside a DedupError still comes out as PST-M001.
    const std::vector<Case> cases = {
        {"report only", sample_report(), ReportStatus::passed, {"duplicates confirmed by full comparison"}, "", ""},
        {"complete",
         complete,
         ReportStatus::passed,
         {"duplicates confirmed by full comparison", "output inspected from disk",
          "kept messages byte-identical and in their folders", "every removal equal to its survivor",
          "idempotent: a second run removes nothing", "source unchanged"},
         "",
         ""},
        {"verification failed", std::unexpected(DedupError::verification_failed("survivor 0x24 not kept")),
         ReportStatus::failed, {"deduplicated copy verified"}, "PST-D002", "verification failed: survivor 0x24 not kept"},
        {"output is the source", std::unexpected(DedupError::output_is_source("s.pst")), ReportStatus::failed, {},
         "PST-D003", "output s.pst is the source"},
        {"writer error", std::unexpected(DedupError(WriterError::copy("message is not a property context"))),
         ReportStatus::failed, {}, "PST-X008", "cannot copy: message is not a property context"},
        {"format error", std::unexpected(DedupError(WriterError(FormatError::node_not_found(0x24, "message")))),
         ReportStatus::failed, {}, "PST-M001", "message node 0x24 not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DedupOptions options;
        options.mode = DedupMode::content;
        options.scope = DedupScope::store;
        int summarized = 0;
        const Envelope e = fill_dedup_envelope(readable_source(), std::string("o.pst"), options, c.result,
                                               [&](const std::string& path) {
                                                   ++summarized;
                                                   SourceSummary s;
                                                   s.path = path;
                                                   return s;
                                               });
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.operation, "dedup");
        EXPECT_EQ(write_json(e.configuration, JsonStyle::compact), R"({"output":"o.pst","policy":{"mode":"content","scope":"store"}})");
        std::vector<std::string> names;
        for (const Check& check : e.checks) names.push_back(check.name);
        EXPECT_EQ(names, c.checks);
        ASSERT_EQ(e.inputs.size(), 1u);
        if (c.code.empty()) {
            EXPECT_TRUE(e.errors.empty());
            EXPECT_EQ(e.counts.input_items, 3u);
            EXPECT_EQ(e.counts.duplicates, 1u);
            EXPECT_EQ(e.checks[0].detail, "1 hash collisions kept");
            // The sample carries no output_summary, so the envelope has to ask the stub, once for
            // a run with an output and not at all without one. The removed count follows the same
            // split: absent, not zero, when nothing was written.
            EXPECT_EQ(summarized, c.result->output ? 1 : 0);
            EXPECT_EQ(e.counts.removed.has_value(), c.result->output.has_value());
            EXPECT_FALSE(e.details.is_null());
        } else {
            ASSERT_EQ(e.errors.size(), 1u);
            EXPECT_EQ(e.errors[0].code, c.code);
            EXPECT_EQ(e.errors[0].message, c.message);
            // Counts are left absent after an error rather than set to zero, and the output path
            // in the configuration does not lead to a listed output or a summary.
            EXPECT_FALSE(e.counts.input_items.has_value());
            EXPECT_TRUE(e.outputs.empty());
            EXPECT_TRUE(e.details.is_null());
            EXPECT_EQ(summarized, 0);
        }
    }
}

}  // namespace
}  // namespace kelvane
