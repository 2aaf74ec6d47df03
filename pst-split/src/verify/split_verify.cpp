#include "kelvane/pst-split/split_verify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "common/folder_visit.hpp"
#include "kelvane/pst-format/messaging/node_access.hpp"
#include "kelvane/pst-format/ndb/subnode_replay.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {
namespace {

SplitError reconcile(std::string text) { return SplitError::reconcile(std::move(text)); }

std::vector<NodeId> sorted_tree_nids(const MailboxFolder& root) {
    std::vector<NodeId> nids;
    for (const MessageSummary* m : folder_visit::tree_messages(root)) nids.push_back(m->nid);
    std::sort(nids.begin(), nids.end());
    return nids;
}

FolderSignature signature_at(const MailboxFolder& folder, uint64_t level) {
    internal_check(level < folder_visit::kMaxTreeLevels, "mailbox folder tree deeper than a walk builds");
    FolderSignature signature{folder.name, {}, folder.nid};
    signature.children.reserve(folder.children.size());
    for (const MailboxFolder& child : folder.children) signature.children.push_back(signature_at(child, level + 1));
    return signature;
}

// One message's digest in one file as a worker leaves it. When anything
// stood in the way (no node, a tree the read-ahead could not prove, a read
// that failed), the calling thread takes the digest itself, so a failure is
// always met, and worded, exactly as without workers.
struct DigestAhead {
    bool on_calling_thread = true;
    SubnodePrefetch prefetched;
    std::vector<BlockId> reads;  // the subnode trees the digest asked for, in order
    Sha256Digest digest{};
    // The part summary's count of the message, made beside the digest over
    // the same trees; kept once the replay has proven them.
    std::optional<MessageAttachmentCount> counted;
};

DigestAhead digest_ahead(const PstFile& file, NodeId nid, const ReadContext* count_in = nullptr) {
    DigestAhead d;
    const NodeEntry* entry = find_node(file, nid);
    if (!entry) return d;
    if (!read_trees_ahead(file, entry->bid_sub, d.prefetched)) return d;
    ReadAheadTrees trees(d.prefetched);
    std::optional<FormatResult<Sha256Digest>> digest;
    {
        const ScopedSubnodeTreeReader scope(trees);
        digest.emplace(raw_message_digest(file, nid));
        if (count_in && *digest && !trees.missed) {
            d.counted = count_message_attachments_beside(*count_in, nid, trees);
        }
    }
    if (!*digest || trees.missed) return d;
    d.digest = **digest;
    d.reads = std::move(trees.reads);
    d.on_calling_thread = false;
    return d;
}

// The calling thread's part, in message order: the file is asked for every
// tree the worker's digest used, so proofs, remembered outcomes and budget
// charges are those of a digest taken here. `taken`, if given, is set when
// the replay took the worker's digest.
FormatResult<Sha256Digest> finish_digest(const PstFile& file, NodeId nid, DigestAhead& d, bool* taken = nullptr) {
    const auto here = [&] { return raw_message_digest(file, nid); };
    if (d.on_calling_thread) return here();
    return replay_tree_reads(file, d.reads, d.prefetched, here, [&]() -> FormatResult<Sha256Digest> {
        if (taken) *taken = true;
        return d.digest;
    });
}

// The digest of a part's message, and with `records` the part summary's
// count of it: the worker's count once the replay took the worker's digest,
// else the count made here, right after the digest read the message.
FormatResult<Sha256Digest> finish_part_digest(const ReadContext& part, NodeId nid, DigestAhead& d,
                                              MessageAttachmentRecords* records) {
    bool ahead_taken = false;
    FormatResult<Sha256Digest> digest = finish_digest(part.file, nid, d, &ahead_taken);
    if (records && digest) {
        if (ahead_taken) {
            if (d.counted) records->keep(*d.counted);
        } else if (auto counted = count_message_attachments(part, nid)) {
            records->keep(*counted);
        }
    }
    return digest;
}

struct MessageDigestsAhead {
    DigestAhead in_part;
    DigestAhead in_source;
};

// A part opened over its file, its mailbox loaded on `pool`, its folder tree
// compared with the source's and its messages with the plan: the opened file
// and the messages it holds, ascending.
struct OpenedPart {
    PstFile file;
    std::vector<NodeId> found;
    MessageStore store;
};

SplitResult<OpenedPart> open_part(const PlannedPart& planned, const ReadAt& bytes,
                                  const FolderSignature& source_signature, const ReaderLimits& limits,
                                  OrderedPool* pool) {
    auto opened = open_pst(PstSource(bytes), limits);
    if (!opened) {
        return std::unexpected(
            reconcile(fmt::format("part {}: cannot be opened: {}", planned.label, opened.error().to_string())));
    }
    // Only the NIDs are compared, and every message is read whole for its
    // digest afterwards: none is read for a summary.
    MailboxLoadOptions load_options;
    load_options.keep_subjects = false;
    load_options.read_summaries = false;
    load_options.pool = pool;
    auto loaded = load_mailbox(ReadContext(*opened, limits), load_options);
    if (!loaded) {
        return std::unexpected(
            reconcile(fmt::format("part {}: not readable as a store: {}", planned.label, loaded.error().to_string())));
    }
    if (folder_signature(loaded->root_folder) != source_signature) {
        return std::unexpected(reconcile(fmt::format("part {}: folder tree differs from the source", planned.label)));
    }
    std::vector<NodeId> found = sorted_tree_nids(loaded->root_folder);
    std::vector<NodeId> expected = planned.messages;
    std::sort(expected.begin(), expected.end());
    if (found != expected) {
        return std::unexpected(reconcile(
            fmt::format("part {}: holds {} messages, {} planned", planned.label, found.size(), expected.size())));
    }
    return OpenedPart{std::move(*opened), std::move(found), std::move(loaded->store)};
}

// A small part read on a worker: its own failure (open, load, tree, count),
// else its messages, each message's digest in the part up to the first that
// failed, and the source's digests read ahead.
struct PartAhead {
    std::optional<SplitError> failure;
    std::vector<NodeId> found;
    std::vector<FormatResult<Sha256Digest>> in_part;
    std::vector<DigestAhead> in_source;
    std::optional<SourceSummary> summary;  // with the summaries asked for
};

// The summary of a proven part over the part the proof holds open, its
// path left for the caller to show.
SourceSummary summarize_part(const ReadContext& part, const MessageStore& store, MessageAttachmentRecords&& records) {
    return summarize_opened_source({}, part.file.byte_source.len(), {}, part, store, std::move(records));
}

}  // namespace

