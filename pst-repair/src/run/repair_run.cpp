#include "kelvane/pst-repair/run/repair_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "kelvane/pst-format/le/debug_quote.hpp"
#include "kelvane/pst-format/le/utf8.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-merge/merge_builder.hpp"
#include "kelvane/pst-reader/file/file_hash.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"
#include "kelvane/pst-reader/file/sha256.hpp"
#include "kelvane/pst-reader/report/inspect.hpp"
#include "kelvane/pst-reader/storage/output_target.hpp"
#include "kelvane/pst-reader/storage/partial_output.hpp"
#include "kelvane/pst-repair/place/recovery_plan.hpp"
#include "kelvane/pst-repair/recover/recovery_build.hpp"
#include "kelvane/pst-repair/scan/block_check.hpp"
#include "kelvane/pst-repair/scan/damage_scan.hpp"
#include "kelvane/pst-writer/pst_output.hpp"

namespace kelvane {
namespace {

constexpr const char* kBuildFailure = "building the recovered store: {}";

std::array<uint8_t, 16> identity_seed(const std::string& source_sha256) {
    Sha256 sha;
    const Sha256Digest digest =
        sha.digest(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(source_sha256.data()), source_sha256.size()));
    std::array<uint8_t, 16> seed{};
    std::copy_n(digest.begin(), seed.size(), seed.begin());
    return seed;
}

constexpr OutputFailureTexts kRecoveredFailureTexts{
    .fails_inspection = "recovered file fails inspection",
    .changed = "the recovered file changed in storage during verification"};

void clear_subjects(MailboxFolder& folder) {
    for (MessageSummary& m : folder.messages) m.subject.reset();
    for (MailboxFolder& child : folder.children) clear_subjects(child);
}

}  // namespace

std::string debug_problem(const Problem& problem) {
    return fmt::format("Problem {{ code: {}, message: {} }}", quote_debug_text(problem.code),
                       quote_debug_text(problem.message));
}

RepairOutcome repair_pst_file(const std::string& source, const std::optional<std::string>& output,
                              const ReaderLimits& limits) {
    const std::string source_text = decode_utf8_lossy(source);
    auto file = open_input_file(source);
    if (!file)
        return std::unexpected(
            RepairError::unsupported_damage(fmt::format("{}: {}", source_text, display_io_error(file.error()))));
    if (!output) return run_repair(source_text, std::move(*file), std::nullopt, limits);

    auto canonical_source = canonical_path(source);
    if (!canonical_source) return std::unexpected(RepairError::io(source_text, display_io_error(canonical_source.error())));
    // Only the output's directory is resolved, not the output itself.
    KV_TRY_ASSIGN(const OutputLocation target,
                  settle_output_target<RepairError>(*output, *canonical_source, OutputResolution::through_parent));
    return run_repair(source_text, std::move(*file), target, limits);
}

RepairResult<RecoveredFileProof> verify_recovered_file(uint64_t recoverable, std::span<const MergeInput> inputs,
                                                       std::span<const ReconcileEntry> entries, const InputFile& written,
                                                       const ReaderLimits& limits, const std::string& shown_as,
                                                       const CheckedBlocks* checked,
                                                       std::span<const std::optional<MessageDigest>> input_digests) {
    RecoveredFileProof proof;
    // The output digests the second scan took where it read the messages,
    // which the reconciliation uses instead of reading the messages again:
    // kept only once the scan has found no damage.
    std::vector<TakenOutputDigest> output_digests;
    {
        // The second scan and its opened file are let go before the
        // reconciliation opens the file again.
        auto reopened = open_pst_with_problems(PstSource(static_cast<const ReadAt&>(written)), limits);
        if (!reopened) return std::unexpected(RepairError::verification_failed(reopened.error().to_string()));
        const DamageScan rescan = scan_store_damage(reopened->file, reopened->problems, ScanRecords::damage_only, {},
                                                    checked, nullptr, &output_digests);
        if (shows_damage(rescan)) {
            const std::string first = rescan.structural.empty()
                                          ? std::string("None")
                                          : fmt::format("Some({})", debug_problem(rescan.structural.front()));
            return std::unexpected(
                RepairError::verification_failed(fmt::format("the recovered file still shows damage: {}", first)));
        }
    }
    // The file's summary is built by the reconciliation, over the file it
    // opened, each message's attachments counted where the second scan or
    // the reconciliation's digest read it.
    auto reconciled = reconcile_merged_output(inputs, entries, written, limits, {}, {}, &proof.summary, input_digests,
                                              output_digests);
    if (!reconciled) return std::unexpected(RepairError::verification_failed(reconciled.error().to_string()));
    append_utf8_lossy(proof.summary.path, shown_as);
    const uint64_t copied = static_cast<uint64_t>(
        std::count_if(entries.begin(), entries.end(), [](const ReconcileEntry& e) { return e.input == 1; }));
    if (reconciled->messages != entries.size() || copied != recoverable)
        return std::unexpected(
            RepairError::verification_failed(fmt::format("{} messages written, {} recoverable", copied, recoverable)));
    proof.messages = copied;
    return proof;
}

