/*
 * Builds the report envelope, settles its status and renders it as pretty JSON. An envelope starts
 * in new_envelope, gathers checks, warnings and errors, and then passes through
 * settle_report_status. The JSON writer prints the status stored in the envelope and does not work
 * it out again, so the envelope has to be settled after its last change. The write_json overloads
 * emit one object each, in a fixed key order, and write_envelope joins them into the report.
 */
#include "kelvane/pst-report/envelope.hpp"

#include "kelvane/pst-format/internal_fault.hpp"

namespace kelvane {

std::string_view report_status_name(ReportStatus status) {
    switch (status) {
        case ReportStatus::passed: return "passed";
        case ReportStatus::passed_with_warnings: return "passed_with_warnings";
        case ReportStatus::failed: return "failed";
        case ReportStatus::incomplete: return "incomplete";
    }
    // Reached when the value matches no enumerator, as after a cast from an integer. With no
    // default case in the switch, a compiler can still warn about an enumerator that was added but
    // not handled.
    throw InternalFault("report status out of range");
}

// The four codes differ, so a calling script can tell a run with warnings (3) from a clean one
// (0), and an incomplete run (4) from a failed one (1).
int report_status_exit_code(ReportStatus status) {
    switch (status) {
        case ReportStatus::passed: return 0;
        case ReportStatus::passed_with_warnings: return 3;
        case ReportStatus::failed: return 1;
        case ReportStatus::incomplete: return 4;
    }
    throw InternalFault("report status out of range");
}

Check new_passed_check(std::string_view name, std::optional<std::string> detail) {
    // The three flags are required, ran and passed, in the field order of Check.
    return Check{std::string(name), true, true, true, std::move(detail)};
}

Check new_failed_check(std::string_view name, std::optional<std::string> detail) {
    return Check{std::string(name), true, true, false, std::move(detail)};
}

ReportMessage make_report_message(std::string_view code, std::string message, std::optional<std::string> item) {
    return ReportMessage{std::string(code), std::move(message), std::move(item)};
}

std::string_view text_after_code(std::string_view display, std::string_view code) {
    // The size test comes first so that the two characters after the code exist. With code
    // "PST-H004", "PST-H004: bad header" becomes "bad header", while "PST-H0041: x" stays whole
    // because ": " does not follow the code. An empty code strips nothing, even from a text that
    // begins with ": ".
    if (!code.empty() && display.size() >= code.size() + 2 && display.starts_with(code) &&
        display.substr(code.size(), 2) == ": ") {
        display.remove_prefix(code.size() + 2);
    }
    return display;
}

ReportMessage make_coded_report_message(std::string_view code, std::string_view display,
                                        std::optional<std::string> item) {
    return make_report_message(code, std::string(text_after_code(display, code)), std::move(item));
}

Envelope new_envelope(std::string_view operation) {
    Envelope e;
    e.operation = operation;
    return e;
}

ReportStatus report_status_by_rule(const Envelope& envelope) {
    if (!envelope.errors.empty()) return ReportStatus::failed;
    // Failed checks get a full pass before missing ones are looked for. With a required check that
    // did not run followed by one that ran and failed, a single loop would answer incomplete
    // instead of failed. The required flag is not asked here, so a failed optional check fails the
    // report too.
    for (const Check& c : envelope.checks) {
        if (c.ran && !c.passed) return ReportStatus::failed;
    }
    for (const Check& c : envelope.checks) {
        if (c.required && !c.ran) return ReportStatus::incomplete;
    }
    if (!envelope.warnings.empty()) return ReportStatus::passed_with_warnings;
    return ReportStatus::passed;
}

Envelope settle_report_status(Envelope envelope) {
    envelope.status = report_status_by_rule(envelope);
    return envelope;
}

void write_json(JsonWriter& w, const ReportMessage& message) {
    w.begin_object();
    w.member_string("code", message.code);
    w.member_string("message", message.message);
    w.member("item", message.item);
    w.end_object();
}

namespace {

// A folder's own keys, without its "folders".
void write_folder_counts(JsonWriter& w, const FolderSummary& f) {
    w.member_string("name", f.name);
    w.member_u64("items", f.items);
    w.member_u64("unread", f.unread);
}

}  // namespace

void write_json(JsonWriter& w, const FolderSummary& f) {
    w.begin_object();
    write_folder_counts(w, f);
    // Recurses through the children, so the nesting of the JSON follows the folder tree.
    w.member("folders", f.folders);
    w.end_object();
}

void write_json(JsonWriter& w, const SourceSummary& s) {
    w.begin_object();
    w.member_string("path", s.path);
    w.member_u64("size_bytes", s.size_bytes);
    w.member_string("sha256", s.sha256);
    w.member_bool("readable", s.readable);
    w.member("store_name", s.store_name);
    w.member_u64("folder_count", s.folder_count);
    w.member_u64("message_count", s.message_count);
    w.member_u64("attachment_count", s.attachment_count);
    w.member_u64("attachment_bytes", s.attachment_bytes);
    w.member("folders", s.folders);
    // The top folder: the keys of a folder without its "folders".
    w.key("top_folder");
    if (s.top_folder) {
        w.begin_object();
        write_folder_counts(w, *s.top_folder);
        w.end_object();
    } else {
        w.null();
    }
    w.member("error", s.error);
    w.end_object();
}

void write_json(JsonWriter& w, const ReportCounts& counts) {
    w.begin_object();
    w.member("input_items", counts.input_items);
    w.member("output_items", counts.output_items);
    w.member("skipped", counts.skipped);
    w.member("failed", counts.failed);
    w.member("recovered", counts.recovered);
    w.member("removed", counts.removed);
    w.member("duplicates", counts.duplicates);
    w.end_object();
}

void write_json(JsonWriter& w, const Check& c) {
    w.begin_object();
    w.member_string("name", c.name);
    w.member_bool("required", c.required);
    w.member_bool("ran", c.ran);
    w.member_bool("passed", c.passed);
    w.member("detail", c.detail);
    w.end_object();
}

namespace {

std::string write_envelope(const Envelope& e) {
    JsonWriter w(JsonStyle::pretty);
    w.begin_object();
    w.member_u64("schema_version", e.schema_version);
    w.member_string("engine_version", e.engine_version);
    w.member_string("operation", e.operation);
    w.member_string("status", report_status_name(e.status));
    w.member("configuration", e.configuration);
    w.member("inputs", e.inputs);
    w.member("outputs", e.outputs);
    w.member("counts", e.counts);
    w.member("checks", e.checks);
    w.member("warnings", e.warnings);
    w.member("errors", e.errors);
    // A details_writer takes precedence over the stored details value. It writes just the value,
    // so the key has to be put out before it runs.
    if (e.details_writer) {
        w.key("details");
        e.details_writer->write(w);
    } else {
        w.member("details", e.details);
    }
    w.end_object();
    return w.take();
}

}  // namespace

std::string write_report_json(const Envelope& envelope) {
    try {
        return write_envelope(envelope);
    } catch (const InternalFault&) {
        // Replaces the inner message with one fixed text, whether the fault came from an unknown
        // status or from the JSON writer.
        throw InternalFault("report serializes");
    }
}

}  // namespace kelvane
