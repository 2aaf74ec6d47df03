#pragma once
// The record of a successful merge and the report envelope made from a
// run's outcome, for merge and (retitled) for convert.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-merge/merge_error.hpp"
#include "kelvane/pst-merge/merge_input.hpp"
#include "kelvane/pst-reader/report/json_writer.hpp"
#include "kelvane/pst-report/envelope.hpp"
#include "kelvane/version.hpp"

namespace kelvane {

inline constexpr uint32_t kMergeReportSchemaVersion = 1;

// One input line, in input order, skipped inputs included.
struct MergeInputReport {
    std::string path;  // the label
    std::string sha256;
    std::optional<SkipReason> skipped;
    uint64_t size_bytes = 0;
    uint64_t messages = 0;  // 0 for a skipped input
};

struct MergeOutputReport {
    std::string path;  // the final path as text
    std::string sha256;
    uint64_t size_bytes = 0;
    uint64_t messages = 0;
    uint64_t duplicates = 0;
    bool written = false;  // false after a dry run
    uint64_t left_out = 0;  // input messages left out on purpose (outside their IPM subtree)
};

struct MergeReport {
    std::vector<MergeInputReport> inputs;
    MergeOutputReport output;
    std::vector<MergeNote> notes;  // the builder's, then one PST-W306 per skipped input
    std::string engine_version = std::string(kEngineVersion);
    std::string operation = "merge";
    uint32_t schema_version = kMergeReportSchemaVersion;
    FolderMode folders = FolderMode::merge;
    OnError on_error = OnError::stop;
    // A run that wrote its output: the summary of each input line's file
    // (none for a skipped input or one not read from a file), built over
    // the input as the run opened it once every input was proven unchanged.
    // Not part of the record's JSON.
    std::vector<std::optional<SourceSummary>> input_summaries;
    // A run that wrote its output: its summary, built by the reconciliation
    // over the output as it opened it. Not part of the record's JSON.
    std::optional<SourceSummary> output_summary;
};

using MergeOutcome = MergeResult<MergeReport>;

// The record as a JSON value (members in key order at every level).
[[nodiscard]] JsonValue serialize_merge_report(const MergeReport& report);
[[nodiscard]] JsonValue serialize_merge_input(const MergeInputReport& input);
[[nodiscard]] JsonValue serialize_merge_output(const MergeOutputReport& output);
[[nodiscard]] JsonValue serialize_skip_reason(const std::optional<SkipReason>& skipped);

// The summary of the written output, made only when the run wrote one.
using OutputSummarizer = std::function<SourceSummary()>;

// The settled envelope of a merge outcome with the given input summaries.
[[nodiscard]] Envelope build_merge_report(std::vector<SourceSummary> input_summaries, std::string_view output_text,
                                          const MergeOptions& options, const MergeOutcome& outcome,
                                          const OutputSummarizer& summarize_written_output);

// The digest of input `index` a run that wrote its output proved (hashed
// before and again after the run), when its report line is that input's
// (`label`) and it was loaded; empty otherwise. The reports' summaries take
// it instead of hashing the file once more.
[[nodiscard]] std::string_view proven_input_sha256(const MergeOutcome& outcome, size_t index, std::string_view label);

// The summary of input `index` for the report: the one the run built over
// its opened input when its report line is that input's (`label`), else
// summarize_source of `path` with the digest the run proved.
[[nodiscard]] SourceSummary input_summary(const MergeOutcome& outcome, size_t index, const std::string& path,
                                          const ReaderLimits& limits);

// The written output's summary for the report: the one the run built over
// the output it wrote, under the output's path. Only for a run that wrote
// its output.
[[nodiscard]] SourceSummary written_output_summary(const MergeOutcome& outcome, const std::string& output_path);

// Summarises every input path, with the written output's summary the run
// built, then build_merge_report.
[[nodiscard]] Envelope report_merge(const std::vector<std::string>& input_paths, const std::string& output_path,
                                    const MergeOptions& options, const MergeOutcome& outcome);

// A path as report text: invalid UTF-8 as U+FFFD.
[[nodiscard]] std::string path_text(std::string_view path);

}  // namespace kelvane
