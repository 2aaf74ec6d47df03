/*
 * Turns the result of a dedup run into the report envelope and its JSON details.
 * build_dedup_envelope picks or computes the file summaries, then fill_dedup_envelope records
 * configuration and input, and branches: a failed result adds an error and stops, a successful one
 * adds counts, checks, warnings and the serialized report. Both branches end in
 * settle_report_status, so it sees everything the run added. The serialize functions nest in the
 * same way as the structs they write, from report down to entry.
 */
#include "kelvane/pst-dedup/run/dedup_report.hpp"

#include <fmt/format.h>

#include "kelvane/pst-format/le/utf8.hpp"
#include "kelvane/pst-report/source_summary.hpp"

namespace kelvane {
namespace {

constexpr std::string_view kCheckConfirmed = "duplicates confirmed by full comparison";
constexpr std::string_view kCheckInspected = "output inspected from disk";
constexpr std::string_view kCheckKept = "kept messages byte-identical and in their folders";
constexpr std::string_view kCheckRemovals = "every removal equal to its survivor";
constexpr std::string_view kCheckIdempotent = "idempotent: a second run removes nothing";
constexpr std::string_view kCheckSourceUnchanged = "source unchanged";
// Used for the failed check of a verification error; the names above it are reported as passed.
constexpr std::string_view kCheckVerified = "deduplicated copy verified";

// "0x{NID} {subject}", as the item of a message's warning.
std::string message_item(const DedupEntry& entry) { return fmt::format("0x{:X} {}", entry.nid, entry.subject); }

}  // namespace

JsonValue serialize_dedup_mode(DedupMode mode) {
    // Whatever is not exact is written as "content", so a further mode would need its own case
    // here.
    return JsonValue::string(mode == DedupMode::exact ? "exact" : "content");
}

JsonValue serialize_dedup_scope(DedupScope scope) {
    return JsonValue::string(scope == DedupScope::folder ? "folder" : "store");
}

JsonValue serialize_dedup_policy(const DedupPolicy& policy) {
    return JsonValue::object({{"mode", serialize_dedup_mode(policy.mode)}, {"scope", serialize_dedup_scope(policy.scope)}});
}

JsonValue serialize_dedup_entry(const DedupEntry& entry) {
    return JsonValue::object({{"folder", JsonValue::string(entry.folder)},
                              {"nid", JsonValue::u64(entry.nid)},
                              {"read", JsonValue::boolean(entry.read)},
                              {"subject", JsonValue::string(entry.subject)}});
}

JsonValue serialize_duplicate_group(const DuplicateGroup& group) {
    JsonValue removed = JsonValue::array();
    for (const DedupEntry& e : group.removed) removed.push(serialize_dedup_entry(e));
    return JsonValue::object({{"key", JsonValue::string(group.key)},
                              {"removed", std::move(removed)},
                              {"survivor", serialize_dedup_entry(group.survivor)}});
}

// The unkeyed messages are not part of this object; fill_dedup_envelope reports them as warnings
// instead.
JsonValue serialize_dedup_plan(const DedupPlan& plan) {
    JsonValue groups = JsonValue::array();
    for (const DuplicateGroup& g : plan.groups) groups.push(serialize_duplicate_group(g));
    return JsonValue::object({{"collisions", JsonValue::u64(plan.collisions)},
                              {"examined", JsonValue::u64(plan.examined)},
                              {"groups", std::move(groups)},
                              {"policy", serialize_dedup_policy(plan.policy)}});
}

JsonValue serialize_dedup_file_summary(const DedupFileSummary& summary) {
    return JsonValue::object({{"messages", JsonValue::u64(summary.messages)},
                              {"path", JsonValue::string(summary.path)},
                              {"sha256", JsonValue::string(summary.sha256)},
                              {"size_bytes", JsonValue::u64(summary.size_bytes)}});
}

JsonValue serialize_dedup_report(const DedupReport& report) {
    // A run that wrote no copy still has the "output" member, as null, so readers find the same
    // members in either case.
    return JsonValue::object({{"engine_version", JsonValue::string(report.engine_version)},
                              {"operation", JsonValue::string(report.operation)},
                              {"output", report.output ? serialize_dedup_file_summary(*report.output) : JsonValue::null()},
                              {"plan", serialize_dedup_plan(report.plan)},
                              {"schema_version", JsonValue::u64(report.schema_version)},
                              {"source", serialize_dedup_file_summary(report.source)},
                              {"status", JsonValue::string(report.status)}});
}

Envelope fill_dedup_envelope(SourceSummary source, const std::optional<std::string>& output_text,
                             const DedupOptions& options, const DedupOutcome& result,
                             const WrittenOutputSummarizer& summarize_written_output) {
    Envelope envelope = new_envelope("dedup");
    envelope.configuration = JsonValue::object(
        {{"output", output_text ? JsonValue::string(*output_text) : JsonValue::null()},
         {"policy", serialize_dedup_policy(DedupPolicy{options.mode, options.scope})}});
    // Configuration and input go in before the result is looked at, so a failed run's envelope
    // still says what was asked and of which file.
    envelope.inputs.push_back(std::move(source));

    if (!result) {
        const DedupError& error = result.error();
        const std::string display = error.to_string();
        // A verification failure shows twice, as a failed check and as an error; other kinds of
        // error had no check to fail and show only as the error below.
        if (error.kind() == DedupErrorKind::VerificationFailed) {
            envelope.checks.push_back(new_failed_check(kCheckVerified, display));
        }
        envelope.errors.push_back(make_coded_report_message(error.code(), display));
        return settle_report_status(std::move(envelope));
    }

    const DedupReport& report = *result;
    // Survivors are not counted: a group of three equal messages and a group of two give 2 + 1 =
    // 3.
    uint64_t removed = 0;
    for (const DuplicateGroup& g : report.plan.groups) removed += g.removed.size();
    // The examined count includes messages that could not be keyed, so it can exceed the number
    // actually compared.
    envelope.counts.input_items = report.plan.examined;
    // Duplicates are counted whether or not a copy was written; counts.removed is set only with an
    // output, since without one nothing was taken out.
    envelope.counts.duplicates = removed;
    // A collision is a message whose bucket hash matched an earlier group but whose full key did
    // not; it founded a group of its own, so it is kept and the check still passes.
    envelope.checks.push_back(new_passed_check(kCheckConfirmed, fmt::format("{} hash collisions kept", report.plan.collisions)));
    if (report.output) {
        envelope.outputs.push_back(summarize_written_output(report.output->path));
        envelope.counts.output_items = report.output->messages;
        envelope.counts.removed = removed;
        // These are listed on the strength of a successful result that has an output; no checking
        // is done at this point.
        for (std::string_view name : {kCheckInspected, kCheckKept, kCheckRemovals, kCheckIdempotent, kCheckSourceUnchanged}) {
            envelope.checks.push_back(new_passed_check(name));
        }
    }
    // A message that could not be keyed was compared with nothing and is
    // kept; the run says so rather than passing in silence.
    for (const UnkeyedMessage& u : report.plan.unkeyed) {
        envelope.warnings.push_back(make_report_message(
            kDedupUnkeyedWarning,
            fmt::format("message not compared (kept as it is): {}", text_after_code(u.reason, u.code)),
            message_item(u.entry)));
    }
    // Set on the success path alone, as a failed result holds no report to serialize.
    envelope.details = serialize_dedup_report(report);
    return settle_report_status(std::move(envelope));
}

Envelope build_dedup_envelope(const std::string& source_path, const std::optional<std::string>& output_path,
                              const DedupOptions& options, const DedupOutcome& result) {
    // The summaries a run built show the digests it took instead of hashing
    // the files once more: the source's from the hash beside its inspection
    // (a verified copy hashed it again unchanged at its end), the copy's
    // from its two equal hashes. A failed run's files are summarised here.
    SourceSummary source = result && result->source_summary ? *result->source_summary
                                                            : summarize_source(source_path, options.limits);
    // The decoded text is for the report only, where bytes that are not valid UTF-8 may be
    // replaced; files are opened by their original paths.
    std::optional<std::string> output_text;
    if (output_path) output_text = decode_utf8_lossy(*output_path);
    // The lambda holds references to this function's arguments, which is sound because
    // fill_dedup_envelope calls it before returning and does not store it. It runs only when the
    // report has an output, and reads the file again only if the run left no summary of it.
    return fill_dedup_envelope(std::move(source), output_text, options, result, [&](const std::string& path) {
        if (result && result->output && result->output_summary) return *result->output_summary;
        return summarize_source(path, options.limits);
    });
}

}  // namespace kelvane
