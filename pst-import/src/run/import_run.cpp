#include "kelvane/pst-import/import_run.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "kelvane/pst-format/free_memory.hpp"
#include "kelvane/pst-format/le/utf8.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-import/import_plan.hpp"
#include "kelvane/pst-import/import_report.hpp"
#include "kelvane/pst-import/import_sources.hpp"
#include "kelvane/pst-import/import_verify.hpp"
#include "kelvane/pst-reader/file/file_hash.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"
#include "kelvane/pst-reader/report/inspect.hpp"
#include "kelvane/pst-reader/storage/output_storage.hpp"
#include "kelvane/pst-reader/storage/output_target.hpp"
#include "kelvane/pst-reader/storage/partial_output.hpp"
#include "kelvane/pst-report/source_summary.hpp"
#include "kelvane/pst-writer/store/store_node_stream.hpp"
#include "kelvane/pst-writer/pst_output.hpp"
#include "kelvane/pst-writer/write_pst.hpp"

namespace kelvane {
namespace {

std::vector<std::filesystem::path> input_paths(const std::vector<std::string>& inputs) {
    std::vector<std::filesystem::path> out;
    out.reserve(inputs.size());
    for (const std::string& i : inputs) out.emplace_back(i);
    return out;
}

Envelope settled(Envelope envelope) { return settle_report_status(std::move(envelope)); }

// How often a thread waiting for work on others hands on their reports.
constexpr std::chrono::milliseconds kRelayInterval{200};

// `work` on a thread of its own; when `relayed`, its progress reports go to
// `relay`.
template <class Work>
auto start_relayed(ProgressRelay& relay, bool relayed, Work work) {
    return std::async(std::launch::async, [&relay, relayed, work = std::move(work)]() mutable {
        std::optional<ScopedProgressRelay> into;
        if (relayed) into.emplace(relay);
        return work();
    });
}

// Waits for `work`, handing the reports of its relay to the calling
// thread's sink every interval, or, when it has none new, those of the work
// running beside it (`beside`, if any).
template <class T>
T wait_relayed(std::future<T>& work, ProgressRelay& own, ProgressRelay* beside) {
    while (work.wait_for(kRelayInterval) != std::future_status::ready) {
        if (!own.forward() && beside) (void)beside->forward();
    }
    (void)own.forward();
    return work.get();
}

void add_error(Envelope& envelope, std::string_view code, std::string message) {
    envelope.errors.push_back(make_report_message(code, std::move(message)));
}

void add_writer_error(Envelope& envelope, const WriterError& error) {
    envelope.errors.push_back(writer_error_to_report(error));
}

bool is_already_exists(const std::error_code& error) { return error == std::errc::file_exists; }

// One error for every input file found changed since it was read (or that
// can no longer be read); true when none was.
bool report_changed_sources(Envelope& envelope, const std::vector<const ImportSource*>& changed) {
    for (const ImportSource* source : changed) {
        add_error(envelope, kErrorSourceChanged, source_changed_text(import_path_text(source->path)));
    }
    return changed.empty();
}

// The inputs hashed again now: one error for every one that changed.
bool sources_unchanged(Envelope& envelope, ImportFileSystem& fs, const ImportPlan& plan) {
    return report_changed_sources(envelope, changed_import_sources(fs, plan.details.sources));
}

// A plan whose messages are read again when the store is built: a run
// that keeps them where they came from, with the pool they are parsed on.
struct SourcedPlan {
    mutable OrderedPool pool;  // runs work, holds no state of the plan
    std::shared_ptr<ImportMessageFiles> files;
    ImportPlan plan;

