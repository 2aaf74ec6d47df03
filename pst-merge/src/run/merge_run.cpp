#include "kelvane/pst-merge/merge_run.hpp"

#include <fmt/format.h>

#include <climits>
#include <cstdlib>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <optional>

#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-merge/reconcile.hpp"
#include "kelvane/pst-reader/file/file_hash.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"
#include "kelvane/pst-reader/report/inspect.hpp"
#include "kelvane/pst-reader/storage/output_target.hpp"
#include "kelvane/pst-reader/storage/partial_output.hpp"
#include "kelvane/pst-writer/pst_output.hpp"
#include "kelvane/pst-report/envelope.hpp"
#include "kelvane/pst-report/source_summary.hpp"
#include "kelvane/pst-split/mailbox_listing.hpp"
#include "kelvane/pst-writer/write_pst.hpp"

namespace kelvane {
namespace {

constexpr std::string_view kOstBase =
    "is an OST file and cannot be the first input (the base): put a PST first, or convert the OST (kelvane convert)";

}  // namespace

WriterError output_file_error(const std::string& path, const std::error_code& error) {
    return WriterError(io_error_to_writer_error(path, error));
}

MergeOutcome run_merge(const std::vector<std::string>& input_paths, const std::string& output_path,
                       const MergeOptions& options) {
    if (input_paths.size() < 2) return std::unexpected(MergeError::too_few_inputs());
    const std::optional<std::string> canonical_out =
        canonical_output_path(output_path, OutputResolution::itself_else_through_parent);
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
    const auto output = split_new_file_path(output_path);
    if (!output) return std::unexpected(MergeError::output_problem(path_text(output_path), std::string(kNoFileName)));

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

namespace {

// A failure of the merged output's write-prove-commit, as merge words it.
MergeError merge_output_failure(const std::string& path, OutputFailure<MergeError> failure) {
    if (MergeError* own = failure.own_error()) return std::move(*own);
    switch (failure.step) {
        case OutputStep::create:
        case OutputStep::sync: return MergeError(output_file_error(path, *failure.io_error()));
        case OutputStep::inspect:
            return MergeError::reconcile_failed(fmt::format(
                "written file fails inspection: {}", inspection_failure_text(*failure.inspection()).value_or("unknown")));
        case OutputStep::rehash:
            if (failure.changed()) return MergeError::reconcile_failed("the output changed in storage during verification");
            break;
        default: break;
    }
    if (const FormatError* read = failure.read_error()) return MergeError::output_problem(path, read->to_string());
    return MergeError::output_problem(path, display_io_error(*failure.io_error()));
}

// The dry run's scratch output: its I/O failures name the output, a reading
// failure the scratch output itself.
MergeError scratch_output_failure(const std::string& path, OutputFailure<MergeError> failure) {
    if (MergeError* own = failure.own_error()) return std::move(*own);
    if (const FormatError* read = failure.read_error()) return MergeError::output_problem("scratch output", read->to_string());
    return MergeError::output_problem(path, display_io_error(*failure.io_error()));
}

// One input hashed and loaded on a thread of its own, with the progress
// reports it made and what it threw, kept apart for the hash and the load.
struct PreparedInput {
    std::string label;
    uint64_t size = 0;
    ProgressRecording hashing;
    FormatResult<std::string> sha256 = std::string();
    std::exception_ptr hash_fault;
    ProgressRecording loading;
    std::optional<MergeResult<MergeInput>> loaded;  // once hashed
    std::exception_ptr load_fault;
};

PreparedInput prepare_input(LabeledInput input, const ReaderLimits& limits) {
    PreparedInput p;
    p.label = input.label;
    // The source's inspection, taken with its hash (the file hashed beside
    // the checks); its progress comes with the hash's.
    std::optional<InspectReport> inspected;
    {
        const ScopedProgressRecording recording(p.hashing);
        try {
            p.size = input.source.size();
            if (input.sha256.empty()) {
                HashedInspection done = input.source.hash_and_inspect(input.label, limits);
                p.sha256 = std::move(done.digest);
                if (p.sha256) inspected = std::move(done.report);
            } else {
                p.sha256 = std::move(input.sha256);
                inspected = std::move(input.inspection);
            }
        } catch (...) {
            p.hash_fault = std::current_exception();
        }
    }
    if (p.hash_fault || !p.sha256) return p;
    const ScopedProgressRecording recording(p.loading);
    try {
        p.loaded = load_merge_input(input.label, std::move(input.source), limits, *p.sha256, std::move(inspected));
    } catch (...) {
        p.load_fault = std::current_exception();
    }
    return p;
}

// A check run on a thread of its own, with the progress it reported and
// what it threw.
struct RecordedCheck {
    bool passed = false;
    ProgressRecording progress;
    std::exception_ptr fault;
};

template <class Check>
RecordedCheck recorded_check(Check&& check) {
    RecordedCheck done;
    {
        const ScopedProgressRecording recording(done.progress);
        try {
            done.passed = check();
        } catch (...) {
            done.fault = std::current_exception();
        }
    }
    return done;
}

// The inputs prepared in order, each started when the one before it is
// taken: two at most at once, so a merge of many inputs holds no more than
// two inspections at a time. An input not taken (the run ended first) is
// waited for and dropped.
class InputsAhead {
public:
    InputsAhead(std::vector<LabeledInput> inputs, const ReaderLimits& limits)
        : inputs_(std::move(inputs)), limits_(limits) {
        start_next();
        start_next();
    }
    size_t size() const { return count_; }
    PreparedInput take(size_t i) {
        internal_check(!running_.empty() && i + running_.size() == started_, "inputs taken out of order");
        PreparedInput input = running_.front().get();
        running_.pop_front();
        start_next();
        return input;
    }

private:
    void start_next() {
        if (started_ == count_) return;
        running_.push_back(std::async(std::launch::async, prepare_input, std::move(inputs_[started_++]), limits_));
    }

    std::vector<LabeledInput> inputs_;
    const size_t count_ = inputs_.size();
    const ReaderLimits limits_;
    size_t started_ = 0;
    std::deque<std::future<PreparedInput>> running_;
};

// The summaries of the loaded inputs read from files, proven unchanged,
// each built over the file as the run opened it with the counts its copies
// took, on the report lines' places.
void summarize_loaded_inputs(MergeReport& report, const std::vector<MergeInput>& loaded,
                             const std::vector<std::string>& hashes, std::vector<MessageAttachmentRecords>& counts,
                             const ReaderLimits& limits) {
    report.input_summaries.resize(report.inputs.size());
    size_t k = 0;
    for (size_t i = 0; i < report.inputs.size(); ++i) {
        const MergeInputReport& line = report.inputs[i];
        if (line.skipped) continue;
        const MergeInput& input = loaded[k];
        if (input.source->is_file()) {
            report.input_summaries[i] = summarize_opened_source(line.path, line.size_bytes, hashes[k],
                                                                ReadContext(input.file, limits), input.store,
                                                                std::move(counts[k]));
        }
        ++k;
    }
}

}  // namespace

MergeOutcome merge_inputs(std::vector<LabeledInput> inputs, const OutputLocation& output,
                          const MergeOptions& options) {
    if (inputs.size() < 2) return std::unexpected(MergeError::too_few_inputs());
    const std::string output_text = display_joined_path(output.directory, output.name);
    if (const auto existing = find_existing_output(output.directory, output.name)) {
        return std::unexpected(MergeError::output_problem(*existing, std::string(kOutputExists)));
    }

    MergeReport report;
    report.folders = options.folders;
    report.on_error = options.on_error;
    std::vector<HashedInput> hashed;
    std::vector<MergeInput> loaded;
    std::vector<std::string> loaded_hashes;
    loaded.reserve(inputs.size());
    // Each input is hashed and loaded on a thread of its own, the next one
    // while this one is taken; the results, the failures and the progress
    // reports are taken here in the inputs' order, so the run is the one
    // that hashes and loads each input after the one before.
    InputsAhead ahead(std::move(inputs), options.limits);
    for (size_t i = 0; i < ahead.size(); ++i) {
        PreparedInput input = ahead.take(i);
        input.hashing.replay();
        if (input.hash_fault) std::rethrow_exception(input.hash_fault);
        auto& sha256 = input.sha256;
        if (!sha256) {
            return std::unexpected(MergeError::unusable_input(
                input.label, fmt::format("cannot read: {}", sha256.error().to_string())));
        }
        for (const HashedInput& earlier : hashed) {
            if (earlier.sha256 == *sha256) return std::unexpected(MergeError::same_content(earlier.label, input.label));
        }
        hashed.push_back(HashedInput{*sha256, input.label});
        input.loading.replay();
        if (input.load_fault) std::rethrow_exception(input.load_fault);
        auto& merge_input = *input.loaded;
        if (!merge_input) {
            if (options.on_error == OnError::stop) return std::unexpected(std::move(merge_input).error());
            report.inputs.push_back(
                MergeInputReport{input.label, *sha256, make_skip_reason(merge_input.error()), input.size, 0});
            continue;
        }
        if (loaded.empty() && merge_input->file.header.is_ost) {
            return std::unexpected(MergeError::unusable_input(input.label, std::string(kOstBase)));
        }
        report.inputs.push_back(MergeInputReport{input.label, *sha256, std::nullopt, input.size,
                                                 count_mailbox_messages(merge_input->mailbox)});
        loaded.push_back(std::move(*merge_input));
        loaded_hashes.push_back(std::move(*sha256));
    }
    if (loaded.size() < 2) return std::unexpected(MergeError::too_few_inputs());

    // The source summary's step of every copied message, taken by the
    // builder where it reads the message; the summaries of the loaded
    // inputs are built from these counts once the inputs are proven.
    std::vector<MessageAttachmentRecords> summary_counts(options.dry_run ? 0 : loaded.size());
    KV_TRY_ASSIGN(MergedStore store, build_merged_store(loaded, options.folders, options.store_name, options.limits,
                                                        {}, summary_counts));
    // The subnode trees the load handed over served the builder's
    // reservation alone: not held through the write and the proof.
    for (MergeInput& input : loaded) input.subnode_trees = {};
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
    // The store written; the copies the builder kept for the write (and their
    // scratch file) go once it is written, before the proof.
    const auto write_store = [&](OutputFile file) {
        auto written = [&] {
            // The base's messages are digested and counted where they are
            // copied raw, as the builder did for the copied ones.
            store.input_digests.resize(store.reconcile.size());
            const BaseCopyTakes takes{&store.input_digests, summary_counts.empty() ? nullptr : &summary_counts.front()};
            MergedNodeSource source = merged_node_source(store, {}, takes);
            return pst_write_step<MergeError>(source, crypt_method)(std::move(file));
        }();
        store.kept.reset();
        return written;
    };

    OutputProof proof;
    proof.inspection = options.dry_run ? InspectionRule::none : InspectionRule::passed;
    proof.inspected_as = output_text;
    proof.limits = options.limits;
    // A written output's summary is built by its reconciliation, over the
    // file it opened; the second hash after it proves the bytes unchanged.
    std::optional<SourceSummary> output_summary;
    const auto reconcile = [&](const InputFile& file) {
        SourceSummary* const summary = options.dry_run ? nullptr : &output_summary.emplace();
        return reconcile_merged_output(loaded, store.reconcile, file, options.limits, store.left_out, {}, summary,
                                       store.input_digests);
    };

    if (!options.dry_run) {
        // Every loaded input as it was when it was hashed: it only reads the
        // inputs, so it runs while the output is hashed again. The inputs
        // are hashed two at a time, the second one's progress kept and
        // given after the first one's; the first changed input in the
        // inputs' order is the failure, and nothing of the inputs after it
        // is reported.
        const auto inputs_unchanged = settle_beside_rehash([&]() -> MergeStatus {
            const auto changed = [&](size_t i) {
                return std::unexpected(
                    MergeError::reconcile_failed(fmt::format("input {} changed during the merge", loaded[i].label)));
            };
            for (size_t i = 0; i < loaded.size(); i += 2) {
                std::future<RecordedCheck> second;
                if (i + 1 < loaded.size()) {
                    second = std::async(std::launch::async, [&, i] {
                        return recorded_check([&] { return loaded[i + 1].source->unchanged(loaded_hashes[i + 1]); });
                    });
                }
                const bool first_unchanged = loaded[i].source->unchanged(loaded_hashes[i]);
                std::optional<RecordedCheck> later;
                if (second.valid()) later = second.get();
                if (!first_unchanged) return changed(i);
                if (later) {
                    later->progress.replay();
                    if (later->fault) std::rethrow_exception(later->fault);
                    if (!later->passed) return changed(i + 1);
                }
            }
            summarize_loaded_inputs(report, loaded, loaded_hashes, summary_counts, options.limits);
            return {};
        });
        auto proven = write_prove_commit<MergeError>(output.directory, output.name, proof,
                                                     write_store, reconcile,
                                                     inputs_unchanged);
        if (!proven) return std::unexpected(merge_output_failure(output_text, std::move(proven).error()));
        report.output = MergeOutputReport{output_text,
                                          std::move(proven->sha256),
                                          proven->size,
                                          proven->verified.messages,
                                          proven->verified.duplicates,
                                          true,
                                          proven->verified.left_out};
        internal_check(output_summary.has_value(), "the written output has no summary");
        report.output_summary = std::move(output_summary);
        report.output_summary->sha256 = report.output.sha256;
        return report;
    }

    // The dry run proves the store in a scratch file: hashed and reconciled,
    // neither inspected nor hashed again, nothing at the output path.
    auto proven = write_prove_scratch<MergeError>(proof, write_store, reconcile);
    if (!proven) return std::unexpected(scratch_output_failure(output_text, std::move(proven).error()));
    report.output = MergeOutputReport{output_text,      std::move(proven->sha256),   proven->size, proven->verified.messages,
                                      proven->verified.duplicates, false, proven->verified.left_out};
    return report;
}

}  // namespace kelvane
