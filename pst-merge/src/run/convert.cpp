/*
 * Converts one source by merging it into a newly built empty store, so that the merge code does
 * the copying. The source is opened and compared with the output path, then hashed and inspected.
 * The digest gives the new store's record key, and the empty store's image goes to the merge body
 * as the first input with the source as the second. The report half builds an ordinary merge
 * report from the outcome and rewrites the parts in which a conversion differs. Both halves rely
 * on that input order.
 */
#include "kelvane/pst-merge/convert.hpp"

#include <fmt/format.h>

#include "kelvane/pst-merge/merge_run.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"
#include "kelvane/pst-reader/file/sha256.hpp"
#include "kelvane/pst-reader/report/inspect.hpp"
#include "kelvane/pst-reader/storage/output_target.hpp"
#include "kelvane/pst-report/source_summary.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"

namespace kelvane {
namespace {

// Hashed ahead of the source digest, so changing this text changes every key that
// derive_convert_record_key gives.
constexpr std::string_view kRecordKeyPrefix = "pst-convert";
constexpr uint8_t kConvertCryptMethod = 1;  // permute

// Shared by the run and its report, which keeps folder mode and error handling the same in both.
// The report passes no store name, since build_convert_report replaces the configuration built
// from these options.
MergeOptions convert_options(std::optional<std::string> store_name, const ReaderLimits& limits, bool dry_run) {
    MergeOptions options;
    options.store_name = std::move(store_name);
    options.limits = limits;
    options.folders = FolderMode::merge;
    options.on_error = OnError::stop;
    options.dry_run = dry_run;
    return options;
}

// Hash, record key, empty store, then the merge body. The source is hashed
// beside its inspection's checks, and the merge body takes that inspection
// instead of inspecting the source again.
MergeOutcome convert_opened(std::string label, InputFile source, const OutputLocation& output,
                            const ReaderLimits& limits, bool dry_run) {
    HashedInspection inspected = inspect_pst_with_digest(label, source, limits);
    // A reference into `inspected`, so the digest and the report can be moved out separately when
    // the source's input is assembled below.
    auto& sha256 = inspected.digest;
    if (!sha256) {
        return std::unexpected(
            MergeError::unusable_input(label, fmt::format("cannot read: {}", sha256.error().to_string())));
    }
    StorePlan plan;
    // The store is named after the output file, not the source: an output called "Mail.2020.pst"
    // gives the name "Mail.2020".
    plan.name = store_name_from_path(path_text(output.name));
    // Must come before the digest is moved into the source's input below. The key depends on the
    // source's digest alone, so converting the same bytes to another path gives the same key.
    plan.record_key = derive_convert_record_key(*sha256);
    plan.crypt_method = kConvertCryptMethod;
    auto image = build_store_image(plan);
    if (!image) {
        return std::unexpected(MergeError::output_problem(
            display_joined_path(output.directory, output.name),
            fmt::format("cannot build the empty store: {}", image.error().to_string())));
    }
    // The base goes in at index 0 and the source at index 1. report_convert asks for index 1, so
    // the two must change together.
    std::vector<LabeledInput> inputs;
    inputs.push_back(LabeledInput{std::string(kConvertBaseLabel), InputSource::memory(std::move(*image))});
    inputs.push_back(LabeledInput{std::move(label), InputSource::file(std::move(source)), std::move(*sha256),
                                  std::move(inspected.report)});
    return merge_inputs(std::move(inputs), output, convert_options(plan.name, limits, dry_run));
}

}  // namespace

// Directories are cut off first, with either slash as separator, so a dot in a folder name has no
// effect. Then the last extension goes: "a.b\Mail.2020.pst" gives "Mail.2020", "Mail" stays whole,
// and ".pst" or a path ending in a separator gives an empty name.
std::string store_name_from_path(std::string_view file_name) {
    const size_t separator = file_name.find_last_of("/\\");
    std::string_view name = separator == std::string_view::npos ? file_name : file_name.substr(separator + 1);
    if (const size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(0, dot);
    return std::string(name);
}

// Takes the first 16 of the 32 bytes of SHA-256 over the prefix followed by the digest text. The
// text is hashed character by character as given, not decoded, so the same digest in another
// letter case would yield another key.
std::array<uint8_t, 16> derive_convert_record_key(std::string_view source_sha256) {
    Sha256 sha;
    sha.begin();
    sha.update({reinterpret_cast<const uint8_t*>(kRecordKeyPrefix.data()), kRecordKeyPrefix.size()});
    sha.update({reinterpret_cast<const uint8_t*>(source_sha256.data()), source_sha256.size()});
    const Sha256Digest digest = sha.end();
    std::array<uint8_t, 16> key{};
    std::copy_n(digest.begin(), key.size(), key.begin());
    return key;
}

MergeOutcome run_convert(const std::string& source_path, const std::string& output_path, const ReaderLimits& limits) {
    auto source = open_input_file(source_path);
    if (!source) {
        return std::unexpected(MergeError::unusable_input(
            path_text(source_path), fmt::format("cannot read: {}", display_io_error(source.error()))));
    }
    // Resolved paths are compared, so two spellings of one file, such as "a.pst" and "./a.pst",
    // still count as the same. If the source path cannot be resolved, the comparison is skipped
    // and the run goes on.
    const auto canonical_source = canonical_path(source_path);
    if (canonical_source && canonical_output_path(output_path, OutputResolution::itself) == *canonical_source) {
        return std::unexpected(MergeError::output_is_input(path_text(output_path)));
    }
    return run_convert_in_memory(path_text(source_path), std::move(*source), output_path, limits, false);
}

// Takes a source that is already open, and uses the label only as text. The comparison of source
// and output paths happens in run_convert before this call, not here. An output path that yields
// no file name ends the run before the source is hashed.
MergeOutcome run_convert_in_memory(std::string source_label, InputFile source, const std::string& output_path,
                                   const ReaderLimits& limits, bool dry_run) {
    const auto output = split_new_file_path(output_path);
    if (!output) return std::unexpected(MergeError::output_problem(path_text(output_path), std::string(kNoFileName)));
    return convert_opened(std::move(source_label), std::move(source), *output, limits, dry_run);
}

Envelope build_convert_report(SourceSummary source_summary, std::string_view output_text, const ReaderLimits& limits,
                              const MergeOutcome& outcome, const OutputSummarizer& summarize_written_output) {
    std::vector<SourceSummary> inputs;
    inputs.push_back(std::move(source_summary));
    Envelope envelope = build_merge_report(std::move(inputs), output_text, convert_options(std::nullopt, limits, false),
                                           outcome, summarize_written_output);
    // The status was settled inside build_merge_report. What changes from here on is the
    // operation, the configuration and the counts, not the errors, warnings or checks.
    envelope.operation = "convert";
    envelope.configuration = JsonValue::object(
        {{"folders", JsonValue::string("merge")}, {"output", JsonValue::string(std::string(output_text))}});
    if (outcome) {
        // The merge report's total includes the base store's line. Summing again without that line
        // leaves the source's own messages: a source line of 40 gives 40 whatever the base line
        // holds. A failed outcome has no lines, so its counts stay untouched.
        uint64_t items = 0;
        for (const MergeInputReport& line : outcome->inputs)
            if (line.path != kConvertBaseLabel) items += line.messages;
        envelope.counts.input_items = items;
        // Leaves the count absent instead of reporting zero.
        envelope.counts.duplicates.reset();
    }
    return envelope;
}

Envelope report_convert(const std::string& source_path, const std::string& output_path, const ReaderLimits& limits,
                        const MergeOutcome& outcome) {
    // Index 1 is the source's place in convert_opened's input list. The lambda captures by
    // reference, which holds because it runs, if at all, before this call returns.
    return build_convert_report(input_summary(outcome, 1, source_path, limits), path_text(output_path), limits,
                                outcome, [&] { return written_output_summary(outcome, output_path); });
}

}  // namespace kelvane