    SourcedPlan(ImportFileSystem& fs, const std::vector<std::string>& inputs, const ImportOptions& options,
                const ImportRunSettings& settings)
        : pool(settings.workers.value_or(default_pool_workers())),
          files(std::make_shared<ImportMessageFiles>(fs, settings.held_message_bytes, &pool, settings.batch_messages)),
          plan(gather_import_plan(fs, input_paths(inputs), options, ImportKeeping{files})) {}
};

// After a build or write that failed: when a message read again showed its
// input changed, the changed inputs are the run's errors instead (every one
// that differs now, or at least the one the second read found); true then.
bool report_changed_on_reread(Envelope& envelope, ImportFileSystem& fs, const SourcedPlan& sourced) {
    const std::optional<std::filesystem::path> changed = sourced.files->changed_input();
    if (!changed) return false;
    if (sources_unchanged(envelope, fs, sourced.plan)) {
        add_error(envelope, kErrorSourceChanged, source_changed_text(import_path_text(*changed)));
    }
    return true;
}

// The report's list of imported entries is the report's now; the plan
// lets its own copy go.
void release_imported_entries(ImportPlan& plan) { plan.details.imported.clear(); }

// The summary's digest from the inspection of the same open file (hashed
// here when the inspection has none).
void take_inspected_digest(SourceSummary& summary, const InspectReport& inspected, const InputFile& file) {
    if (inspected.input && !inspected.input->sha256.empty()) {
        summary.sha256 = inspected.input->sha256;
        return;
    }
    auto digest = hash_file_sha256(file);
    if (digest) {
        summary.sha256 = std::move(*digest);
        return;
    }
    summary.sha256.clear();
    summary.readable = false;
    summary.error = make_report_message(kCodeUnreadableInput, "cannot read: " + digest.error().to_string());
}

// Why the output's verify or settle step stopped the procedure: nothing
// more, the reason (a failed check, a changed input) being in the envelope
// already. The write step fails with the writer's own error.
struct ImportStop {};

// Writes the plan's store under the partial name, reads it back, inspects
// it, verifies it against the plan, summarises it, proves the inputs
// unchanged and commits it. A failure to create, write or sync leaves no
// partial file; a failed check, a changed input or a failure from the reopen
// on leaves it.
void write_prove_and_commit(Envelope& envelope, ImportFileSystem& fs, const SourcedPlan& sourced,
                            const OutputLocation& output, const std::string& output_text, const ReaderLimits& limits,
                            StoreNodeStream nodes) {
    const ImportPlan& plan = sourced.plan;
    const uint8_t crypt_method = nodes.crypt_method();
    auto write = pst_write_step<WriterError>(nodes, crypt_method,
                                             [](NdbWriteError e) { return WriterError(std::move(e)); });
    // Once the file is written and reopened, nothing reads the inputs any
    // more: the inspection, the verification (which builds the output's
    // summary over the store it opened) and the second hash of the inputs
    // each read on their own and run side by side.
    // Their results are taken in the order of the steps, so the report is
    // the same as when they run one after the other.
    std::optional<SourceSummary> summary;
    std::future<std::vector<const ImportSource*>> rehashed;
    const auto verify = [&](const InputFile& file) -> std::expected<void, ImportStop> {
        release_free_memory();
        // The verification and the inspection report through relays, which
        // this thread hands on while it waits: the verification's reports,
        // and the inspection's while the verification has none new (it
        // loads the store first) and until the inspection ends.
        const bool relayed = progress_is_reported();
        SourceSummary built;
        ProgressRelay verifying;
        ProgressRelay inspecting;
        auto inspection = start_relayed(inspecting, relayed, [&] { return inspect_pst(output_text, file, limits); });
        rehashed = std::async(std::launch::async, [&] {
            return changed_import_sources(fs, plan.details.sources, sourced.pool.workers());
        });
        auto verification = start_relayed(verifying, relayed, [&] {
            return verify_import(plan, PstSource(static_cast<const ReadAt&>(file)), limits, &sourced.pool, &built);
        });
        auto verified = wait_relayed(verification, verifying, &inspecting);
        const InspectReport inspected = wait_relayed(inspection, inspecting, nullptr);
        // Warnings are accepted.
        if (inspected.status == InspectStatus::failed) {
            envelope.checks.push_back(new_failed_check(
                kCheckInspected, inspected.errors.empty() ? std::string("unknown") : inspected.errors.front().code));
            return std::unexpected(ImportStop{});
        }
        envelope.checks.push_back(new_passed_check(kCheckInspected));
        if (!verified) {
            envelope.checks.push_back(new_failed_check(kCheckVerified, std::move(verified).error()));
            return std::unexpected(ImportStop{});
        }
        envelope.checks.push_back(new_passed_check(kCheckVerified, fmt::format("{} messages", *verified)));
        envelope.counts.output_items = *verified;
        // The summary built by the verification over the store it opened;
        // the inspection hashes the file beside its checks, and the summary
        // shows that digest instead of hashing the file once more.
        summary = std::move(built);
        take_inspected_digest(*summary, inspected, file);
        summary->path = output_text;
        return {};
    };
    const auto settle = [&]() -> std::expected<void, ImportStop> {
        if (!report_changed_sources(envelope, rehashed.get())) return std::unexpected(ImportStop{});
        return {};
    };
    // Import hashes its output only in the inspection, which runs in the
    // verification step beside the other checks.
    OutputProof proof;
    proof.hash = false;
    proof.inspection = InspectionRule::none;
    proof.inspected_as = output_text;
    proof.limits = limits;
    auto done = write_prove_commit<ImportStop>(output.directory, output.name, proof, write, verify, settle);
    if (done) {
        envelope.outputs.push_back(std::move(*summary));
        return;
    }
    const OutputFailure<ImportStop, WriterError>& failure = done.error();
    switch (failure.step) {
        case OutputStep::create:
        case OutputStep::sync: add_writer_error(envelope, io_error_to_writer_error(output_text, *failure.io_error())); break;
        case OutputStep::write:
            if (!report_changed_on_reread(envelope, fs, sourced)) add_writer_error(envelope, *failure.write_error());
            break;
        case OutputStep::reopen:
            add_writer_error(envelope, NdbWriteError::read_back_failed(display_io_error(*failure.io_error())));
            break;
        case OutputStep::commit: envelope.errors.push_back(note_output_appeared(output_text, *failure.io_error())); break;
        default: break;  // verify (the inspection too), settle: in the envelope already
    }
}

}  // namespace

ReportMessage writer_error_to_report(const WriterError& error) {
    return make_coded_report_message(error.code(), error.to_string());
}

ReportMessage note_output_appeared(std::string_view output_text, const std::error_code& error) {
    const std::string what = is_already_exists(error) ? std::string("appeared during the run; not replaced")
                                                      : display_io_error(error);
    return writer_error_to_report(NdbWriteError::commit_refused(std::string(output_text), what));
}

Envelope run_import_with(ImportFileSystem& fs, const std::vector<std::string>& inputs, const std::string& output_path,
                         const ImportOptions& options, const ReaderLimits& limits, const ImportRunSettings& settings) {
    const std::optional<OutputLocation> location = split_new_file_path(output_path);
    const OutputLocation output = location.value_or(OutputLocation{});
    const std::string output_text =
        location ? display_joined_path(output.directory, output.name) : decode_utf8_lossy(output_path);
    Envelope envelope = begin_import_report(inputs, output_text, options, false);
    SourcedPlan sourced(fs, inputs, options, settings);
    const ImportPlan& plan = sourced.plan;
    build_import_report(envelope, plan.details);
    if (auto nothing = nothing_imported_error(plan.details, false)) {
        envelope.errors.push_back(std::move(*nothing));
        return settled(std::move(envelope));
    }
    release_imported_entries(sourced.plan);

    // A path without a file name ("..", "/") names no file to create.
    if (!location) {
        add_writer_error(envelope, NdbWriteError::io(output_text, std::string(kNoFileName)));
        return settled(std::move(envelope));
    }
    if (const auto existing = find_existing_output(output.directory, output.name)) {
        add_writer_error(envelope, NdbWriteError::output_exists(*existing));
        return settled(std::move(envelope));
    }
    // The builder's first pass (every refusal of the plan) before the
    // partial file exists; the second pass writes into it.
    release_free_memory();
    auto nodes = stream_store_nodes(plan.store, settings.workers);
    release_free_memory();
    if (!nodes) {
        if (!report_changed_on_reread(envelope, fs, sourced)) add_writer_error(envelope, nodes.error());
        return settled(std::move(envelope));
    }
    write_prove_and_commit(envelope, fs, sourced, output, output_text, limits, std::move(*nodes));
    return settled(std::move(envelope));
}

Envelope run_import(const std::vector<std::string>& inputs, const std::string& output_path,
                    const ImportOptions& options, const ReaderLimits& limits) {
    PosixImportFileSystem fs;
    return run_import_with(fs, inputs, output_path, options, limits);
}

Envelope run_import_in_memory(ImportFileSystem& fs, const std::vector<std::string>& inputs,
                              std::string_view output_text, bool output_exists, const ImportOptions& options,
                              const ReaderLimits& limits, const ImportRunSettings& settings) {
    Envelope envelope = begin_import_report(inputs, output_text, options, true);
    SourcedPlan sourced(fs, inputs, options, settings);
    const ImportPlan& plan = sourced.plan;
    build_import_report(envelope, plan.details);
    if (auto nothing = nothing_imported_error(plan.details, true)) {
        envelope.errors.push_back(std::move(*nothing));
        return settled(std::move(envelope));
    }
    release_imported_entries(sourced.plan);
    if (output_exists) {
        add_writer_error(envelope, NdbWriteError::dry_run_output_exists(std::string(output_text)));
        return settled(std::move(envelope));
    }
    release_free_memory();
    auto image = build_store_image(plan.store, settings.workers);
    release_free_memory();
    if (!image) {
        if (!report_changed_on_reread(envelope, fs, sourced)) add_writer_error(envelope, image.error());
        return settled(std::move(envelope));
    }
    // The image is built: the inputs are hashed again beside its verification.
    auto rehashed = std::async(std::launch::async, [&] {
        return changed_import_sources(fs, plan.details.sources, sourced.pool.workers());
    });
    // The verification on a thread of its own, its reports handed on here.
    ProgressRelay verifying;
    auto verification = start_relayed(verifying, progress_is_reported(), [&] {
        return verify_import(plan, PstSource(std::span<const uint8_t>(*image)), limits, &sourced.pool);
    });
    auto verified = wait_relayed(verification, verifying, nullptr);
    if (verified) {
        envelope.checks.push_back(new_passed_check(kCheckDryRun, fmt::format("{} messages", *verified)));
        envelope.counts.output_items = *verified;
    } else {
        envelope.checks.push_back(new_failed_check(kCheckDryRun, std::move(verified).error()));
    }
    (void)report_changed_sources(envelope, rehashed.get());
    return settled(std::move(envelope));
}

Envelope run_import_dry_run(const std::vector<std::string>& inputs, const std::string& output_path,
                            const ImportOptions& options, const ReaderLimits& limits) {
    const std::string output_text = decode_utf8_lossy(output_path);
    // Only the final name counts here; a link there counts, dangling or not.
    const bool exists = output_path_taken(output_path);
    PosixImportFileSystem fs;
    return run_import_in_memory(fs, inputs, output_text, exists, options, limits);
}

}  // namespace kelvane
