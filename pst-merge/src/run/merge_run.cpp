#include "kelvane/pst-merge/merge_run.hpp"

#include <fmt/format.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-merge/reconcile.hpp"
#include "kelvane/pst-reader/file/file_hash.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"
#include "kelvane/pst-reader/report/inspect.hpp"
#include "kelvane/pst-reader/storage/partial_output.hpp"
#include "kelvane/pst-report/envelope.hpp"
#include "kelvane/pst-split/mailbox_listing.hpp"
#include "kelvane/pst-writer/write_pst.hpp"

namespace kelvane {
namespace {

constexpr std::string_view kOstBase =
    "is an OST file and cannot be the first input (the base): put a PST first, or convert the OST (kelvane convert)";

// The canonical form of a path that may not exist yet: its own, else its
// directory's with its last component joined; nothing when neither resolves.
std::optional<std::string> canonical_output(const std::string& path) {
    if (auto own = canonical_path(path)) return *own;
    const auto location = split_merge_output_path(path);
    if (!location) return std::nullopt;
    auto directory = canonical_path(location->directory.empty() ? std::string(".") : location->directory);
    if (!directory) return std::nullopt;
    return output_final_path(*directory, location->name);
}

}  // namespace

std::optional<OutputLocation> split_merge_output_path(std::string_view path) {
    // Trailing separators and "." components at the end do not count.
    for (;;) {
        while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
        if (path.size() >= 2 && path.ends_with("/.")) {
            path.remove_suffix(2);
            continue;
        }
        break;
    }
    return split_new_file_path(path);
}

WriterError output_file_error(const std::string& path, const std::error_code& error) {
    if (error == std::errc::file_exists) return WriterError(NdbWriteError::target_exists(path));
    return WriterError(NdbWriteError::io(path, display_io_error(error)));
}

MergeOutcome run_merge(const std::vector<std::string>& input_paths, const std::string& output_path,
                       const MergeOptions& options) {
    if (input_paths.size() < 2) return std::unexpected(MergeError::too_few_inputs());
    const std::optional<std::string> canonical_out = canonical_output(output_path);
    std::vector<std::string> seen;
    for (const std::string& path : input_paths) {
        auto canonical = canonical_path(path);
        if (!canonical) {
            return std::unexpected(MergeError::unusable_input(
                path_text(path), fmt::format("cannot open: {}", display_io_error(canonical.error()))));
        }
        for (size_t i = 0; i < seen.size(); ++i) {
            if (seen[i] == *canonical) {
                return std::unexpected(MergeError::same_file(path_text(input_paths[i]), path_text(path)));
            }
        }
        if (canonical_out && *canonical == *canonical_out) {
            return std::unexpected(MergeError::output_is_input(path_text(output_path)));
        }
        seen.push_back(std::move(*canonical));
    }
    const auto output = split_merge_output_path(output_path);
    if (!output) return std::unexpected(MergeError::output_problem(path_text(output_path), "no file name"));

    std::vector<LabeledInput> inputs;
    for (const std::string& path : input_paths) {
        auto file = open_input_file(path);
        if (!file) {
            return std::unexpected(MergeError::unusable_input(
                path_text(path), fmt::format("cannot read: {}", display_io_error(file.error()))));
        }
        inputs.push_back(LabeledInput{path_text(path), InputSource::file(std::move(*file))});
    }
    return merge_inputs(std::move(inputs), *output, options);
}

MergeResult<uint64_t> write_merged_output(const OutputLocation& output, uint8_t crypt_method,
                                          MergedNodeSource& source) {
    auto written = write_partial_output<MergeError>(
        output.directory, output.name, [&](OutputFile file) -> std::expected<PartialWritten, MergeError> {
            auto done = write_pst_file<MergeError>(source, crypt_method, std::move(file));
            if (!done) return std::unexpected(std::move(done).error());
            return PartialWritten{std::move(done->file), done->length};
        });
    if (written) return *written;
    if (const auto* storage = std::get_if<PartialStorageError>(&written.error())) {
        const std::string path = display_joined_path(output.directory, output.name);
        return std::unexpected(MergeError(output_file_error(path, storage->error)));
    }
    return std::unexpected(std::get<MergeError>(std::move(written).error()));
}

MergeResult<VerifiedOutput> verify_merge_output(const OutputLocation& output, const MergeOptions& options,
                                                std::span<const MergeInput> inputs,
                                                std::span<const std::string> input_hashes,
                                                std::span<const ReconcileEntry> entries,
                                                std::span<const LeftOutMessage> left_out) {
    const std::string path = display_joined_path(output.directory, output.name);
    auto file = open_partial_for_reading(output.directory, output.name);
    if (!file) return std::unexpected(MergeError::output_problem(path, display_io_error(file.error())));
    auto first = hash_file_sha256(*file);
    if (!first) return std::unexpected(MergeError::output_problem(path, first.error().to_string()));
    const InspectReport inspection = inspect_pst(path, *file, options.limits);
    if (inspection.status != InspectStatus::passed) {
        const std::string failure = inspection_failure_text(inspection).value_or("unknown");
        return std::unexpected(MergeError::reconcile_failed(fmt::format("written file fails inspection: {}", failure)));
    }
    KV_TRY_ASSIGN(const ReconcileSummary summary, reconcile_merged_output(inputs, entries, *file, options.limits, left_out));
    auto second = hash_file_sha256(*file);
    if (!second) return std::unexpected(MergeError::output_problem(path, second.error().to_string()));
    if (*second != *first) {
        return std::unexpected(MergeError::reconcile_failed("the output changed in storage during verification"));
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (!inputs[i].source->unchanged(input_hashes[i])) {
            return std::unexpected(
                MergeError::reconcile_failed(fmt::format("input {} changed during the merge", inputs[i].label)));
        }
    }
    return VerifiedOutput{std::move(*first), file->size(), summary.messages, summary.duplicates, summary.left_out};
}

MergeOutcome merge_inputs(std::vector<LabeledInput> inputs, const OutputLocation& output,
                          const MergeOptions& options) {
    if (inputs.size() < 2) return std::unexpected(MergeError::too_few_inputs());
    const std::string output_text = display_joined_path(output.directory, output.name);
    if (const auto existing = find_existing_output(output.directory, output.name)) {
        return std::unexpected(MergeError::output_problem(*existing, "already exists; nothing was written"));
    }

    MergeReport report;
    report.folders = options.folders;
    report.on_error = options.on_error;
    std::vector<HashedInput> hashed;
    std::vector<MergeInput> loaded;
    std::vector<std::string> loaded_hashes;
    loaded.reserve(inputs.size());
    for (LabeledInput& input : inputs) {
        auto sha256 = input.source.hash();
        if (!sha256) {
            return std::unexpected(MergeError::unusable_input(
                input.label, fmt::format("cannot read: {}", sha256.error().to_string())));
        }
        const uint64_t size = input.source.size();
        for (const HashedInput& earlier : hashed) {
            if (earlier.sha256 == *sha256) return std::unexpected(MergeError::same_content(earlier.label, input.label));
        }
        hashed.push_back(HashedInput{*sha256, input.label});
        auto merge_input = load_merge_input(input.label, std::move(input.source), options.limits);
        if (!merge_input) {
            if (options.on_error == OnError::stop) return std::unexpected(std::move(merge_input).error());
            report.inputs.push_back(
                MergeInputReport{input.label, *sha256, make_skip_reason(merge_input.error()), size, 0});
            continue;
        }
        if (loaded.empty() && merge_input->file.header.is_ost) {
            return std::unexpected(MergeError::unusable_input(input.label, std::string(kOstBase)));
        }
        report.inputs.push_back(
            MergeInputReport{input.label, *sha256, std::nullopt, size, count_mailbox_messages(merge_input->mailbox)});
        loaded.push_back(std::move(*merge_input));
        loaded_hashes.push_back(std::move(*sha256));
    }
    if (loaded.size() < 2) return std::unexpected(MergeError::too_few_inputs());

    KV_TRY_ASSIGN(const MergedStore store,
                  build_merged_store(loaded, options.folders, options.store_name, options.limits));
    report.notes = store.notes;
    for (const MergeInputReport& line : report.inputs) {
        if (!line.skipped) continue;
        report.notes.push_back(MergeNote{std::nullopt, kNoteInputSkipped,
                                         fmt::format("input {} skipped: {}", line.path, line.skipped->message)});
    }
    // What the inspection of a loaded input warned of, under the
    // inspection's own code.
    for (size_t i = 0; i < loaded.size(); ++i) {
        for (const Finding& warning : loaded[i].inspection_warnings) {
            report.notes.push_back(MergeNote{i, warning.code,
                                             fmt::format("input {}: {}", loaded[i].label,
                                                         text_after_code(warning.message, warning.code))});
        }
    }
    const auto crypt_method = static_cast<uint8_t>(loaded.front().file.header.crypt_method);
    MergedNodeSource source = merged_node_source(store);

    if (!options.dry_run) {
        KV_TRY(write_merged_output(output, crypt_method, source));
        KV_TRY_ASSIGN(VerifiedOutput verified,
                      verify_merge_output(output, options, loaded, loaded_hashes, store.reconcile, store.left_out));
        if (auto committed = commit_partial_file(output.directory, output.name); !committed) {
            return std::unexpected(MergeError::output_problem(output_text, display_io_error(committed.error())));
        }
        report.output = MergeOutputReport{output_text,       std::move(verified.sha256), verified.size,
                                          verified.messages, verified.duplicates,        true,
                                          verified.left_out};
        return report;
    }

    auto scratch = open_scratch_file();
    if (!scratch) return std::unexpected(MergeError::output_problem(output_text, display_io_error(scratch.error())));
    KV_TRY_ASSIGN(WrittenFile written, write_pst_file<MergeError>(source, crypt_method, std::move(*scratch)));
    auto readable = close_output_writer(std::move(written.file));
    if (!readable) return std::unexpected(MergeError::output_problem(output_text, display_io_error(readable.error())));
    auto sha256 = hash_file_sha256(*readable);
    if (!sha256) return std::unexpected(MergeError::output_problem("scratch output", sha256.error().to_string()));
    KV_TRY_ASSIGN(const ReconcileSummary summary,
                  reconcile_merged_output(loaded, store.reconcile, *readable, options.limits, store.left_out));
    report.output = MergeOutputReport{output_text,      std::move(*sha256),  readable->size(), summary.messages,
                                      summary.duplicates, false,             summary.left_out};
    return report;
}

}  // namespace kelvane