FolderSignature folder_signature(const MailboxFolder& folder) { return signature_at(folder, 0); }

const Sha256Digest* find_source_digest(const SourceMessageDigests& digests, NodeId nid) {
    const auto at = std::lower_bound(digests.begin(), digests.end(), nid,
                                     [](const auto& d, NodeId n) { return d.first < n; });
    return at != digests.end() && at->first == nid ? &at->second : nullptr;
}

SplitResult<std::vector<VerifiedPart>> verify_split_parts(const ReadContext& ctx, const Mailbox& mailbox,
                                                          std::span<const PlannedPart> parts,
                                                          std::span<const ReadAt* const> files, uint64_t written,
                                                          Workers workers_given, size_t pooled_from,
                                                          const SourceMessageDigests& source_digests,
                                                          std::vector<SourceSummary>* summaries) {
    const unsigned workers = workers_given.value_or(pool_workers_for(ctx.file));
    // The source's digest of a message as its copy took it, if it did.
    const auto taken = [&](NodeId nid) { return find_source_digest(source_digests, nid); };
    const auto source_ahead = [&](NodeId nid) { return taken(nid) ? DigestAhead{} : digest_ahead(ctx.file, nid); };
    const auto source_digest = [&](NodeId nid, DigestAhead& ahead) -> FormatResult<Sha256Digest> {
        if (const Sha256Digest* digest = taken(nid)) return *digest;
        return finish_digest(ctx.file, nid, ahead);
    };
    if (written != parts.size()) {
        return std::unexpected(reconcile(fmt::format("{} parts written for {} planned", written, parts.size())));
    }
    internal_check(files.size() >= written, "fewer part files than parts written");
    const FolderSignature source_signature = folder_signature(mailbox.root_folder);
    std::unordered_map<NodeId, size_t> placed;  // message -> the part holding it
    std::vector<VerifiedPart> verified;
    verified.reserve(parts.size());
    // One pool for every part, for its load and its digests: its threads
    // start once.
    OrderedPool pool(ctx.file.byte_source.concurrent_reads() ? workers : 0);
    OrderedPool small_parts(pool.workers(), 1);
    OrderedPool serial(0);

    // A message of part i whose digests were taken, in message order: the
    // digests must agree and the message must be in no earlier part.
    std::optional<SplitError> failure;
    const auto place = [&](size_t i, NodeId nid, FormatResult<Sha256Digest> in_part,
                           FormatResult<Sha256Digest> in_source) {
        if (!in_part) {
            failure.emplace(std::move(in_part).error());
            return false;
        }
        if (!in_source) {
            failure.emplace(std::move(in_source).error());
            return false;
        }
        if (*in_part != *in_source) {
            failure = reconcile(fmt::format("part {}: message 0x{:X} differs from the source", parts[i].label, nid));
            return false;
        }
        const auto [at, fresh] = placed.emplace(nid, i);
        if (!fresh) {
            failure = reconcile(fmt::format("message 0x{:X} is in parts {} and {}", nid, parts[at->second].label,
                                            parts[i].label));
            return false;
        }
        return true;
    };

    // A part large enough for pooled digests: its load and its digests on
    // the pool, every check here.
    const auto verify_large = [&](size_t i) -> SplitStatus {
        KV_TRY_ASSIGN(OpenedPart opened, open_part(parts[i], *files[i], source_signature, ctx.limits, &pool));
        const PstFile& part = opened.file;
        const ReadContext part_ctx(part, ctx.limits);
        const std::vector<NodeId>& found = opened.found;
        MessageAttachmentRecords counts;
        MessageAttachmentRecords* const records = summaries ? &counts : nullptr;
        OrderedPool& digests = part.byte_source.concurrent_reads() ? pool : serial;
        const auto produce = [&](size_t k) {
            if (digests.workers() == 0) return MessageDigestsAhead{};
            return MessageDigestsAhead{digest_ahead(part, found[k], records ? &part_ctx : nullptr),
                                       source_ahead(found[k])};
        };
        const auto consume = [&](size_t k, MessageDigestsAhead& ahead) {
            const NodeId nid = found[k];
            report_progress(kStageVerify, k + 1, found.size());
            auto in_part = finish_part_digest(part_ctx, nid, ahead.in_part, records);
            if (!in_part) return place(i, nid, std::move(in_part), Sha256Digest{});
            return place(i, nid, std::move(in_part), source_digest(nid, ahead.in_source));
        };
        digests.run<MessageDigestsAhead>(found.size(), produce, consume);
        if (failure) return std::unexpected(std::move(*failure));
        verified.push_back(VerifiedPart{parts[i].label, found.size()});
        if (summaries) summaries->push_back(summarize_part(part_ctx, opened.store, std::move(counts)));
        return {};
    };

    // A run of small parts [first, end): each read on a worker of its own
    // (opened, loaded, its digests taken, the source's read ahead), several
    // parts at a time; here, in part and message order, the source's digests
    // are finished and every check made.
    const auto verify_small = [&](size_t first, size_t end) -> SplitStatus {
        const bool pooled = pool.workers() > 0 && end - first >= 2;
        OrderedPool& by_part = pooled ? small_parts : serial;
        const auto produce = [&](size_t k) {
            PartAhead ahead;
            const size_t i = first + k;
            OrderedPool alone(0);
            auto opened = open_part(parts[i], *files[i], source_signature, ctx.limits, &alone);
            if (!opened) {
                ahead.failure.emplace(std::move(opened).error());
                return ahead;
            }
            ahead.found = std::move(opened->found);
            ahead.in_part.reserve(ahead.found.size());
            const ReadContext part_ctx(opened->file, ctx.limits);
            MessageAttachmentRecords counts;
            for (const NodeId nid : ahead.found) {
                ahead.in_part.push_back(raw_message_digest(opened->file, nid));
                ahead.in_source.push_back(pooled ? source_ahead(nid) : DigestAhead{});
                if (!ahead.in_part.back()) break;
                // The part's summary counts the message as its digest has
                // just read it.
                if (summaries) {
                    if (auto counted = count_message_attachments(part_ctx, nid)) counts.keep(*counted);
                }
            }
            // Built only for a part whose digests all passed; one that
            // failed fails the proof.
            if (summaries && (ahead.in_part.empty() || ahead.in_part.back())) {
                ahead.summary = summarize_part(part_ctx, opened->store, std::move(counts));
            }
            return ahead;
        };
        const auto consume = [&](size_t k, PartAhead& ahead) {
            const size_t i = first + k;
            if (ahead.failure) {
                failure = std::move(ahead.failure);
                return false;
            }
            const std::vector<NodeId>& found = ahead.found;
            for (size_t m = 0; m < ahead.in_part.size(); ++m) {
                const NodeId nid = found[m];
                report_progress(kStageVerify, m + 1, found.size());
                if (!ahead.in_part[m]) return place(i, nid, std::move(ahead.in_part[m]), Sha256Digest{});
                if (!place(i, nid, std::move(ahead.in_part[m]), source_digest(nid, ahead.in_source[m]))) {
                    return false;
                }
            }
            verified.push_back(VerifiedPart{parts[i].label, found.size()});
            if (summaries) summaries->push_back(std::move(*ahead.summary));
            return true;
        };
        by_part.run<PartAhead>(end - first, produce, consume);
        if (failure) return std::unexpected(std::move(*failure));
        return {};
    };

    for (size_t i = 0; i < parts.size();) {
        if (parts[i].messages.size() >= pooled_from) {
            KV_TRY(verify_large(i));
            ++i;
            continue;
        }
        size_t end = i + 1;
        while (end < parts.size() && parts[end].messages.size() < pooled_from) ++end;
        KV_TRY(verify_small(i, end));
        i = end;
    }

    uint64_t missing = 0;
    NodeId first_missing = 0;
    for (const MessageSummary* m : folder_visit::tree_messages(mailbox.root_folder)) {
        if (placed.contains(m->nid)) continue;
        if (missing++ == 0) first_missing = m->nid;
    }
    if (missing > 0) {
        return std::unexpected(
            reconcile(fmt::format("{} source message(s) in no part (first 0x{:X})", missing, first_missing)));
    }
    return verified;
}

}  // namespace kelvane
