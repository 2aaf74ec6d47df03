#pragma once
// What a dedup run is asked (DedupOptions) and what it answers: the typed
// report of a successful run, its JSON form (every object's keys in byte
// order), and the report envelope of a run's result, success or failure.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kelvane/pst-dedup/group/group.hpp"
#include "kelvane/pst-dedup/run/dedup_error.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-reader/report/json_writer.hpp"
#include "kelvane/pst-report/envelope.hpp"
#include "kelvane/version.hpp"

namespace kelvane {

struct DedupOptions {
    ReaderLimits limits = standard_reader_limits();
    DedupMode mode = DedupMode::exact;
    DedupScope scope = DedupScope::folder;
};

struct DedupFileSummary {
    std::string path;
    uint64_t size_bytes = 0;
    std::string sha256;
    uint64_t messages = 0;

    friend bool operator==(const DedupFileSummary&, const DedupFileSummary&) = default;
};

struct DedupReport {
    uint32_t schema_version = 1;
    std::string engine_version = std::string(kEngineVersion);
    std::string operation = "dedup";
    std::string status;  // "complete" after a verified write, "report_only" otherwise
    DedupFileSummary source;
    std::optional<DedupFileSummary> output;
    DedupPlan plan;
    // The source's summary, built by the run over its opened source (a
    // copy's once it was committed); the envelope shows it.
    std::optional<SourceSummary> source_summary;
    // The copy's summary, built by its proof over the copy it held open.
    std::optional<SourceSummary> output_summary;
};

using DedupOutcome = DedupResult<DedupReport>;

// The warning of a message left out of the grouping.
inline constexpr std::string_view kDedupUnkeyedWarning = "PST-W601";

[[nodiscard]] JsonValue serialize_dedup_mode(DedupMode mode);    // "exact", "content"
[[nodiscard]] JsonValue serialize_dedup_scope(DedupScope scope);  // "folder", "store"
[[nodiscard]] JsonValue serialize_dedup_policy(const DedupPolicy& policy);
[[nodiscard]] JsonValue serialize_dedup_entry(const DedupEntry& entry);
[[nodiscard]] JsonValue serialize_duplicate_group(const DuplicateGroup& group);
[[nodiscard]] JsonValue serialize_dedup_plan(const DedupPlan& plan);
[[nodiscard]] JsonValue serialize_dedup_file_summary(const DedupFileSummary& summary);
[[nodiscard]] JsonValue serialize_dedup_report(const DedupReport& report);

using WrittenOutputSummarizer = std::function<SourceSummary(const std::string& output_path)>;

// The envelope of a run from the source's summary, the output path as text
// (none without an output), the options and the run's result.
[[nodiscard]] Envelope fill_dedup_envelope(SourceSummary source, const std::optional<std::string>& output_text,
                                           const DedupOptions& options, const DedupOutcome& result,
                                           const WrittenOutputSummarizer& summarize_written_output);

// fill_dedup_envelope with the source summarized from its path and the
// written output summarized from the report's output path.
[[nodiscard]] Envelope build_dedup_envelope(const std::string& source_path, const std::optional<std::string>& output_path,
                                            const DedupOptions& options, const DedupOutcome& result);

}  // namespace kelvane
