#pragma once
// The convert operation: an OST or PST file into a new PST, by merging it
// into a fresh, empty store built in memory ("(new PST)") whose record key
// comes from the source's content. Writing, proving and committing are the
// merge's.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-merge/merge_report.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "kelvane/pst-reader/storage/output_storage.hpp"

namespace kelvane {

inline constexpr std::string_view kConvertBaseLabel = "(new PST)";

// The file name without its directory (after the last '/' or '\') and
// without its last extension: "mail.2024.pst" gives "mail.2024", ".pst" "".
[[nodiscard]] std::string store_name_from_path(std::string_view file_name);

// The first 16 bytes of SHA-256 over "pst-convert" and the source's SHA-256
// as 64 lower-case hex digits.
[[nodiscard]] std::array<uint8_t, 16> derive_convert_record_key(std::string_view source_sha256);

// Opens the source, refuses an output that is the source or has no file
// name, and merges the source into a new empty store at the output path.
[[nodiscard]] MergeOutcome run_convert(const std::string& source_path, const std::string& output_path,
                                       const ReaderLimits& limits);

// The same over a source the caller opened, without the comparison of the
// source's and the output's paths; with `dry_run` (the command runner's dry
// run) the converted store is built and reconciled in a scratch file and
// nothing is written at the output.
[[nodiscard]] MergeOutcome run_convert_in_memory(std::string source_label, InputFile source,
                                                 const std::string& output_path, const ReaderLimits& limits,
                                                 bool dry_run);

// The merge report of the outcome, retitled "convert": one input summary
// (the source), configuration {"folders": "merge", "output": ...}, the
// source's messages as input items and no duplicates count.
[[nodiscard]] Envelope build_convert_report(SourceSummary source_summary, std::string_view output_text,
                                            const ReaderLimits& limits, const MergeOutcome& outcome,
                                            const OutputSummarizer& summarize_written_output);
[[nodiscard]] Envelope report_convert(const std::string& source_path, const std::string& output_path,
                                      const ReaderLimits& limits, const MergeOutcome& outcome);

}  // namespace kelvane
