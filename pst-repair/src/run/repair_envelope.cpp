// The report envelope of a repair: damage becomes warnings (unreadable
// folders included, since their content is not recovered in place; then the
// folders and node ranges the file lost), a failure its error, and a
// recovery its output and checks.
#include <fmt/format.h>

#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-report/source_summary.hpp"
#include "kelvane/pst-repair/run/repair_report.hpp"

namespace kelvane {
namespace {

std::string item_of(NodeId nid, const std::optional<std::string>& text) {
    return fmt::format("0x{:X} {}", nid, text.value_or(std::string()));
}

std::string lost_range_text(const LostNodeRange& l) {
    const std::string lost =
        l.entries ? fmt::format("{} entries", *l.entries) : std::string("an unknown number of entries");
    return fmt::format("node B-tree page at offset {} skipped: {} with NIDs 0x{:X} to 0x{:X} lost", l.page_offset, lost,
                       l.first, l.last);
}

}  // namespace

Envelope fill_repair_envelope(SourceSummary source, const std::optional<std::string>& output,
                              const RepairOutcome& outcome, const OutputSummariser& summarize_output) {
    Envelope e = new_envelope("repair");
    e.configuration = JsonValue::object();
    e.configuration.set("output", output ? JsonValue::string(*output) : JsonValue::null());
    e.inputs.push_back(std::move(source));
    if (!outcome) {
        const RepairError& error = outcome.error();
        const std::string text = error.to_string();
        if (error.kind() == RepairErrorKind::VerificationFailed)
            e.checks.push_back(new_failed_check("recovered file verified", text));
        e.errors.push_back(make_coded_report_message(error.code(), text));
        return settle_report_status(std::move(e));
    }
    const RepairReport& r = *outcome;
    e.counts.input_items = r.counts.messages_recoverable + r.counts.messages_unrecoverable + r.counts.messages_missing;
    e.counts.failed = r.counts.messages_unrecoverable + r.counts.messages_missing;
    e.checks.push_back(new_passed_check("scan of every block, node, folder and message",
                                        std::string(repair_status_name(r.status))));
    // A problem displays with its code at its head; the warning shows it once.
    for (const Problem& p : r.structural) e.warnings.push_back(make_coded_report_message(p.code, p.message));
    for (const ScannedMessage& m : r.unrecoverable_messages) {
        const auto& bad = std::get<Unrecoverable>(m.status).problem;
        e.warnings.push_back(make_report_message(bad.code, fmt::format("message not recoverable: {}", text_after_code(bad.message, bad.code)),
                                                 item_of(m.nid, m.subject)));
    }
    for (const MissingMessage& m : r.missing_messages)
        e.warnings.push_back(make_report_message("PST-W401", "message listed by its folder but missing from the file",
                                                 item_of(m.nid, m.subject)));
    for (const ScannedFolder& f : r.unreadable_folders) {
        const auto& bad = std::get<Unrecoverable>(f.status).problem;
        e.warnings.push_back(make_report_message(bad.code, fmt::format("folder not readable: {}", text_after_code(bad.message, bad.code)),
                                                 item_of(f.nid, f.name)));
    }
    for (const MissingFolder& f : r.missing_folders)
        e.warnings.push_back(make_report_message("PST-W402", "folder listed by its parent but missing from the file",
                                                 item_of(f.nid, f.name)));
    for (const LostNodeRange& l : r.lost_node_ranges)
        e.warnings.push_back(make_report_message("PST-W403", lost_range_text(l)));
    if (r.output) {
        e.outputs.push_back(summarize_output(*r.output));
        e.counts.output_items = r.counts.messages_recovered;
        e.counts.recovered = r.counts.messages_recovered;
        e.checks.push_back(new_passed_check("recovered file inspected from disk"));
        e.checks.push_back(new_passed_check("recovered file re-scanned: no damage"));
        e.checks.push_back(new_passed_check("every recovered message equals the damaged file's copy"));
        e.checks.push_back(new_passed_check("source unchanged"));
    }
    e.details = serialize_repair_report(r);
    return settle_report_status(std::move(e));
}

Envelope build_repair_envelope(const std::string& source, const std::optional<std::string>& output,
                               const ReaderLimits& limits, const RepairOutcome& outcome) {
    // A run that gets as far as a report has made its source's summary beside
    // the scan, over the very file it read and shown as this same path, and
    // a recovery its output's in the reconciliation; only a failed run
    // leaves the source to be summarised here.
    if (!outcome) return fill_repair_envelope(summarize_source(source, limits), output, outcome, {});
    internal_check(outcome->source_summary.has_value(), "a repair report without its source's summary");
    return fill_repair_envelope(*outcome->source_summary, output, outcome, [&](const std::string&) {
        internal_check(outcome->output_summary.has_value(), "a recovered file without its summary");
        return *outcome->output_summary;
    });
}

}  // namespace kelvane
