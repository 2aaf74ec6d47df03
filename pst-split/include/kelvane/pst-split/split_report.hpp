#pragma once
// The report of a split: the envelope filled from the run's outcome, a
// manifest or a failure, with the source's summary and, for a written run,
// one summary per part. It never fails.
#include <functional>
#include <string>
#include <vector>

#include "kelvane/pst-report/envelope.hpp"
#include "kelvane/pst-split/split_plan.hpp"
#include "kelvane/pst-split/split_run.hpp"

namespace kelvane {

// The summary of one written part, given its file name.
using PartSummariser = std::function<SourceSummary(const std::string& file_name)>;

// Summarises the source (as it is now) and every written part, then
// build_split_report.
[[nodiscard]] Envelope report_split(const std::string& source_path, const SplitOptions& options,
                                    const SplitOutcome& outcome);

// The settled envelope of a split from its parts.
[[nodiscard]] Envelope build_split_report(const SourceSummary& source, const SplitOptions& options,
                                          const SplitOutcome& outcome, const PartSummariser& summarise_part);

// One report message per note, in order; a note's NID as its item "0x{:X}".
[[nodiscard]] std::vector<ReportMessage> collect_split_note_messages(const std::vector<SplitNote>& notes);

}  // namespace kelvane
