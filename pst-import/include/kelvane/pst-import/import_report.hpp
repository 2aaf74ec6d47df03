#pragma once
// The import's report: the envelope begun at the start of every run with its
// configuration, and everything the plan knows (counts, one warning per
// skipped input and per note of an imported message, the details) added as
// soon as the plan is gathered, so that every import report carries them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-import/import_records.hpp"
#include "kelvane/pst-report/envelope.hpp"

namespace kelvane {

// A new "import" envelope with its configuration: dry_run (true, only in a
// dry run), import_time (the FILETIME), input (the input paths as text, in
// request order), output (the output text) and store_name.
[[nodiscard]] Envelope begin_import_report(const std::vector<std::string>& inputs, std::string_view output_text,
                                           const ImportOptions& options, bool dry_run);

// The warning that follows the listed skips when more were met than the
// details list: "{n} more inputs skipped; only the first {listed} skips are
// listed", without item.
inline constexpr std::string_view kWarningSkipsUnlisted = "PST-W113";
[[nodiscard]] std::string skips_unlisted_text(uint64_t unlisted);

// Counts input_items (imported + skipped) and skipped, every skip listed or
// not; the warnings (every listed skipped entry as "skipped: {reason}", the
// count of the unlisted ones, then every note of every imported message, each
// with its origin as item) and the details.
void build_import_report(Envelope& envelope, const ImportDetails& details);

// A run in which no input gave a message while at least one was skipped
// imported nothing: it fails with this error instead of writing an empty
// store, "no input gave a message ({skipped} skipped); nothing was written"
// ("... a real run would write nothing" in a dry run), without item. An
// input that holds no message and is not skipped (an empty MBOX file, an
// empty directory) still gives its store.
inline constexpr std::string_view kErrorNothingImported = "PST-E007";
[[nodiscard]] std::optional<ReportMessage> nothing_imported_error(const ImportDetails& details, bool dry_run);

// The origin as a report item: its path, and " #{index}" for a message of an
// MBOX file.
[[nodiscard]] std::string import_origin_text(const InputOrigin& origin);

}  // namespace kelvane
