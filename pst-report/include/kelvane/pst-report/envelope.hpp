#pragma once
// The report every operation but "inspect" answers with: its configuration,
// one summary per input and output store, seven optional counters, the checks
// it made, its warnings and errors, and a detail value of its own. One rule,
// settle_report_status, turns errors, checks and warnings into the status,
// and the status gives the run's exit code.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-reader/report/json_writer.hpp"
#include "kelvane/version.hpp"

namespace kelvane {

inline constexpr uint32_t kEnvelopeSchemaVersion = 2;

enum class ReportStatus : uint8_t { passed, passed_with_warnings, failed, incomplete };

// "passed", "passed_with_warnings", "failed", "incomplete".
[[nodiscard]] std::string_view report_status_name(ReportStatus status);
// The run's exit code: 0, 3, 1, 4 in the order of the enumeration.
[[nodiscard]] int report_status_exit_code(ReportStatus status);

struct Check {
    std::string name;                   // what was verified, as a sentence
    bool required = true;               // must run for the report to be complete
    bool ran = false;
    bool passed = false;                // meaningful only when ran
    std::optional<std::string> detail;  // a short figure or explanation
};

// A check that is required and ran, and passed or failed.
[[nodiscard]] Check new_passed_check(std::string_view name, std::optional<std::string> detail = std::nullopt);
[[nodiscard]] Check new_failed_check(std::string_view name, std::optional<std::string> detail = std::nullopt);

struct ReportMessage {
    std::string code;                 // "PST-" a letter and three digits
    std::string message;
    std::optional<std::string> item;  // the message, folder or file concerned

    friend bool operator==(const ReportMessage&, const ReportMessage&) = default;
};

[[nodiscard]] ReportMessage make_report_message(std::string_view code, std::string message,
                                                std::optional<std::string> item = std::nullopt);

// The kit's errors and inspection findings display as their code, a colon
// and their text ("PST-X007: out.pst: ..."). A report message shows its code
// on its own, so the message is the text after that prefix; a text that does
// not begin with `code` and ": " is taken whole.
[[nodiscard]] std::string_view text_after_code(std::string_view display, std::string_view code);
[[nodiscard]] ReportMessage make_coded_report_message(std::string_view code, std::string_view display,
                                                      std::optional<std::string> item = std::nullopt);

// Absent is not zero: an operation sets only the counters that mean
// something for it.
struct ReportCounts {
    std::optional<uint64_t> input_items;
    std::optional<uint64_t> output_items;
    std::optional<uint64_t> skipped;
    std::optional<uint64_t> failed;
    std::optional<uint64_t> recovered;
    std::optional<uint64_t> removed;
    std::optional<uint64_t> duplicates;
};

// One folder of a store's tree below the IPM subtree.
struct FolderSummary {
    std::string name;
    uint64_t items = 0;   // the folder's content count
    uint64_t unread = 0;  // its unread count
    std::vector<FolderSummary> folders;

    friend bool operator==(const FolderSummary&, const FolderSummary&) = default;
};

// One input or output store of an operation (see source_summary.hpp).
struct SourceSummary {
    std::string path;
    uint64_t size_bytes = 0;
    std::string sha256;  // 64 lower-case hex digits; empty when opening or hashing failed
    bool readable = false;
    std::optional<std::string> store_name;
    uint64_t folder_count = 0;
    uint64_t message_count = 0;
    uint64_t attachment_count = 0;
    uint64_t attachment_bytes = 0;
    std::vector<FolderSummary> folders;
    // The top folder: the IPM subtree folder itself, with the messages filed
    // in it (`folders` empty: its subfolders are the list above); absent until
    // the store has been opened.
    std::optional<FolderSummary> top_folder = std::nullopt;
    std::optional<ReportMessage> error;  // absent when readable

    friend bool operator==(const SourceSummary&, const SourceSummary&) = default;
};

// Details written only when the report is written, for an operation whose
// details would be large as a JsonValue (an entry for every message of a
// run): `write` writes one JSON value, objects' members in the byte order of
// their keys like a JsonValue's, so the report's bytes are those of the same
// details set as a value.
class ReportDetailsWriter {
public:
    virtual ~ReportDetailsWriter() = default;
    virtual void write(JsonWriter& w) const = 0;
};

struct Envelope {
    uint32_t schema_version = kEnvelopeSchemaVersion;
    std::string_view engine_version = kEngineVersion;  // constant text
    std::string_view operation;                        // constant text: "import", "split", ...
    ReportStatus status = ReportStatus::incomplete;
    JsonValue configuration = JsonValue::object();
    std::vector<SourceSummary> inputs;
    std::vector<SourceSummary> outputs;
    ReportCounts counts;
    std::vector<Check> checks;
    std::vector<ReportMessage> warnings;
    std::vector<ReportMessage> errors;
    JsonValue details;  // null until the operation sets it
    // When set, writes the details in place of `details`.
    std::shared_ptr<const ReportDetailsWriter> details_writer;
};

// A new envelope for `operation` (a constant text), status incomplete, with
// an empty configuration object, no counters, empty lists and null details.
[[nodiscard]] Envelope new_envelope(std::string_view operation);

// Sets the status by the rule and returns the envelope; nothing else changes:
// 1. an error: failed; 2. a check that ran and did not pass: failed;
// 3. a required check that did not run: incomplete; 4. a warning:
// passed_with_warnings; 5. otherwise passed.
[[nodiscard]] Envelope settle_report_status(Envelope envelope);
// The status the rule gives, without changing the envelope.
[[nodiscard]] ReportStatus report_status_by_rule(const Envelope& envelope);

// The envelope as a pretty JSON document (two-space indentation, members in
// the declared order, objects inside configuration and details in key byte
// order, absent values as null, no final line break). Writes the stored
// status; it does not settle. A writer fault is an InternalFault
// "report serializes".
[[nodiscard]] std::string write_report_json(const Envelope& envelope);

// The JSON objects of the envelope's parts, for documents that embed them.
void write_json(JsonWriter& w, const SourceSummary& summary);
void write_json(JsonWriter& w, const FolderSummary& folder);
void write_json(JsonWriter& w, const ReportMessage& message);
void write_json(JsonWriter& w, const ReportCounts& counts);
void write_json(JsonWriter& w, const Check& check);

}  // namespace kelvane
