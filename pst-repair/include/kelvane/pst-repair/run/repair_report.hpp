#pragma once
// What a repair hands back: the report built from the damage scan (completed
// by a verified recovery), its JSON form, and the report envelope.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-reader/report/json_writer.hpp"
#include "kelvane/pst-report/envelope.hpp"
#include "kelvane/pst-repair/place/recovery_plan.hpp"
#include "kelvane/pst-repair/run/repair_error.hpp"
#include "kelvane/pst-repair/scan/damage_scan.hpp"
#include "kelvane/version.hpp"

namespace kelvane {

enum class RepairStatus : uint8_t { no_damage, scan_only, recovered };
[[nodiscard]] std::string_view repair_status_name(RepairStatus status);

struct RepairCounts {
    uint64_t messages_recoverable = 0;
    uint64_t messages_unrecoverable = 0;
    uint64_t messages_missing = 0;
    uint64_t folders_recoverable = 0;
    uint64_t folders_unreadable = 0;
    uint64_t messages_recovered = 0;
    uint64_t folders_missing = 0;  // hierarchy-table rows whose folder the file lacks
};

struct RepairReport {
    uint32_t schema_version = 1;
    std::string engine_version = std::string(kEngineVersion);
    std::string operation = "repair";
    RepairStatus status = RepairStatus::no_damage;
    std::string source;
    std::string source_sha256;
    RepairCounts counts;
    std::vector<Problem> structural;
    std::vector<ScannedMessage> unrecoverable_messages;
    std::vector<MissingMessage> missing_messages;
    std::vector<ScannedFolder> unreadable_folders;
    std::vector<MissingFolder> missing_folders;
    std::vector<LostNodeRange> lost_node_ranges;
    Placement placement;
    std::optional<std::string> output;
    std::optional<std::string> output_sha256;
    // The source's summary, made beside the scan from its reads (not part of
    // the report's JSON form; the envelope shows it).
    std::optional<SourceSummary> source_summary;
    // The recovered file's summary, made by its reconciliation.
    std::optional<SourceSummary> output_summary;
};

using RepairOutcome = std::expected<RepairReport, RepairError>;

[[nodiscard]] RepairReport build_repair_report(std::string source, std::string source_sha256, const DamageScan& scan);

[[nodiscard]] JsonValue serialize_problem(const Problem& problem);
[[nodiscard]] JsonValue serialize_repair_counts(const RepairCounts& counts);
[[nodiscard]] JsonValue serialize_scanned_folder(const ScannedFolder& folder);
[[nodiscard]] JsonValue serialize_scanned_message(const ScannedMessage& message);
[[nodiscard]] JsonValue serialize_missing_message(const MissingMessage& missing);
[[nodiscard]] JsonValue serialize_missing_folder(const MissingFolder& missing);
[[nodiscard]] JsonValue serialize_lost_node_range(const LostNodeRange& range);
[[nodiscard]] JsonValue serialize_repair_report(const RepairReport& report);

// The summary of a written output, given its display path.
using OutputSummariser = std::function<SourceSummary(const std::string& path)>;

[[nodiscard]] Envelope fill_repair_envelope(SourceSummary source, const std::optional<std::string>& output,
                                            const RepairOutcome& outcome, const OutputSummariser& summarize_output);
// The envelope of `outcome`, what repair_pst_file gave for `source` and
// `output`.
[[nodiscard]] Envelope build_repair_envelope(const std::string& source, const std::optional<std::string>& output,
                                             const ReaderLimits& limits, const RepairOutcome& outcome);

}  // namespace kelvane
