/*
 * Fills envelopes by hand and compares the rendered text as a whole, so spacing, line order and
 * escapes are all pinned. The first test gives a fresh merge envelope the status passed, lets the
 * case change it and renders it as it stands. The second goes the runner's way: the status is
 * settled from warnings, errors and checks, both forms are rendered from the settled envelope, and
 * the envelope is then moved into the command output, which must hold the same two texts and the
 * matching exit code.
 */
#include "kelvane/pst-cli/report_text.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kelvane/pst-cli/command_runner.hpp"

namespace kelvane {
namespace {

// Size and counts are fixed, so the "wrote" lines of different cases vary in path and digest
// alone.
SourceSummary output_summary(std::string path, std::string sha256) {
    SourceSummary s;
    s.path = std::move(path);
    s.sha256 = std::move(sha256);
    s.size_bytes = 271360;
    s.message_count = 40;
    s.folder_count = 12;
    s.readable = true;
    return s;
}

// The texts are numbered from m0, so an expected output shows which messages were kept and in what
// order, not just how many.
std::vector<ReportMessage> messages(std::string_view code, std::size_t n) {
    std::vector<ReportMessage> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(make_report_message(code, "m" + std::to_string(i)));
    return out;
}

// The counterpart of messages() for the range [from, to): with 0 and 20 the last line ends in
// "m19". These messages carry no item, so the colon follows the code directly.
std::string lines_of(std::string_view prefix, std::string_view code, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += std::string(prefix) + std::string(code) + ": m" + std::to_string(i) + "\n";
    return out;
}

TEST(ReportText, RendersTheEnvelopeLineByLine) {
    const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    struct Case {
        std::string name;
        std::function<void(Envelope&)> fill;
        std::string text;
    };
    // The expected texts fix the order of the parts: counters, outputs, checks, warnings, errors,
    // status. Without a counter the first line ends in a dash.
    const std::vector<Case> cases = {
        {"empty", [](Envelope&) {}, "merge: -\nstatus: passed\n"},
        {"the merge example",
         [&](Envelope& e) {
             e.counts.input_items = 40;
             e.counts.output_items = 40;
             e.outputs.push_back(output_summary("/out/merged.pst", digest));
             e.checks.push_back(new_passed_check("output inspected from disk"));
             e.checks.push_back(new_passed_check("inputs unchanged"));
         },
         "merge: 40 input items, 40 output items\n"
         "  wrote /out/merged.pst (40 messages in 12 folders, 271360 bytes, sha256 0123456789abcdef)\n"
         "  check ok: output inspected from disk\n"
         "  check ok: inputs unchanged\n"
         "status: passed\n"},
        {"counters keep their order, zero is shown, absent is not",
         [](Envelope& e) {
             // Set in another order than printed: duplicates come first here and last in the text.
             e.counts.duplicates = 2;
             e.counts.skipped = 0;
             e.counts.removed = 1;
         },
         "merge: 0 skipped, 1 removed, 2 duplicates\nstatus: passed\n"},
        {"check states and details",
         [](Envelope& e) {
             // The two hand-built checks differ in their first and third flags but share a false
             // second one, and both print as "not run". An empty detail still prints its
             // parentheses; an absent one prints none.
             e.checks.push_back(new_failed_check("reconciled", std::string("3 of 4")));
             e.checks.push_back(Check{"not required", false, false, true, std::nullopt});
             e.checks.push_back(Check{"required", true, false, false, std::string()});
             e.status = ReportStatus::failed;
         },
         "merge: -\n  check FAILED: reconciled (3 of 4)\n  check not run: not required\n"
         "  check not run: required ()\nstatus: failed\n"},
        {"digest prefixes",
         [&](Envelope& e) {
             // Digests of 0, 15, 16 and 17 bytes. The prefix is 16 bytes or nothing: 15 bytes are
             // not shown short, and a cut after 16 bytes in the last digest would split the
             // two-byte character C3 A9.
             e.outputs.push_back(output_summary("a", ""));
             e.outputs.push_back(output_summary("b", "0123456789abcde"));
             e.outputs.push_back(output_summary("c", "0123456789abcdef"));
             e.outputs.push_back(output_summary("d", "0123456789abcde\xC3\xA9"));  // byte 16 continues a character
         },
         "merge: -\n"
         "  wrote a (40 messages in 12 folders, 271360 bytes, sha256 )\n"
         "  wrote b (40 messages in 12 folders, 271360 bytes, sha256 )\n"
         "  wrote c (40 messages in 12 folders, 271360 bytes, sha256 0123456789abcdef)\n"
         "  wrote d (40 messages in 12 folders, 271360 bytes, sha256 )\n"
         "status: passed\n"},
        {"texts from files are escaped, codes and the operation are not",
         [](Envelope& e) {
             // The literal is split before "d.pst" because d is a hex digit and would otherwise be
             // read as part of the \xAE escape.
             e.outputs.push_back(output_summary("a\tb\nc\xE2\x80\xAE" "d.pst", ""));
             e.checks.push_back(new_passed_check("name\x1b", std::string("detail\x7f")));
             e.warnings.push_back(make_report_message("PST-W\t01", "line\nbreak", std::string("item\r")));
             // An item that is present but empty still takes its place, which leaves a space
             // before the colon.
             e.warnings.push_back(make_report_message("PST-W102", "empty item", std::string()));
             e.errors.push_back(make_report_message("PST-E\x01", "bad \xFF byte", std::string("not shown")));
             e.inputs.push_back(output_summary("input-never-shown", ""));
             e.status = ReportStatus::failed;
         },
         "merge: -\n"
         "  wrote a\\u{9}b\\u{a}c\\u{202e}d.pst (40 messages in 12 folders, 271360 bytes, sha256 )\n"
         "  check ok: name\\u{1b} (detail\\u{7f})\n"
         "  warning PST-W\t01 item\\u{d}: line\\u{a}break\n"
         "  warning PST-W102 : empty item\n"
         "  error PST-E\x01: bad \\x{ff} byte\n"
         "status: failed\n"},
        {"twenty warnings", [](Envelope& e) { e.warnings = messages("PST-W101", 20); },
         "merge: -\n" + lines_of("  warning ", "PST-W101", 0, 20) + "status: passed\n"},
        {"twenty-one warnings", [](Envelope& e) { e.warnings = messages("PST-W101", 21); },
         "merge: -\n" + lines_of("  warning ", "PST-W101", 0, 20) + "  ... 1 more warnings (see --json)\nstatus: passed\n"},
        {"a hundred errors", [](Envelope& e) {
             // Errors have no limit, while 25 warnings give 20 lines and "5 more". Warnings print
             // first although the errors are filled in first.
             e.errors = messages("PST-G001", 100);
             e.warnings = messages("PST-W301", 25);
             e.status = ReportStatus::failed;
         },
         "merge: -\n" + lines_of("  warning ", "PST-W301", 0, 20) + "  ... 5 more warnings (see --json)\n" +
             lines_of("  error ", "PST-G001", 0, 100) + "status: failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Envelope envelope = new_envelope("merge");
        // Set before the fill, so a case can override it. Nothing settles the status here, which
        // is why the cases with errors set failed themselves.
        envelope.status = ReportStatus::passed;
        c.fill(envelope);
        EXPECT_EQ(write_report_text(envelope), c.text);
    }
}

// The runner's output of an envelope: the JSON document, the text form and
// the exit code of the settled status.
TEST(ReportText, CommandOutputOfAnEnvelope) {
    // The exit codes tell four outcomes apart: nothing to report, a warning, an error, and a check
    // that is still open.
    const std::vector<std::pair<std::function<void(Envelope&)>, uint8_t>> cases = {
        {[](Envelope&) {}, 0},
        {[](Envelope& e) { e.warnings.push_back(make_report_message("PST-W301", "w")); }, 3},
        {[](Envelope& e) { e.errors.push_back(make_report_message("PST-G001", "e")); }, 1},
        {[](Envelope& e) { e.checks.push_back(Check{"pending", true, false, false, std::nullopt}); }, 4},
    };
    for (const auto& [fill, exit_code] : cases) {
        Envelope envelope = new_envelope("split");
        fill(envelope);
        envelope = settle_report_status(std::move(envelope));
        // Both texts must be taken before the envelope is moved into finish_command_output below.
        const std::string json = write_report_json(envelope);
        const std::string text = write_report_text(envelope);
        const CommandOutput output = finish_command_output(std::move(envelope));
        EXPECT_EQ(output.exit_code, exit_code);
        EXPECT_EQ(output.json, json);
        EXPECT_EQ(output.text, text);
    }
}

}  // namespace
}  // namespace kelvane
