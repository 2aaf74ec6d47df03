/*
 * Turns the outcome of a split into a report envelope. report_split picks the source summary and a
 * way to summarise each part, reusing what a complete run gathered and reading files otherwise,
 * then hands both to build_split_report. That function fills one of three shapes: a failure with
 * its errors, a plan with counts taken from the manifest, or a finished run with a summary for
 * each output. Each path ends in settle_report_status, after its checks, errors and warnings are
 * in place.
 */
#include "kelvane/pst-split/split_report.hpp"

#include <fmt/format.h>

#include "kelvane/pst-reader/storage/output_storage.hpp"
#include "kelvane/pst-report/source_summary.hpp"
#include "kelvane/pst-split/split_manifest.hpp"

namespace kelvane {
namespace {

ReportMessage error_message(const SplitError& error) {
    return make_coded_report_message(error.code(), error.to_string());
}

}  // namespace

std::vector<ReportMessage> collect_split_note_messages(const std::vector<SplitNote>& notes) {
    std::vector<ReportMessage> out;
    out.reserve(notes.size());
    for (const SplitNote& n : notes) {
        std::optional<std::string> item;
        // The node id is shown in uppercase hex, so 2097188 becomes "0x200024"; a note without one
        // passes no item.
        if (n.nid) item = fmt::format("0x{:X}", *n.nid);
        out.push_back(make_report_message(n.code, n.message, std::move(item)));
    }
    return out;
}

Envelope build_split_report(const SourceSummary& source, const SplitOptions& options, const SplitOutcome& outcome,
                            const PartSummariser& summarise_part) {
    Envelope envelope = new_envelope("split");
    envelope.configuration = JsonValue::object({
        {"base_name", options.name ? JsonValue::string(*options.name) : JsonValue::null()},
        {"out_dir", JsonValue::string(options.out_dir)},
        {"policy", split_policy_value(options.policy)},
    });
    envelope.inputs.push_back(source);
    // An unreadable source leaves the input count untouched, so its message_count is not reported
    // as a real figure.
    if (source.readable) envelope.counts.input_items = source.message_count;

    if (!outcome) {
        const SplitFailure& failure = outcome.error();
        // A reconcile failure appears twice, as a failed check and as an error; other kinds appear
        // as errors only.
        if (failure.error.kind() == SplitErrorKind::Reconcile) {
            envelope.checks.push_back(new_failed_check("parts reconciled with the source", failure.error.to_string()));
        }
        envelope.errors.push_back(error_message(failure.error));
        // Present when the run failed and then could not store that failure in the manifest
        // either.
        if (failure.manifest_error) envelope.errors.push_back(error_message(*failure.manifest_error));
        return settle_report_status(std::move(envelope));
    }

    const SplitManifest& manifest = *outcome;
    if (manifest.status == ManifestStatus::planned) {
        uint64_t planned = 0;
        for (const ManifestPart& p : manifest.parts) planned += p.messages;
        envelope.counts.output_items = planned;
        envelope.checks.push_back(new_passed_check("source inspected"));
        envelope.checks.push_back(new_passed_check("plan computed", fmt::format("{} parts", manifest.parts.size())));
    } else {
        // Counts what the summaries found in the parts, not the numbers the manifest planned.
        uint64_t written = 0;
        for (const ManifestPart& p : manifest.parts) {
            envelope.outputs.push_back(summarise_part(p.file));
            written += envelope.outputs.back().message_count;
        }
        envelope.counts.output_items = written;
        envelope.checks.push_back(
            new_passed_check("every part inspected from disk", fmt::format("{} parts", manifest.parts.size())));
        envelope.checks.push_back(new_passed_check("parts reconciled with the source (every message once, byte-identical)"));
        envelope.checks.push_back(new_passed_check("source unchanged"));
    }
    envelope.warnings = collect_split_note_messages(manifest.notes);
    envelope.details = manifest_value(manifest);
    return settle_report_status(std::move(envelope));
}

Envelope report_split(const std::string& source_path, const SplitOptions& options, const SplitOutcome& outcome) {
    // A complete run proved the source by its hash before and after, and
    // every part by two hashes from disk, and built their summaries over
    // the files it held open.
    const bool complete = outcome && outcome->status == ManifestStatus::complete;
    // A dry run or a failure has no summary to reuse, so the source is summarised from its path.
    const SourceSummary source = complete && outcome->source_summary ? *outcome->source_summary
                                                                     : summarize_source(source_path, options.limits);
    return build_split_report(source, options, outcome, [&](const std::string& file) {
        if (complete) {
            // Summaries match parts by index, so the loop stops at the shorter list; a part
            // without a recorded hash falls through to a read from disk.
            for (size_t i = 0; i < outcome->parts.size() && i < outcome->part_summaries.size(); ++i) {
                const ManifestPart& p = outcome->parts[i];
                if (p.file == file && p.sha256) return outcome->part_summaries[i];
            }
        }
        return summarize_source(output_final_path(options.out_dir, file), options.limits);
    });
}

}  // namespace kelvane