RepairOutcome run_repair(const std::string& source_text, InputFile source, const std::optional<OutputLocation>& output,
                         const ReaderLimits& limits) {
    // The file is opened (its header and B-trees read) before it is hashed,
    // so that the hash's chunks carry the block check along; a source that
    // cannot be hashed still fails as such, even where it does not open.
    auto held = std::make_unique<InputSource>(InputSource::file(std::move(source)));
    auto opened = open_pst_with_problems(PstSource(held->reader()), limits);
    const auto unhashed = [&](const FormatError& error) {
        return std::unexpected(RepairError::unsupported_damage(fmt::format("{}: {}", source_text, error.to_string())));
    };
    if (!opened) {
        if (auto hashed = held->hash(); !hashed) return unhashed(hashed.error());
        return std::unexpected(RepairError::unsupported_damage(opened.error().to_string()));
    }
    SalvagedSource salvaged{std::move(held), std::move(opened->file)};
    std::optional<BlockCheckBesideHash> blocks(std::in_place, salvaged.file);
    auto source_sha256 = salvaged.source->hash(*blocks);
    blocks->finish();
    if (!source_sha256) return unhashed(source_sha256.error());

    // The source's summary takes each message from the scan's reads of it,
    // and the recovery's build the subnode trees of the recoverable ones.
    SourceSummarySteps summary(source_text, *source_sha256, salvaged.file.byte_source.len(),
                               salvaged.file.byte_source.sharing_windows(), limits);
    LoadedSubnodeTrees trees;
    DamageScan scan = scan_store_damage(salvaged.file, opened->problems, ScanRecords::all, {}, &*blocks, &summary,
                                        nullptr, &trees);
    blocks.reset();
    // A password-protected store is refused outright: it is not opened for
    // anyone, so it is neither scanned nor recovered.
    if (scan.refusal) return std::unexpected(RepairError::unsupported_damage(scan.refusal->message));
    RepairReport report = build_repair_report(source_text, *source_sha256, scan);
    report.source_summary = std::move(summary).finish();
    if (!output || !shows_damage(scan)) return report;

    const std::string display = display_joined_path(output->directory, output->name);
    if (const auto existing = find_existing_output(output->directory, output->name))
        return std::unexpected(RepairError::io(*existing, std::string(kOutputExists)));

    RecoveryPlan plan = plan_recovery_placement(salvaged.file, scan);
    // The report and the plan hold what the run needs of the scan's items
    // from here on; the recovery needs no subjects.
    const uint64_t recoverable = report.counts.messages_recoverable;
    scan.messages = std::vector<ScannedMessage>();
    scan.folders = std::vector<ScannedFolder>();
    scan.missing = std::vector<MissingMessage>();
    clear_subjects(plan.mailbox.root_folder);
    const std::string store_name = fmt::format("{} (recovered)", scan.store_name.value_or("PST"));
    auto prepared = prepare_recovery_build(std::move(salvaged), scan, std::move(plan.mailbox), store_name,
                                           identity_seed(*source_sha256), limits, std::move(trees));
    if (!prepared)
        return std::unexpected(RepairError::verification_failed(fmt::format(kBuildFailure, prepared.error().to_string())));
    const std::vector<MergeInput> inputs = std::move(*prepared);
    auto built = build_merged_store(inputs, FolderMode::merge, store_name, limits);
    if (!built)
        return std::unexpected(RepairError::verification_failed(
            fmt::format(kBuildFailure, merge_error_into_writer_error(built.error()).to_string())));
    // Every planned message lies below the plan's IPM node; one left out of
    // the build would be lost, so the build fails instead.
    if (!built->left_out.empty())
        return std::unexpected(RepairError::verification_failed(fmt::format(
            kBuildFailure, MergeError::outside_ipm_subtree(built->left_out.size(), kSalvagedLabel).to_string())));

    // The recovered file written, then proven from storage (hashed,
    // inspected, scanned for damage and reconciled, hashed again), the
    // source unchanged, committed. A failure from the reopen on leaves the
    // file under its partial name.
    const uint8_t crypt_method = static_cast<uint8_t>(inputs.front().store.crypt_method);
    OutputProof proof;
    proof.inspected_as = display;
    proof.limits = limits;
    const auto write = [&](OutputFile file) { return write_recovered_store(std::move(file), crypt_method, *built); };
    const auto verify = [&](const InputFile& partial) {
        // The inspection of these stored bytes has passed by then: its block
        // check found every block sound, so the re-scan takes the blocks as
        // proven; the second hash after it proves the bytes unchanged.
        const SoundBlocks inspected;
        return verify_recovered_file(recoverable, inputs, built->reconcile, partial, limits, display,
                                     proof.inspection == InspectionRule::passed ? &inspected : nullptr,
                                     built->input_digests);
    };
    // The source as it was when it was hashed: it only reads the source, so
    // it runs while the recovered file is hashed again.
    const auto source_unchanged = settle_beside_rehash([&]() -> RepairResult<void> {
        if (!inputs.back().source->unchanged(*source_sha256))
            return std::unexpected(RepairError::verification_failed("the source changed during the run"));
        return {};
    });
    auto proven =
        write_prove_commit<RepairError>(output->directory, output->name, proof, write, verify, source_unchanged);
    if (!proven) {
        return std::unexpected(pst_output_failure_error(std::move(proven).error(), display, kRecoveredFailureTexts));
    }
    report.counts.messages_recovered = proven->verified.messages;
    report.output_summary = std::move(proven->verified.summary);
    report.output_summary->sha256 = proven->sha256;
    const std::string output_sha256 = std::move(proven->sha256);

    report.status = RepairStatus::recovered;
    report.placement = std::move(plan.placement);
    report.output = display;
    report.output_sha256 = std::move(output_sha256);
    return report;
}

}  // namespace kelvane
