/*
 * Turns the outcome of an export run into the report envelope, for success and failure alike.
 * build_export_report chooses where the source summary comes from, and assemble_export_checks
 * fills the envelope and ends on both paths in settle_report_status. No check is carried out here:
 * the passed ones are listed on the strength of a successful result, which the run returns only
 * after its proofs. The export's own JSON report goes in as the envelope's details.
 */
#include "kelvane/pst-export/run/export_report.hpp"

#include <fmt/format.h>

#include "kelvane/pst-format/le/utf8.hpp"

namespace kelvane {
namespace {

constexpr std::string_view kCheckInspected = "source inspected";
constexpr std::string_view kCheckReadBack = "archive read back from storage; every entry's CRC-32 checked";
constexpr std::string_view kCheckMsgEqual =
    "every .msg read back and equal to what was written from the PST (every property, recipient, attachment and "
    "attached message)";
constexpr std::string_view kCheckMessagesEqual =
    "every message parsed back and equal to the PST (subject, sender, recipients, bodies, attachments, Message-ID, "
    "date)";
constexpr std::string_view kCheckVerificationFailed = "every message parsed back and equal to the PST";
constexpr std::string_view kCheckSourceUnchanged = "source unchanged";

JsonValue file_summary_json(const ExportFileSummary& summary) {
    return JsonValue::object({{"path", JsonValue::string(summary.path)},
                              {"sha256", JsonValue::string(summary.sha256)},
                              {"size_bytes", JsonValue::u64(summary.size_bytes)}});
}

}  // namespace

// The keys are written in alphabetical order, here and in the nested objects. A run without notes
// still gets a "notes" key, holding an empty array.
JsonValue write_export_report_json(const ExportReport& report) {
    JsonValue notes = JsonValue::array();
    for (const ExportReportNote& n : report.notes) {
        notes.push(JsonValue::object({{"code", JsonValue::string(n.code)},
                                      {"item", JsonValue::string(n.item)},
                                      {"message", JsonValue::string(n.message)}}));
    }
    return JsonValue::object({{"engine_version", JsonValue::string(report.engine_version)},
                              {"folders", JsonValue::u64(report.folders)},
                              {"format", JsonValue::string(std::string(export_format_name(report.format)))},
                              {"messages", JsonValue::u64(report.messages)},
                              {"notes", std::move(notes)},
                              {"operation", JsonValue::string(report.operation)},
                              {"output", file_summary_json(report.output)},
                              {"schema_version", JsonValue::u64(report.schema_version)},
                              {"skipped", JsonValue::u64(report.skipped)},
                              {"source", file_summary_json(report.source)}});
}

Envelope assemble_export_checks(SourceSummary source, const std::string& output_text, const ExportOptions& options,
                                const ExportResult& result) {
    Envelope envelope = new_envelope("export");
    envelope.configuration = JsonValue::object({{"format", JsonValue::string(std::string(export_format_name(options.format)))},
                                                {"output", JsonValue::string(output_text)}});
    // The count has to be taken before the next statement moves the source away. An unreadable
    // source leaves input_items as new_envelope set it.
    if (source.readable) envelope.counts.input_items = source.message_count;
    envelope.inputs.push_back(std::move(source));

    if (!result) {
        const ExportError& error = result.error();
        const std::string display = error.to_string();
        // Only a failed verification adds a failed check. The other kinds, such as a rejected
        // source or an I/O error, appear solely in the errors.
        if (error.kind() == ExportErrorKind::VerificationFailed) {
            envelope.checks.push_back(new_failed_check(kCheckVerificationFailed, display));
        }
        envelope.errors.push_back(make_report_message(error.code(), display));
        // Leaving here means a failed run lists no output, no output count and no details; the
        // requested output path still shows in the configuration.
        return settle_report_status(std::move(envelope));
    }

    // Valid only past the return above, since a failed result holds no report to refer to.
    const ExportReport& report = *result;
    // The archive, as every writing operation lists what it wrote: where it
    // is, its size and SHA-256 as proven from storage, and what it holds.
    SourceSummary archive;
    archive.path = report.output.path;
    archive.size_bytes = report.output.size_bytes;
    archive.sha256 = report.output.sha256;
    archive.readable = true;
    // The run counts the folders that were given a path, so search folders with all below them,
    // and the top folder itself, are not included.
    archive.folder_count = report.folders;
    archive.message_count = report.messages;
    envelope.outputs.push_back(std::move(archive));
    envelope.counts.output_items = report.messages;
    envelope.counts.skipped = report.skipped;
    envelope.checks.push_back(new_passed_check(kCheckInspected));
    envelope.checks.push_back(new_passed_check(kCheckReadBack));
    // The text follows the format because the proofs differ: "msg" compares the whole model, while
    // "eml" and "mbox" compare the listed parts of the parsed message.
    envelope.checks.push_back(new_passed_check(options.format == ExportFormat::msg ? kCheckMsgEqual : kCheckMessagesEqual,
                                               fmt::format("{} messages", report.messages)));
    envelope.checks.push_back(new_passed_check(kCheckSourceUnchanged));
    // Each note appears twice in the envelope: here as a warning, and again under "notes" in the
    // details.
    for (const ExportReportNote& n : report.notes) envelope.warnings.push_back(make_report_message(n.code, n.message, n.item));
    envelope.details = write_export_report_json(report);
    return settle_report_status(std::move(envelope));
}

Envelope build_export_report(const std::string& source_path, const std::string& output_path,
                             const ExportOptions& options, const ExportResult& result) {
    // A run that committed its archive built the summary over its opened
    // source, proven unchanged since its hash; a failed one is summarised
    // here.
    if (result && result->source_summary) {
        // The summary is copied out, as the result is const and is passed on whole beside it.
        return assemble_export_checks(*result->source_summary, decode_utf8_lossy(output_path), options, result);
    }
    // Reached for a failed run, or a report without a summary: the source is then summarised from
    // its path, under the same limits as the export.
    return assemble_export_checks(summarize_source(source_path, options.limits), decode_utf8_lossy(output_path),
                                  options, result);
}

}  // namespace kelvane
