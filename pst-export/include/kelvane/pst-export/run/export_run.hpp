#pragma once
// The export run: one PST or OST turned into one ZIP archive of EML files,
// of MBOX files (one per folder) or of Outlook .msg files. The source is
// hashed, inspected and loaded (by default its mailbox listed, each message's
// load check made by the conversion that reads it, the load settled before
// the archive is complete and before any failure is returned, so that its
// error comes first as if it had run first); the archive is written under
// its name followed by ".partial", forced to disk, reopened, hashed, read
// back entry by entry (every message parsed again and compared with what was
// written), hashed again, the source hashed again, and only then given its
// final name without replacing anything. A failure while writing removes the partial
// file; a failure after it is complete leaves it under its ".partial" name.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/pst-export/run/export_error.hpp"
#include "kelvane/pst-format/workers.hpp"
#include "kelvane/pst-export/run/export_names.hpp"
#include "kelvane/pst-export/run/read_back.hpp"
#include "kelvane/pst-export/zip/zip_writer.hpp"
#include "kelvane/pst-format/messaging/name_to_id_map.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-report/source_summary.hpp"
#include "kelvane/pst-split/deferred_load.hpp"
#include "kelvane/pst-split/mailbox.hpp"
#include "kelvane/version.hpp"

namespace kelvane {

enum class ExportFormat : uint8_t { eml = 0, mbox = 1, msg = 2 };

// "eml", "mbox", "msg".
[[nodiscard]] std::string_view export_format_name(ExportFormat format);

struct ExportOptions {
    ReaderLimits limits;
    ExportFormat format = ExportFormat::eml;
    // The threads that read and convert messages beside the writing loop;
    // by default pool_workers_for the source. The archive, the report and
    // every progress report are the same for any number.
    Workers workers;
    // The bytes of converted messages that may wait for the writing loop at
    // once; a message whose content alone is larger is converted on the
    // calling thread.
    uint64_t bytes_in_flight = uint64_t{64} << 20;
    // Where the mailbox load's check of each message is made: by the
    // conversions, over the open that reads the message anyway, the rest by
    // the load's own step before the archive is complete (true); or by the
    // whole load before anything else. The outcome is the same either way;
    // the first reads each exported message once.
    bool defer_load_checks = true;
};

// Notes of the run.
inline constexpr const char* kNoteMessageNotExported = "PST-W505";
inline constexpr const char* kNoteNamedPropertiesLeftOut = "PST-W507";

// One warning of the run; item is the message's name.
struct ExportReportNote {
    std::string code;
    std::string message;
    std::string item;

    bool operator==(const ExportReportNote&) const = default;
};

struct ExportFileSummary {
    std::string path;
    uint64_t size_bytes = 0;
    std::string sha256;

    bool operator==(const ExportFileSummary&) const = default;
};

struct ExportReport {
    uint32_t schema_version = 1;
    std::string engine_version = std::string(kEngineVersion);
    std::string operation = "export";
    ExportFormat format = ExportFormat::eml;
    ExportFileSummary source;
    ExportFileSummary output;
    uint64_t folders = 0;   // exported folders, empty ones included
    uint64_t messages = 0;  // messages written to the archive
    uint64_t skipped = 0;   // messages not exported
    std::vector<ExportReportNote> notes;
    // The source's summary, built by the run over its opened source once
    // the archive was committed; the report shows it.
    std::optional<SourceSummary> source_summary;
};

using ExportResult = std::expected<ExportReport, ExportError>;

// What the read-back expects, filled while writing: per EML or ".mbox" entry
// the records of its messages in writing order, per .msg entry its model's
// digest; each with the message's NID for the failure texts.
struct ExportExpectations {
    std::map<std::string, std::vector<std::pair<NodeId, ReadBackRecord>>> records;
    std::map<std::string, std::pair<NodeId, ReadBackDigest>> msg_digests;
};

// The counters of the writing loop.
struct ExportCounters {
    uint64_t exported = 0;
    uint64_t skipped = 0;
    uint64_t total = 0;
};

// Where the messages of the folder the export starts on go: entries at the
// archive's top level, and for "mbox" the entry of that name.
struct ExportRootMessages {
    std::vector<NodeId> message_nids;
    std::string mbox_entry_name;
};

[[nodiscard]] ExportResult run_export(const std::string& source_path, const std::string& output_path,
                                      const ExportOptions& options);

// Writes the entries of the top-level messages and then of every folder.
// A failure of the ZIP writer: PST-T002 for an I/O error of the output file,
// PST-T003 "writing the archive: {}" for any other. With `summary_counts`,
// the source summary's count of each message converted on a worker is kept
// there (source_summary.hpp). With `load_checks`, the deferred load's check
// of each message whose node the conversion opened is recorded there, in
// the run's order.
[[nodiscard]] std::expected<void, ExportError> export_folder_messages(
    const ExportRootMessages& root, const std::vector<ExportFolder>& folders, const ExportOptions& options,
    ZipWriter& writer, ExportCounters& counters, const PstFile& file, std::vector<ExportReportNote>& notes,
    const NameToIdMap* names, ExportExpectations& expectations, const std::string& output_display,
    MessageAttachmentRecords* summary_counts = nullptr, DeferredMessageChecks* load_checks = nullptr);

// The central directory and the end records; the output file handed back.
[[nodiscard]] std::expected<ZipArchiveEnd, ExportError> finish_export_archive(ZipWriter writer,
                                                                             const std::string& output_display);

// Reads every entry of the written archive back and compares it with the
// expectations, which it consumes: an entry is matched once, so a repeated
// entry fails as unexpected. Failures are PST-T003. The .msg entries are
// read and parsed on `workers` threads (by default default_pool_workers();
// none when the archive does not allow concurrent reads), with the result,
// the first failure and the progress reports of reading them on this one.
[[nodiscard]] std::expected<void, ExportError> verify_export_archive(const ReadAt& archive, ExportFormat format,
                                                                    ExportExpectations expectations,
                                                                    uint64_t exported, Workers workers = {});

// The folder with this NID in `folder`'s subtree (itself first, then each
// child's subtree in order), or null.
[[nodiscard]] const MailboxFolder* find_folder_node(NodeId nid, const MailboxFolder& folder);

}  // namespace kelvane
