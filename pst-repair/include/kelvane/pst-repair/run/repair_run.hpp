#pragma once
// The repair run: the source hashed, opened leniently and scanned; with an
// output and damage found, the recoverable content placed, recovered through
// the merge builder into a fresh store, written under the ".partial" name,
// proven (inspection, a second scan, reconciliation with the source, hashes)
// and only then committed without replacing anything.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvane/pst-format/le/debug_quote.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-merge/merge_input.hpp"
#include "kelvane/pst-merge/reconcile.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "kelvane/pst-reader/storage/output_storage.hpp"
#include "kelvane/pst-repair/run/repair_report.hpp"
#include "kelvane/pst-repair/scan/block_check.hpp"
#include "kelvane/pst-report/source_summary.hpp"

namespace kelvane {

[[nodiscard]] RepairOutcome repair_pst_file(const std::string& source, const std::optional<std::string>& output,
                                            const ReaderLimits& limits);

[[nodiscard]] RepairOutcome run_repair(const std::string& source_text, InputFile source,
                                       const std::optional<OutputLocation>& output, const ReaderLimits& limits);

// What the proof of the written file found: the messages proven in it and
// its summary, built by its reconciliation over the file the proof holds
// open (the summary summarize_source gives of it, shown as `shown_as`, its
// SHA-256 left for the caller to fill in with the digest the proof took).
struct RecoveredFileProof {
    uint64_t messages = 0;
    SourceSummary summary;
};

// The proof of the written file, or the first failure; `recoverable` is the
// count of the scan's recoverable messages. With `checked`, the blocks of
// `written` that a check over the same bytes has proven already (an
// inspection of it that passed): the re-scan takes them over instead of
// reading them again. `input_digests`: the entries' input digests the build
// took where it read the messages (MergedStore::input_digests), which the
// reconciliation uses instead of reading those messages again. The second
// scan digests each message of `written` where it reads it, and the
// reconciliation takes those digests (and the attachment counts of the
// file's summary) instead of reading the messages again: the proof is the
// one the two steps give run apart.
[[nodiscard]] RepairResult<RecoveredFileProof> verify_recovered_file(
    uint64_t recoverable, std::span<const MergeInput> inputs, std::span<const ReconcileEntry> entries,
    const InputFile& written, const ReaderLimits& limits, const std::string& shown_as,
    const CheckedBlocks* checked = nullptr, std::span<const std::optional<MessageDigest>> input_digests = {});

// The debug form of a problem in the failure texts (that of an optional text
// is debug_optional_text, debug_quote.hpp).
[[nodiscard]] std::string debug_problem(const Problem& problem);

}  // namespace kelvane
