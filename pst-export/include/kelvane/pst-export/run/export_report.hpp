#pragma once
// The report of an export: the run's result, a report or an error, in the
// common envelope, with the source summarized again. It never fails.
#include <string>

#include "kelvane/pst-export/run/export_run.hpp"
#include "kelvane/pst-reader/report/json_writer.hpp"
#include "kelvane/pst-report/envelope.hpp"
#include "kelvane/pst-report/source_summary.hpp"

namespace kelvane {

// Summarizes the source under the options' limits, then
// assemble_export_checks.
[[nodiscard]] Envelope build_export_report(const std::string& source_path, const std::string& output_path,
                                           const ExportOptions& options, const ExportResult& result);

// The settled envelope from the source's summary and the output path text.
[[nodiscard]] Envelope assemble_export_checks(SourceSummary source, const std::string& output_text,
                                              const ExportOptions& options, const ExportResult& result);

// The report object of the details.
[[nodiscard]] JsonValue write_export_report_json(const ExportReport& report);

}  // namespace kelvane
