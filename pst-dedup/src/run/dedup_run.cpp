#include "kelvane/pst-dedup/run/dedup_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <system_error>

#include "kelvane/pst-format/le/utf8.hpp"
#include "kelvane/pst-format/messaging/name_to_id_map_reader.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-reader/file/file_hash.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"
#include "kelvane/pst-reader/report/inspect.hpp"
#include "kelvane/pst-reader/storage/output_storage.hpp"
#include "kelvane/pst-reader/storage/output_target.hpp"
#include "kelvane/pst-split/mailbox.hpp"
#include "kelvane/pst-split/mailbox_listing.hpp"
#include "kelvane/pst-split/part_content.hpp"
#include "kelvane/pst-split/source_admission.hpp"
#include "kelvane/pst-split/split_verify.hpp"
#include "kelvane/pst-reader/storage/partial_output.hpp"
#include "kelvane/pst-writer/pst_output.hpp"
#include "kelvane/pst-writer/write_pst.hpp"

namespace kelvane {
namespace {

constexpr std::string_view kOstRefusal =
    "this is an OST file: convert it to PST first (kelvane convert), then remove duplicates";

DedupError unusable(std::string text) { return DedupError::source_not_usable(std::move(text)); }
DedupError failed(std::string text) { return DedupError::verification_failed(std::move(text)); }

// Message NID -> the NID of the folder that lists it.
std::map<NodeId, NodeId> message_folders(const Mailbox& mailbox) {
    std::map<NodeId, NodeId> out;
    for (const ListedMessage& m : list_mailbox_messages(mailbox)) out.emplace(m.message->nid, m.folder_nid);
    return out;
}

// Every message of the tree (at most 64 folders deep) with an empty subject.
void give_blank_subjects(MailboxFolder& folder) {
    for (MessageSummary& m : folder.messages) m.subject.emplace();
    for (MailboxFolder& child : folder.children) give_blank_subjects(child);
}

uint64_t removed_count(const DedupPlan& plan) {
    uint64_t n = 0;
    for (const DuplicateGroup& g : plan.groups) n += g.removed.size();
    return n;
}

constexpr OutputFailureTexts kCopyFailureTexts{.fails_inspection = "written file fails inspection",
                                               .changed = "the output changed in storage during verification"};

}  // namespace

SplitResult<PartialWritten> write_dedup_output(OutputFile file, uint8_t crypt_method, NodeSource<SplitError>& nodes) {
    return pst_write_step<SplitError>(nodes, crypt_method)(std::move(file));
}

DedupResult<SourceSummary> verify_dedup_output_stepwise(const PstFile& source, const Mailbox& source_mailbox,
                                               const NameToIdMap& source_names, const DedupPlan& plan,
                                               const std::set<NodeId>& kept, const InputFile& written,
                                               const DedupOptions& options, const SourceMessageDigests& source_digests,
                                               const std::string& shown_as) {
    auto opened = open_pst(PstSource(static_cast<const ReadAt&>(written)), options.limits);
    if (!opened) return std::unexpected(failed(opened.error().to_string()));
    const PstFile& output = *opened;
    // The copy's messages are listed, not read for summaries: each one is
    // proven byte for byte equal to its source message below, whose summary
    // the source's load read, so the copy's would read the same.
    MailboxLoadOptions listed_only;
    listed_only.read_summaries = false;
    auto loaded = load_mailbox(output, listed_only);
    if (!loaded) return std::unexpected(failed(loaded.error().to_string()));
    Mailbox& output_mailbox = *loaded;

    const std::map<NodeId, NodeId> source_folders = message_folders(source_mailbox);
    const std::map<NodeId, NodeId> output_folders = message_folders(output_mailbox);
    bool same_set = output_folders.size() == kept.size();
    if (same_set) {
        auto k = kept.begin();
        for (const auto& [nid, folder] : output_folders) {
            if (nid != *k++) {
                same_set = false;
                break;
            }
        }
    }
    if (!same_set) {
        return std::unexpected(failed(fmt::format("output holds {} messages, {} planned", output_folders.size(), kept.size())));
    }

    // The copy's summary counts each kept message's attachments on the
    // reading that has just proven it, its blocks still in the read windows.
    const ReadContext output_ctx(output, options.limits);
    MessageAttachmentRecords summary_counts;
    uint64_t done = 0;
    for (const NodeId nid : kept) {
        report_progress(kStageVerify, ++done, kept.size());
        const auto in_source = source_folders.find(nid);
        const auto in_output = output_folders.find(nid);
        if (in_source == source_folders.end() || in_output == output_folders.end() ||
            in_source->second != in_output->second) {
            return std::unexpected(failed(fmt::format("message 0x{:X} moved to another folder", nid)));
        }
        auto written_digest = raw_message_digest(output, nid);
        if (!written_digest) return std::unexpected(failed(written_digest.error().to_string()));
        if (auto counted = count_message_attachments(output_ctx, nid)) summary_counts.keep(*counted);
        const Sha256Digest* const taken = find_source_digest(source_digests, nid);
        FormatResult<Sha256Digest> source_digest =
            taken ? FormatResult<Sha256Digest>(*taken) : raw_message_digest(source, nid);
        if (!source_digest) return std::unexpected(failed(source_digest.error().to_string()));
        if (*written_digest != *source_digest) {
            return std::unexpected(failed(fmt::format("kept message 0x{:X} differs from the source", nid)));
        }
    }

    const FingerprintContext keys(source, source_names);
    for (const DuplicateGroup& group : plan.groups) {
        const NodeId survivor = group.survivor.nid;
        if (!kept.contains(survivor)) return std::unexpected(failed(fmt::format("survivor 0x{:X} not kept", survivor)));
        auto survivor_key = fingerprint_message(keys, survivor, plan.policy.mode);
        if (!survivor_key) return std::unexpected(DedupError(std::move(survivor_key).error()));
        for (const DedupEntry& removed : group.removed) {
            auto key = fingerprint_message(keys, removed.nid, plan.policy.mode);
            if (!key) return std::unexpected(DedupError(std::move(key).error()));
            if (*key != *survivor_key) {
                return std::unexpected(failed(fmt::format("removed message 0x{:X} is not equal to its survivor 0x{:X}",
                                                          removed.nid, survivor)));
            }
        }
    }

    auto output_names = read_name_to_id_map_strict(output);
    if (!output_names) return std::unexpected(failed(output_names.error().to_string()));
    // Only the count of what the grouping would remove is looked at, which
    // no subject changes; the grouping lists its messages with one.
    give_blank_subjects(output_mailbox.root_folder);
    auto again = group_duplicates(output, output_mailbox, *output_names, plan.policy, hash_key_sha256);
    if (!again) return std::unexpected(DedupError(std::move(again).error()));
    if (const uint64_t left = removed_count(*again); left != 0) {
        return std::unexpected(
            failed(fmt::format("not idempotent: deduplicating the output again would remove {} message(s)", left)));
    }
    return summarize_opened_source(shown_as, written.size(), {}, output_ctx, output_mailbox.store,
                                   std::move(summary_counts));
}

namespace {

// The proof of verify_dedup_output_stepwise with the copy's messages read
// once: the grouping of the copy reads each message whole for its key, and
// takes its raw digest and its summary's count beside the key, from the
// blocks that reading left in the worker's read windows. None when any step
// fails, or a message of the copy has no key: the stepwise proof then runs
// over the copy opened afresh, so that its first error is the result and
// every reading budget starts where it did. When every step passes, the
// stepwise proof passes too and gives the same summary: both read the same
// messages and trees (each tree charged to the budgets once, whichever
// reading asks first), the checks compare the same digests and keys.
std::optional<SourceSummary> verify_in_one_read(const PstFile& source, const Mailbox& source_mailbox,
                                                const NameToIdMap& source_names, const DedupPlan& plan,
                                                const std::set<NodeId>& kept, const InputFile& written,
                                                const DedupOptions& options,
                                                const SourceMessageDigests& source_digests,
                                                const std::string& shown_as) {
    auto opened = open_pst(PstSource(static_cast<const ReadAt&>(written)), options.limits);
    if (!opened) return std::nullopt;
    const PstFile& output = *opened;
    MailboxLoadOptions listed_only;
    listed_only.read_summaries = false;
    auto loaded = load_mailbox(output, listed_only);
    if (!loaded) return std::nullopt;
    Mailbox& output_mailbox = *loaded;
    const std::map<NodeId, NodeId> source_folders = message_folders(source_mailbox);
    const std::map<NodeId, NodeId> output_folders = message_folders(output_mailbox);
    if (output_folders.size() != kept.size()) return std::nullopt;
    for (auto k = kept.begin(); const auto& [nid, folder] : output_folders) {
        const auto in_source = source_folders.find(nid);
        if (nid != *k++ || in_source == source_folders.end() || in_source->second != folder) return std::nullopt;
    }
    auto output_names = read_name_to_id_map_strict(output);
    if (!output_names) return std::nullopt;

    const ReadContext output_ctx(output, options.limits);
    MessageAttachmentRecords summary_counts;
    SourceMessageDigests written_digests;
    written_digests.reserve(kept.size());
    give_blank_subjects(output_mailbox.root_folder);
    auto again = group_duplicates(output_ctx, output_mailbox, *output_names, plan.policy, hash_key_sha256, {},
                                  &summary_counts, &written_digests);
    if (!again || removed_count(*again) != 0 || !again->unkeyed.empty()) return std::nullopt;

    uint64_t done = 0;
    for (const NodeId nid : kept) {
        report_progress(kStageVerify, ++done, kept.size());
        const Sha256Digest* const read_there = find_source_digest(written_digests, nid);
        FormatResult<Sha256Digest> written_digest =
            read_there ? FormatResult<Sha256Digest>(*read_there) : raw_message_digest(output, nid);
        const Sha256Digest* const taken = find_source_digest(source_digests, nid);
        FormatResult<Sha256Digest> source_digest =
            taken ? FormatResult<Sha256Digest>(*taken) : raw_message_digest(source, nid);
        if (!written_digest || !source_digest || *written_digest != *source_digest) return std::nullopt;
    }
    const FingerprintContext keys(source, source_names);
    for (const DuplicateGroup& group : plan.groups) {
        if (!kept.contains(group.survivor.nid)) return std::nullopt;
        auto survivor_key = fingerprint_message(keys, group.survivor.nid, plan.policy.mode);
        if (!survivor_key) return std::nullopt;
        for (const DedupEntry& removed : group.removed) {
            auto key = fingerprint_message(keys, removed.nid, plan.policy.mode);
            if (!key || *key != *survivor_key) return std::nullopt;
        }
    }
    return summarize_opened_source(shown_as, written.size(), {}, output_ctx, output_mailbox.store,
                                   std::move(summary_counts));
}

}  // namespace

DedupResult<SourceSummary> verify_dedup_output(const PstFile& source, const Mailbox& source_mailbox,
                                               const NameToIdMap& source_names, const DedupPlan& plan,
                                               const std::set<NodeId>& kept, const InputFile& written,
                                               const DedupOptions& options, const SourceMessageDigests& source_digests,
                                               const std::string& shown_as) {
    if (auto proven = verify_in_one_read(source, source_mailbox, source_names, plan, kept, written, options,
                                         source_digests, shown_as)) {
        return std::move(*proven);
    }
    return verify_dedup_output_stepwise(source, source_mailbox, source_names, plan, kept, written, options,
                                        source_digests, shown_as);
}

DedupOutcome run_dedup(const std::string& source_text, const InputFile& source,
                       const std::optional<OutputLocation>& target, const DedupOptions& options, DedupCopyReads reads) {
    // The source hashed and inspected in one read, opened, loaded; its
    // duplicates grouped.
    // The mailbox is listed, its message summaries left to the grouping,
    // whose keys read every message anyway; the load is settled before any
    // outcome of the run's own, so that a store the full load refuses is
    // refused with the load's error.
    auto admitted = admit_source(source_text, source, options.limits, {.ost_refusal = kOstRefusal}, DeferredLoadOptions{});
    if (!admitted) return std::unexpected(unusable(std::move(admitted.error().text)));
    const auto settled = [&]() -> std::optional<DedupError> {
        if (auto refusal = settle_admitted_load(*admitted)) return unusable(std::move(refusal->text));
        return std::nullopt;
    };
    const PstFile& file = admitted->file;
    const Mailbox& mailbox = admitted->mailbox;
    const std::string& sha256 = admitted->sha256;
    auto names = read_name_to_id_map_strict(file);
    if (!names) {
        if (auto refused = settled()) return std::unexpected(std::move(*refused));
        return std::unexpected(unusable(names.error().to_string()));
    }
    const DedupPolicy policy{options.mode, options.scope};
    MessageAttachmentRecords summary_counts;
    // With an output, the grouping keeps each message's raw copy and raw
    // digest as its key reads it, for the copy and its proof: the copy then
    // reads from the source only what the grouping did not keep.
    std::optional<MessageCopies> copies;
    SourceMessageDigests keyed_digests;
    if (target && reads == DedupCopyReads::from_grouping) copies.emplace();
    auto plan = group_duplicates(file, mailbox, *names, policy, hash_key_sha256, {}, &summary_counts,
                                 copies ? &keyed_digests : nullptr, &*admitted->deferred, copies ? &*copies : nullptr);
    if (auto refused = settled()) return std::unexpected(std::move(*refused));
    if (!plan) return std::unexpected(DedupError(std::move(plan).error()));
    take_settled_summaries(*plan, mailbox);

    // The report; without a target it is all there is.
    DedupReport report;
    report.source = DedupFileSummary{source_text, source.size(), sha256, count_mailbox_messages(mailbox)};
    report.plan = std::move(*plan);
    // The summary over the opened source, with the counts the keys took.
    const auto summarize = [&] {
        report.source_summary = summarize_opened_source(source_text, source.size(), sha256,
                                                        ReadContext(file, options.limits), mailbox.store,
                                                        std::move(summary_counts));
    };
    if (!target) {
        report.status = "report_only";
        summarize();
        return report;
    }

    // The copy without the removed messages, written beside its final name.
    const std::string& dir = target->directory;
    const std::string& name = target->name;
    const std::string joined = display_joined_path(dir, name);
    if (const auto existing = find_existing_output(dir, name)) {
        return std::unexpected(DedupError::io(*existing, std::string(kOutputExists)));
    }
    std::set<NodeId> removed;
    for (const DuplicateGroup& g : report.plan.groups) {
        for (const DedupEntry& e : g.removed) removed.insert(e.nid);
    }
    std::set<NodeId> kept;
    for (const ListedMessage& m : list_mailbox_messages(mailbox)) {
        if (!removed.contains(m.message->nid)) kept.insert(m.message->nid);
    }
    // The index over the source is built before the partial file is
    // created; it and the tables decoded for the copy are let go once the
    // copy is written.
    auto index = PartSourceIndex::build(file, mailbox);
    if (!index) return std::unexpected(DedupError::io(joined, index.error().to_string()));
    std::optional<PartSourceIndex> writing(std::move(*index));
    // Each kept message's raw digest for the proof of the copy, forty bytes
    // a message: taken beside its key, or else as the copy reads it (from
    // the blocks its read left in this thread's windows).
    SourceMessageDigests source_digests = std::move(keyed_digests);
    source_digests.reserve(kept.size());
    const auto write = [&](OutputFile created) {
        PartTableCache cache;
        const PartContent content{file, kept, options.limits, writing->part_counts(kept), std::nullopt};
        PartCopyObservers observers;
        const size_t keyed = source_digests.size();
        observers.copied = [&](NodeId nid) {
            const std::span<const std::pair<NodeId, Sha256Digest>> taken(source_digests.data(), keyed);
            if (std::binary_search(taken.begin(), taken.end(), std::pair{nid, Sha256Digest{}},
                                   [](const auto& a, const auto& b) { return a.first < b.first; })) {
                return;
            }
            if (auto digest = raw_message_digest(file, nid)) source_digests.emplace_back(nid, *digest);
        };
        PartNodeSource nodes(*writing, cache, content, nullptr, std::move(observers));
        if (copies) nodes.take_copies_made([&](NodeId nid) { return copies->take(nid); });
        auto written = write_dedup_output(std::move(created), static_cast<uint8_t>(file.header.crypt_method), nodes);
        writing.reset();
        return written;
    };

    // The copy proven from storage (hashed, inspected, verified, hashed
    // again) and the source unchanged before the copy takes its name; the
    // reading handle is closed before the commit.
    OutputProof proof;
    proof.inspected_as = joined;
    proof.limits = options.limits;
    const auto verify = [&](const InputFile& output) {
        std::sort(source_digests.begin(), source_digests.end());
        return verify_dedup_output(file, mailbox, *names, report.plan, kept, output, options, source_digests, joined);
    };
    // The source's second hash runs beside the copy's, as export's and
    // merge's do.
    const auto source_unchanged = settle_beside_rehash([&]() -> DedupResult<void> {
        auto again = hash_file_sha256(source);
        if (!again || *again != sha256) return std::unexpected(failed("the source changed during the run"));
        return {};
    });
    auto proven = write_prove_commit<DedupError>(dir, name, proof, write, verify, source_unchanged);
    if (!proven) return std::unexpected(pst_output_failure_error(std::move(proven).error(), joined, kCopyFailureTexts));
    report.status = "complete";
    summarize();
    report.output_summary = std::move(proven->verified);
    report.output_summary->sha256 = proven->sha256;
    report.output = DedupFileSummary{joined, proven->size, std::move(proven->sha256), kept.size()};
    return report;
}

DedupOutcome dedup_pst_file(const std::string& source_path, const std::optional<std::string>& output_path,
                            const DedupOptions& options) {
    const std::string source_text = decode_utf8_lossy(source_path);
    auto source = open_input_file(source_path);
    if (!source) {
        return std::unexpected(unusable(fmt::format("{}: {}", source_text, display_io_error(source.error()))));
    }
    if (!output_path) return run_dedup(source_text, *source, std::nullopt, options, DedupCopyReads::from_grouping);

    auto canonical_source = canonical_path(source_path);
    if (!canonical_source) return std::unexpected(DedupError::io(source_text, display_io_error(canonical_source.error())));
    KV_TRY_ASSIGN(const OutputLocation target,
                  settle_output_target<DedupError>(*output_path, *canonical_source,
                                                   OutputResolution::itself_else_through_parent));
    return run_dedup(source_text, *source, target, options, DedupCopyReads::from_grouping);
}

}  // namespace kelvane
