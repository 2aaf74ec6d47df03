#include "kelvane/pst-export/run/export_run.hpp"

#include <fmt/format.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "kelvane/pst-format/le/utf8.hpp"
#include "kelvane/pst-format/messaging/name_to_id_map_reader.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-format/ndb/pst_source.hpp"
#include "kelvane/pst-reader/file/file_hash.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"
#include "kelvane/pst-reader/storage/output_failure_error.hpp"
#include "kelvane/pst-reader/storage/output_storage.hpp"
#include "kelvane/pst-reader/storage/output_target.hpp"
#include "kelvane/pst-reader/storage/partial_output.hpp"
#include "kelvane/pst-report/envelope.hpp"
#include "kelvane/pst-split/source_admission.hpp"

namespace kelvane {
namespace {

// The archive is not inspected: it is no store.
constexpr OutputFailureTexts kArchiveFailureTexts{.fails_inspection = {},
                                                  .changed = "the archive changed in storage during verification"};

ExportError rejected(std::string text) { return ExportError::source_rejected(std::move(text)); }

ExportResult run_export_opened(const std::string& source_text, const InputFile& source, const OutputLocation& target,
                               const ExportOptions& options) {
    const std::string& dir = target.directory;
    const std::string& name = target.name;
    const std::string joined = display_joined_path(dir, name);

    // The source: hashed and inspected in one read, opened, loaded (or
    // listed, each message's check left to the conversion that opens it).
    auto admitted = options.defer_load_checks
                        ? admit_source(source_text, source, options.limits, {}, DeferredLoadOptions{.keep_subjects = false})
                        : admit_source(source_text, source, options.limits);
    if (!admitted) return std::unexpected(rejected(std::move(admitted.error().text)));
    // A deferred load is settled before any outcome of the run: a source the
    // whole load refuses is refused with its error, whatever the run met.
    const auto load_refusal = [&]() -> std::optional<ExportError> {
        auto refusal = settle_admitted_load(*admitted);
        if (!refusal) return std::nullopt;
        return rejected(std::move(refusal->text));
    };
    const auto fail = [&](ExportError error) -> ExportResult {
        if (auto refusal = load_refusal()) return std::unexpected(std::move(*refusal));
        return std::unexpected(std::move(error));
    };
    const PstFile& file = admitted->file;
    const Mailbox& mailbox = admitted->mailbox;
    DeferredMessageChecks* load_checks = admitted->deferred ? &*admitted->deferred : nullptr;
    const MailboxFolder* ipm = find_folder_node(mailbox.ipm_subtree_nid, mailbox.root_folder);
    if (!ipm) return fail(rejected("no IPM subtree"));
    std::vector<ExportFolder> folders;
    assign_export_folder_paths(*ipm, "", folders);
    ExportRootMessages root;
    for (const MessageSummary& m : ipm->messages) root.message_nids.push_back(m.nid);
    root.mbox_entry_name = export_root_name(*ipm) + ".mbox";

    if (const auto existing = find_existing_output(dir, name)) {
        return fail(ExportError::io(*existing, std::string(kOutputExists)));
    }
    std::optional<NameToIdMap> names;
    if (options.format == ExportFormat::msg) {
        auto read = read_name_to_id_map_strict(file);
        if (!read) return fail(rejected(fmt::format("name map: {}", read.error().to_string())));
        names = std::move(*read);
    }

    // The archive written under the partial name, forced to disk; a failure
    // on the way removes the partial file.
    ExportCounters counters;
    counters.total = root.message_nids.size();
    for (const ExportFolder& f : folders) counters.total += f.message_nids.size();
    std::vector<ExportReportNote> notes;
    ExportExpectations expectations;
    MessageAttachmentRecords summary_counts;
    const auto write_archive = [&](OutputFile created) -> std::expected<PartialWritten, ExportError> {
        ZipWriter writer(std::move(created));
        auto exported = export_folder_messages(root, folders, options, writer, counters, file, notes,
                                               names ? &*names : nullptr, expectations, joined, &summary_counts,
                                               load_checks);
        // Settled while a failure still removes the partial file: a source
        // the whole load refuses leaves nothing behind.
        if (auto refusal = load_refusal()) return std::unexpected(std::move(*refusal));
        KV_TRY(exported);
        KV_TRY_ASSIGN(auto end, finish_export_archive(std::move(writer), joined));
        return PartialWritten{std::move(end.output), end.length};
    };
    // The complete archive proven from storage (hashed, every entry read back
    // and compared, hashed again), the source unchanged, then committed. A
    // failure to create, write or sync removes the partial file; from the
    // reopen on a failure leaves it under its partial name.
    const auto verify = [&](const InputFile& archive) {
        return verify_export_archive(archive, options.format, std::move(expectations), counters.exported,
                                     options.workers);
    };
    // It only reads the source, so it runs while the archive is hashed again.
    const auto source_unchanged = settle_beside_rehash([&]() -> std::expected<void, ExportError> {
        auto recheck = recheck_source(source, admitted->sha256);
        if (!recheck || !recheck->unchanged) {
            return std::unexpected(ExportError::verification_failed("the source changed during the export"));
        }
        return {};
    });
    OutputProof proof;
    proof.inspection = InspectionRule::none;  // a ZIP archive, not a store
    auto proven = write_prove_commit<ExportError>(dir, name, proof, write_archive, verify, source_unchanged);
    if (!proven) return fail(output_failure_error(std::move(proven).error(), joined, kArchiveFailureTexts));
    ExportFileSummary output{joined, proven->size, std::move(proven->sha256)};

    ExportReport report;
    report.format = options.format;
    report.source = ExportFileSummary{source_text, source.size(), std::move(admitted->sha256)};
    report.output = std::move(output);
    report.folders = folders.size();
    report.messages = counters.exported;
    report.skipped = counters.skipped;
    report.notes = std::move(notes);
    // The source proven unchanged, its summary is built over the opened file
    // and the loaded store, with the counts the conversions took.
    report.source_summary = summarize_opened_source(source_text, source.size(), report.source.sha256,
                                                    ReadContext(file, options.limits), mailbox.store,
                                                    std::move(summary_counts));
    return report;
}

}  // namespace

std::string_view export_format_name(ExportFormat format) {
    switch (format) {
        case ExportFormat::eml: return "eml";
        case ExportFormat::mbox: return "mbox";
        case ExportFormat::msg: return "msg";
    }
    return "eml";
}

const MailboxFolder* find_folder_node(NodeId nid, const MailboxFolder& folder) {
    // Depth first with an explicit stack, children in order.
    std::vector<const MailboxFolder*> stack{&folder};
    while (!stack.empty()) {
        const MailboxFolder* f = stack.back();
        stack.pop_back();
        if (f->nid == nid) return f;
        for (auto c = f->children.rbegin(); c != f->children.rend(); ++c) stack.push_back(&*c);
    }
    return nullptr;
}

ExportResult run_export(const std::string& source_path, const std::string& output_path, const ExportOptions& options) {
    const std::string source_text = decode_utf8_lossy(source_path);
    auto source = open_input_file(source_path);
    if (!source) {
        return std::unexpected(rejected(fmt::format("{}: {}", source_text, display_io_error(source.error()))));
    }
    // A source whose canonical path cannot be taken is not compared.
    KV_TRY_ASSIGN(const OutputLocation target,
                  settle_output_target<ExportError>(output_path, canonical_path(source_path).value_or(std::string()),
                                                    OutputResolution::itself_else_through_parent));
    ExportResult result = run_export_opened(source_text, *source, target, options);
    // The windows of a file no longer open are left to what this thread
    // reads next, not kept beside its windows while they age.
    drop_read_window();
    return result;
}

}  // namespace kelvane
