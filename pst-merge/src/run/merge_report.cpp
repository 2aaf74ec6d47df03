/*
 * Turns a merge outcome into a report envelope, with the full merge report as JSON in its details.
 * A failed outcome yields one error and, for a failed reconciliation, a failed check; a successful
 * one yields counts, checks, warnings and an output summary if a file was written. The summary
 * functions reuse what the run already proved about its inputs and output, and summarize an input
 * from its path only when the outcome holds no summary for it. Conversion reports are built on the
 * same functions.
 */
#include "kelvane/pst-merge/merge_report.hpp"

#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/le/utf8.hpp"
#include "kelvane/pst-report/source_summary.hpp"

namespace kelvane {
namespace {

constexpr std::string_view kCheckInspected = "output inspected from disk";
constexpr std::string_view kCheckReconciled = "output reconciled with every input (every message once, same content)";
constexpr std::string_view kCheckInputsUnchanged = "inputs unchanged";
constexpr std::string_view kCheckDryRun = "merged store built and reconciled in memory (dry run)";
// A failed reconciliation is listed under this shorter text, so it does not share a name with the
// passed check above.
constexpr std::string_view kCheckReconcileFailed = "output reconciled with every input";

// The input number is written as the note holds it, which is a position among the inputs that were
// not skipped. A note tied to no input gets null, so the key is present either way.
JsonValue serialize_note(const MergeNote& note) {
    return JsonValue::object({{"code", JsonValue::string(note.code)},
                              {"input", note.input ? JsonValue::u64(*note.input) : JsonValue::null()},
                              {"message", JsonValue::string(note.message)}});
}

}  // namespace

// Lossy: bytes that are not valid UTF-8 are replaced, so two different paths can give the same
// text. Use the result for labels and reports, and the original path for opening files.
std::string path_text(std::string_view path) { return decode_utf8_lossy(path); }

// An input that was not skipped gives null instead of an object, so readers can test this one key.
JsonValue serialize_skip_reason(const std::optional<SkipReason>& skipped) {
    if (!skipped) return JsonValue::null();
    return JsonValue::object({{"code", JsonValue::string(skipped->code)}, {"message", JsonValue::string(skipped->message)}});
}

JsonValue serialize_merge_input(const MergeInputReport& input) {
    return JsonValue::object({{"messages", JsonValue::u64(input.messages)},
                              {"path", JsonValue::string(input.path)},
                              {"sha256", JsonValue::string(input.sha256)},
                              {"size_bytes", JsonValue::u64(input.size_bytes)},
                              {"skipped", serialize_skip_reason(input.skipped)}});
}

JsonValue serialize_merge_output(const MergeOutputReport& output) {
    return JsonValue::object({{"duplicates", JsonValue::u64(output.duplicates)},
                              {"left_out", JsonValue::u64(output.left_out)},
                              {"messages", JsonValue::u64(output.messages)},
                              {"path", JsonValue::string(output.path)},
                              {"sha256", JsonValue::string(output.sha256)},
                              {"size_bytes", JsonValue::u64(output.size_bytes)},
                              {"written", JsonValue::boolean(output.written)}});
}

// Inputs and notes keep the report's order. Skipped inputs are listed too, each with its reason,
// so positions here match report.inputs and not the numbers inside the notes.
JsonValue serialize_merge_report(const MergeReport& report) {
    JsonValue inputs = JsonValue::array();
    for (const MergeInputReport& input : report.inputs) inputs.push(serialize_merge_input(input));
    JsonValue notes = JsonValue::array();
    for (const MergeNote& note : report.notes) notes.push(serialize_note(note));
    return JsonValue::object({{"engine_version", JsonValue::string(report.engine_version)},
                              {"folders", JsonValue::string(std::string(folder_mode_name(report.folders)))},
                              {"inputs", std::move(inputs)},
                              {"notes", std::move(notes)},
                              {"on_error", JsonValue::string(std::string(on_error_name(report.on_error)))},
                              {"operation", JsonValue::string(report.operation)},
                              {"output", serialize_merge_output(report.output)},
                              {"schema_version", JsonValue::u64(report.schema_version)}});
}

// The options serve only to fill the configuration; the results come from the outcome. The
// callback is called at most once, and only when an output was written, so it may rely on a
// written file being there.
Envelope build_merge_report(std::vector<SourceSummary> input_summaries, std::string_view output_text,
                            const MergeOptions& options, const MergeOutcome& outcome,
                            const OutputSummarizer& summarize_written_output) {
    Envelope envelope = new_envelope("merge");
    envelope.configuration = JsonValue::object(
        {{"folders", JsonValue::string(std::string(folder_mode_name(options.folders)))},
         {"on_error", JsonValue::string(std::string(on_error_name(options.on_error)))},
         {"output", JsonValue::string(std::string(output_text))},
         {"store_name", options.store_name ? JsonValue::string(path_text(*options.store_name)) : JsonValue::null()}});
    envelope.inputs = std::move(input_summaries);

    // A failure returns early with the configuration and input summaries in place, but without
    // counts, outputs or details being set here.
    if (!outcome) {
        const MergeError& error = outcome.error();
        envelope.errors.push_back(make_coded_report_message(error.code(), error.to_string()));
        // Of the failures, this is the one that also stands for a check with a negative result, so
        // it is listed under checks as well as errors.
        if (error.kind() == MergeErrorKind::ReconcileFailed) {
            envelope.checks.push_back(new_failed_check(kCheckReconcileFailed, error.to_string()));
        }
        return settle_report_status(std::move(envelope));
    }

    const MergeReport& report = *outcome;
    if (report.output.written) envelope.outputs.push_back(summarize_written_output());
    uint64_t input_items = 0;
    uint64_t skipped = 0;
    // Pointers into report.inputs, which is not changed while they are in use. Notes number the
    // inputs without the skipped ones, so this list is needed to find the right path. With A, B
    // and C where B was skipped, it holds A and C, and a note for input 1 means C.
    std::vector<const MergeInputReport*> loaded;
    for (const MergeInputReport& line : report.inputs) {
        // Counted before the test for skipping, so a skipped input's messages are part of the
        // total: lines of 10, 5 (skipped) and 20 give 35 input items and 1 skipped.
        input_items += line.messages;
        if (line.skipped) {
            ++skipped;
        } else {
            loaded.push_back(&line);
        }
    }
    envelope.counts.input_items = input_items;
    envelope.counts.output_items = report.output.messages;
    envelope.counts.skipped = skipped;
    envelope.counts.duplicates = report.output.duplicates;
    // The disk checks are claimed only for a written output. Otherwise the single dry-run check
    // says that the work was done in memory.
    if (report.output.written) {
        envelope.checks.push_back(new_passed_check(kCheckInspected));
        envelope.checks.push_back(new_passed_check(kCheckReconciled));
        envelope.checks.push_back(new_passed_check(kCheckInputsUnchanged));
    } else {
        envelope.checks.push_back(new_passed_check(kCheckDryRun));
    }
    for (const MergeNote& note : report.notes) {
        std::optional<std::string> item;
        // A number beyond the loaded inputs leaves the warning without a path, but the warning is
        // still reported.
        if (note.input && *note.input < loaded.size()) item = loaded[*note.input]->path;
        envelope.warnings.push_back(make_report_message(note.code, note.message, std::move(item)));
    }
    envelope.details = serialize_merge_report(report);
    return settle_report_status(std::move(envelope));
}

// Returns the digest the run recorded for this input, or an empty view when there is no proof: the
// run failed, nothing was written, the index is out of range or the label belongs to another
// input. The view points into the outcome, which must outlive it.
std::string_view proven_input_sha256(const MergeOutcome& outcome, size_t index, std::string_view label) {
    if (!outcome || !outcome->output.written || index >= outcome->inputs.size()) return {};
    const MergeInputReport& line = outcome->inputs[index];
    if (line.path != label || line.skipped) return {};  // a skipped input is not hashed again
    return line.sha256;
}

SourceSummary input_summary(const MergeOutcome& outcome, size_t index, const std::string& path,
                            const ReaderLimits& limits) {
    const std::string label = path_text(path);
    const std::string_view proven = proven_input_sha256(outcome, index, label);
    // A digest that is not empty implies a successful outcome, so this test must come first: the
    // outcome is dereferenced right after it.
    if (!proven.empty() && index < outcome->input_summaries.size() && outcome->input_summaries[index]) {
        return *outcome->input_summaries[index];
    }
    // Also reached with an empty digest, when nothing was proven. The original path is passed on,
    // not the decoded label.
    return summarize_source(path, limits, proven);
}

SourceSummary written_output_summary(const MergeOutcome& outcome, const std::string& output_path) {
    // Built by the run's reconciliation over the written file.
    internal_check(outcome && outcome->output.written && outcome->output_summary.has_value(),
                   "the output's summary taken without a written output");
    // The outcome is const, so a copy is taken. Its path is then replaced by the output path as
    // the caller gave it.
    SourceSummary summary = *outcome->output_summary;
    summary.path = path_text(output_path);
    return summary;
}

Envelope report_merge(const std::vector<std::string>& input_paths, const std::string& output_path,
                      const MergeOptions& options, const MergeOutcome& outcome) {
    // A run that wrote its output proved every input and the output by
    // their hashes before and after: the summaries take those digests.
    std::vector<SourceSummary> summaries;
    summaries.reserve(input_paths.size());
    // The paths must be in the order of the run's inputs. Where a path does not match the label at
    // its index, input_summary finds no proof and summarizes that file from its path.
    for (size_t i = 0; i < input_paths.size(); ++i) {
        summaries.push_back(input_summary(outcome, i, input_paths[i], options.limits));
    }
    return build_merge_report(std::move(summaries), path_text(output_path), options, outcome,
                              [&] { return written_output_summary(outcome, output_path); });
}

}  // namespace kelvane
