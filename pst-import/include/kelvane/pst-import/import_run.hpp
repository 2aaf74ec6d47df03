#pragma once
// The "import" operation: EML files, MBOX files, .msg files and directory
// trees of them turned into one new PST. The plan is gathered (each message
// parsed once and kept as its place in its input and its digests, beyond a
// small budget of messages kept whole), the store
// built, written under its ".partial" name, read back, inspected, proven
// equal to the plan and committed to its final name without replacing, once
// every input file read is proven unchanged since it was read (an error
// "input {} changed during the import" for each one that changed). The dry
// run builds the store in memory, verifies the image and proves the inputs
// the same way; it writes nothing. A run in which no input gave a message
// while some were skipped fails (PST-E007) before anything is built. Every
// outcome is an Envelope.
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"
#include "kelvane/pst-format/workers.hpp"
#include "kelvane/pst-import/import_file_system.hpp"
#include "kelvane/pst-import/import_message_source.hpp"
#include "kelvane/pst-import/import_records.hpp"
#include "kelvane/pst-report/envelope.hpp"
#include "kelvane/pst-writer/ltp/writer_error.hpp"
#include "kelvane/pst-writer/ndb_write_error.hpp"
#include "kelvane/pst-writer/pst_output.hpp"

namespace kelvane {

inline constexpr std::string_view kCheckInspected = "output inspected from disk";
inline constexpr std::string_view kCheckVerified = "every message, recipient and attachment equals what was imported";
inline constexpr std::string_view kCheckDryRun = "store built and verified in memory (dry run)";

// How a run works, not what it produces: the report and the written bytes
// are the same for any settings.
struct ImportRunSettings {
    // Threads that parse messages (0: the calling thread alone; unset:
    // default_pool_workers()).
    Workers workers;
    // Input bytes of messages the plan keeps whole before it keeps only
    // where they came from (and reads them again when the store is built).
    uint64_t held_message_bytes = kImportHeldMessageBytes;
    // The most messages of an MBOX file parsed together.
    size_t batch_messages = kImportBatchMessages;
};

// The writing run over the real file system.
[[nodiscard]] Envelope run_import(const std::vector<std::string>& inputs, const std::string& output_path,
                                  const ImportOptions& options, const ReaderLimits& limits);

// The dry run: the output path's display text, whether it exists (its
// metadata can be read, links followed), then run_import_in_memory over the
// real file system.
[[nodiscard]] Envelope run_import_dry_run(const std::vector<std::string>& inputs, const std::string& output_path,
                                          const ImportOptions& options, const ReaderLimits& limits);

[[nodiscard]] Envelope run_import_in_memory(ImportFileSystem& fs, const std::vector<std::string>& inputs,
                                            std::string_view output_text, bool output_exists,
                                            const ImportOptions& options, const ReaderLimits& limits,
                                            const ImportRunSettings& settings = {});

// The writing run over any file system (run_import passes the real one).
[[nodiscard]] Envelope run_import_with(ImportFileSystem& fs, const std::vector<std::string>& inputs,
                                       const std::string& output_path, const ImportOptions& options,
                                       const ReaderLimits& limits, const ImportRunSettings& settings = {});

// A writer error as a report error: its code, its display text without the
// code in front, no item.
[[nodiscard]] ReportMessage writer_error_to_report(const WriterError& error);

// An output I/O error as a writer error is io_error_to_writer_error
// (pst-writer/pst_output.hpp): already-exists as PST-X006 for the output, any
// other as PST-X007 with the output and the error's text.

// PST-X006 "{output}: appeared during the run; not replaced" for an
// already-exists error, "{output}: {error text}" for any other.
[[nodiscard]] ReportMessage note_output_appeared(std::string_view output_text, const std::error_code& error);

}  // namespace kelvane
