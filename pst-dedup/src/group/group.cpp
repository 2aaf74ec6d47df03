#include "kelvane/pst-dedup/group/group.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/ndb/block.hpp"
#include "kelvane/pst-format/ndb/subnode_replay.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-format/ndb/node_runs.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-format/messaging/store_message.hpp"
#include "kelvane/pst-reader/file/sha256.hpp"
#include "kelvane/pst-split/mailbox_listing.hpp"
#include "kelvane/pst-writer/logical/logical_object.hpp"

namespace kelvane {
namespace {

// Folders are at most kMaxFolderDepth deep in a loaded mailbox; the walk
// keeps its own stack so that depth never costs the call stack.
struct PendingFolder {
    const MailboxFolder* folder;
    std::string path;
};

struct BucketKey {
    NodeId scope = 0;
    std::vector<uint8_t> hash;
    friend bool operator==(const BucketKey&, const BucketKey&) = default;
};

struct BucketKeyHash {
    size_t operator()(const BucketKey& k) const {
        size_t h = std::hash<uint32_t>{}(k.scope);
        for (uint8_t b : k.hash) h = h * 1099511628211u ^ b;
        return h;
    }
};

// An entry of the plan; while the load's summaries are deferred, without
// its subject and read flag, which take_settled_summaries fills in.
DedupEntry make_entry(const DedupCandidate& candidate, bool deferred) {
    DedupEntry entry{candidate.folder_path.empty() ? std::string("/") : candidate.folder_path, {}, candidate.message->nid,
                     false};
    if (deferred) return entry;
    internal_check(candidate.message->subject.has_value(), "dedup candidates come from a mailbox loaded with subjects");
    entry.subject = *candidate.message->subject;
    entry.read = candidate.message->read;
    return entry;
}

}  // namespace

std::vector<uint8_t> hash_key_sha256(std::span<const uint8_t> key) {
    Sha256 state;
    const Sha256Digest digest = state.digest(key);
    return std::vector<uint8_t>(digest.begin(), digest.end());
}

void list_dedup_candidates(const MailboxFolder& folder, const std::string& path, NodeId ipm_subtree_nid,
                           std::vector<DedupCandidate>& out) {
    std::vector<PendingFolder> stack{{&folder, path}};
    while (!stack.empty()) {
        PendingFolder current = std::move(stack.back());
        stack.pop_back();
        for (const MessageSummary& m : current.folder->messages) out.push_back(DedupCandidate{current.path, current.folder->nid, &m});
        const auto& children = current.folder->children;
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            std::string child_path = it->nid == ipm_subtree_nid ? std::string() : fmt::format("{}/{}", current.path, it->name);
            stack.push_back(PendingFolder{&*it, std::move(child_path)});
        }
    }
}

void drop_singleton_groups(std::vector<DuplicateGroup>& groups) {
    std::erase_if(groups, [](const DuplicateGroup& g) { return g.removed.empty(); });
}

namespace {

// One candidate's key as a worker leaves it: the bucket hash and the SHA-256
// of the key, or the error that kept the key from being built. The key
// itself is kept when it was built on the calling thread (no workers) or is
// small (kKeptKeyBytes at most, so the keys waiting in the pool's window stay
// within a few MiB); otherwise the calling thread builds it again when its
// bucket holds a group to compare with.
constexpr std::size_t kKeptKeyBytes = 4096;

struct KeyedCandidate {
    std::optional<WriterError> error;
    std::vector<uint8_t> bucket_hash;
    Sha256Digest digest{};
    std::optional<DuplicateKey> key;
};

KeyedCandidate key_candidate(const FingerprintContext& context, NodeId nid, DedupMode mode, const KeyHasher& hasher,
                             bool keep_key, const MessageSeen& seen = {}) {
    KeyedCandidate keyed;
    auto key = fingerprint_message(context, nid, mode, seen);
    if (!key) {
        keyed.error = std::move(key).error();
        return keyed;
    }
    keyed.bucket_hash = hasher(*key);
    Sha256 state;
    keyed.digest = state.digest(*key);
    if (keep_key || key->size() <= kKeptKeyBytes) keyed.key = std::move(*key);
    return keyed;
}

// The structure read ahead under `bid`, checked as the file's proof checks
// it (every tree there, at most kSubnodeDepthLimit levels, at most `limit`
// entries in all), over the maps alone; its height, or none.
struct ReadAheadProof {
    const SubnodePrefetch& maps;
    uint64_t limit;
    uint64_t total = 0;
    std::unordered_map<BlockId, std::pair<uint64_t, uint32_t>> known;  // entries below, height

    std::optional<uint32_t> check(BlockId bid, uint32_t level) {
        if (const auto seen = known.find(bid); seen != known.end()) {
            if (uint64_t{level} + seen->second.second - 1 > kSubnodeDepthLimit) return std::nullopt;
            total += seen->second.first;
            if (total > limit) return std::nullopt;
            return seen->second.second;
        }
        if (level > kSubnodeDepthLimit) return std::nullopt;
        const auto found = maps.find(bid);
        if (found == maps.end() || !found->second) return std::nullopt;
        const uint64_t before = total;
        total += found->second->size();
        if (total > limit) return std::nullopt;
        uint32_t height = 1;
        for (const SubnodeEntry& entry : *found->second) {
            if (entry.bid_sub == 0) continue;
            const auto child = check(entry.bid_sub, level + 1);
            if (!child) return std::nullopt;
            height = std::max(height, *child + 1);
        }
        known.emplace(bid, std::pair{total - before, height});
        return height;
    }
};

// One candidate as a worker leaves it.
struct PreparedKey {
    bool on_calling_thread = false;  // the read-ahead cannot be used
    SubnodePrefetch prefetched;
    std::vector<BlockId> reads;  // the subnode trees the key asked for, in order
    KeyedCandidate keyed;
    // The source summary's count of the message and its raw digest, kept
    // once the replay has proven the trees.
    std::optional<MessageAttachmentCount> counted;
    std::optional<Sha256Digest> raw_digest;
    // Where the message's raw copy went, kept once the replay took the
    // worker's key.
    std::optional<MessageCopies::Place> copy;
    // The deferred load's check of the message, recorded once the replay has
    // proven the trees.
    std::optional<SplitResult<MessageSummary>> summary;
};

// The tree reads a step beside the key added after the first `from`, each
// tree kept once, where the key or a step first asked for it: a tree asked
// for again costs the file nothing in the replay, being proven and charged
// already.
void keep_first_asks(ReadAheadTrees& trees, std::size_t from) {
    if (trees.reads.size() == from) return;
    std::unordered_set<BlockId> asked(trees.reads.begin(), trees.reads.begin() + static_cast<std::ptrdiff_t>(from));
    std::size_t kept = from;
    for (std::size_t i = from; i < trees.reads.size(); ++i) {
        if (asked.insert(trees.reads[i]).second) trees.reads[kept++] = trees.reads[i];
    }
    trees.reads.resize(kept);
}

// The raw digest of a message just keyed on this worker, its tree reads
// added to the key's for the replay.
void digest_beside(const PstFile& file, NodeId nid, ReadAheadTrees& trees, PreparedKey& p) {
    const std::size_t keyed_reads = trees.reads.size();
    auto digest = raw_message_digest(file, nid);
    if (digest && !trees.missed) p.raw_digest = *digest;
    keep_first_asks(trees, keyed_reads);
}

// The block slots a worker holds from one message's reading for the copy
// and the digest beside its key; a larger message has the rest read again.
constexpr uint64_t kCopyHeldBytes = uint64_t{2} << 20;

// The raw digest (when `take_digest`) and the raw copy of a message just
// keyed on this worker, from the blocks the key's reading held. Both are kept only when they asked for no subnode tree the key did
// not: the replay is then the key's own, so every proof and every charge to
// the file's budgets is made as without them, at the same place.
void copy_beside(const PstFile& file, NodeId nid, ReadAheadTrees& trees, PreparedKey& p, MessageCopies& copies,
                 bool take_digest) {
    const std::size_t keyed_reads = trees.reads.size();
    auto node = load_node_content(file, nid);
    std::optional<Sha256Digest> digest;
    if (take_digest) {
        if (auto taken = raw_message_digest(file, nid)) digest = *taken;
    }
    keep_first_asks(trees, keyed_reads);
    if (trees.missed || trees.reads.size() != keyed_reads || !node || (take_digest && !digest)) {
        trees.reads.resize(keyed_reads);
        trees.missed = false;
        return;
    }
    p.raw_digest = digest;
    p.copy = copies.put(*node);
}

PreparedKey prepare_key(const FingerprintContext& context, NodeId nid, DedupMode mode, const KeyHasher& hasher,
                        bool count_for_summary, bool take_digest, const DeferredMessageChecks* checks,
                        MessageCopies* copies) {
    PreparedKey p;
    const PstFile& file = context.ctx.file;
    if (const NodeEntry* entry = find_node(file, nid); entry != nullptr && entry->bid_sub != 0) {
        const uint64_t limit = file.limits.max_subnodes;
        p.prefetched = prefetch_subnode_trees(file, entry->bid_sub, limit);
        ReadAheadProof proof{p.prefetched, limit, 0, {}};
        if (!proof.check(entry->bid_sub, 1)) {
            p.on_calling_thread = true;
            return p;
        }
    }
    ReadAheadTrees trees(p.prefetched);
    {
        // The copy and the digest beside the key read the message's blocks a
        // second and a third time: they take them from what the key's
        // reading held (each block proven again as it is taken).
        std::optional<HeldBlocks> held;
        if (copies != nullptr && HeldBlocks::current() == nullptr) held.emplace(file, nullptr, kCopyHeldBytes);
        const ScopedSubnodeTreeReader scope(trees);
        // The deferred load's check of the message, over its node as the
        // key opened it.
        MessageSeen seen;
        if (checks != nullptr) seen = [&](const StoreMessage& message) { p.summary = checks->check(message); };
        p.keyed = key_candidate(context, nid, mode, hasher, false, seen);
        if (trees.missed) p.summary.reset();
        // The source summary's step, while this thread's read windows hold
        // the message's blocks.
        if (count_for_summary && !p.keyed.error && !trees.missed) {
            p.counted = count_message_attachments_beside(context.ctx, nid, trees);
        }
        if (copies != nullptr && !p.keyed.error && !trees.missed) {
            copy_beside(file, nid, trees, p, *copies, take_digest);
        } else if (take_digest && !p.keyed.error && !trees.missed) {
            digest_beside(file, nid, trees, p);
        }
    }
    if (trees.missed) {
        p.on_calling_thread = true;
        p.keyed = KeyedCandidate{};
    }
    p.reads = std::move(trees.reads);
    return p;
}

// The calling thread's part, in candidate order: every proof and charge of
// the key's subnode trees.
KeyedCandidate finish_key(const FingerprintContext& context, NodeId nid, DedupMode mode, const KeyHasher& hasher,
                          PreparedKey& p, MessageAttachmentRecords* summary_counts,
                          SourceMessageDigests* raw_digests, DeferredMessageChecks* checks,
                          MessageCopies* copies) {
    const auto here = [&] { return key_candidate(context, nid, mode, hasher, true); };
    if (p.on_calling_thread) return here();
    return replay_tree_reads(context.ctx.file, p.reads, p.prefetched, here, [&]() -> KeyedCandidate {
        if (p.counted) summary_counts->keep(*p.counted);
        if (p.raw_digest) raw_digests->emplace_back(nid, *p.raw_digest);
        if (p.summary) checks->record(nid, std::move(*p.summary));
        if (p.copy) copies->keep(nid, *p.copy);
        return std::move(p.keyed);
    });
}

}  // namespace

WriterResult<DedupPlan> group_duplicates(const ReadContext& ctx, const Mailbox& mailbox, const NameToIdMap& names,
                                         DedupPolicy policy, const KeyHasher& hasher, Workers workers,
                                         MessageAttachmentRecords* summary_counts, SourceMessageDigests* raw_digests,
                                         DeferredMessageChecks* checks, MessageCopies* copies) {
    std::vector<DedupCandidate> candidates;
    list_dedup_candidates(mailbox.root_folder, "//", mailbox.ipm_subtree_nid, candidates);
    // The workers' NIDs, apart from the summaries the calling thread fills
    // in as it records the load's checks.
    std::vector<NodeId> nids;
    nids.reserve(candidates.size());
    for (const DedupCandidate& c : candidates) nids.push_back(c.message->nid);
    const bool deferred = checks != nullptr;
    const FingerprintContext context(ctx, names);

    DedupPlan plan;
    plan.policy = policy;
    plan.examined = candidates.size();
    std::vector<DuplicateGroup> groups;
    std::vector<NodeId> survivors;  // beside groups: the survivor's NID, to rebuild its key
    std::unordered_map<BucketKey, std::vector<size_t>, BucketKeyHash> buckets;
    const uint64_t n = candidates.size();
    std::optional<WriterError> failure;

    OrderedPool pool(workers.value_or(pool_workers_for(ctx.file)));
    const bool on_calling_thread = pool.workers() == 0;
    const auto consume = [&](std::size_t i, PreparedKey& prepared) {
        const DedupCandidate& candidate = candidates[i];
        report_progress(kStageCompare, i + 1, n);
        KeyedCandidate keyed = finish_key(context, candidate.message->nid, policy.mode, hasher, prepared, summary_counts,
                                        raw_digests, checks, copies);
        if (keyed.error) {
            plan.unkeyed.push_back(UnkeyedMessage{make_entry(candidate, deferred), keyed.error->code(), keyed.error->to_string()});
            return true;
        }
        BucketKey bucket{policy.scope == DedupScope::store ? NodeId{0} : candidate.folder_nid,
                         std::move(keyed.bucket_hash)};
        std::vector<size_t>& founded = buckets[bucket];
        if (!founded.empty() && !keyed.key) {
            // Built on a worker and dropped there: built again to compare.
            auto key = fingerprint_message(context, candidate.message->nid, policy.mode);
            if (!key) {
                plan.unkeyed.push_back(UnkeyedMessage{make_entry(candidate, deferred), key.error().code(), key.error().to_string()});
                return true;
            }
            keyed.key = std::move(*key);
        }
        for (const size_t g : founded) {
            auto survivor_key = fingerprint_message(context, survivors[g], policy.mode);
            if (!survivor_key) {
                failure = std::move(survivor_key).error();
                return false;
            }
            if (*survivor_key == *keyed.key) {
                groups[g].removed.push_back(make_entry(candidate, deferred));
                return true;
            }
        }
        if (!founded.empty()) ++plan.collisions;
        founded.push_back(groups.size());
        groups.push_back(DuplicateGroup{sha256_hex(keyed.digest), make_entry(candidate, deferred), {}});
        survivors.push_back(candidate.message->nid);
        return true;
    };
    // A claim's messages are read in runs (node_runs.hpp).
    ClaimRuns runs(nids.size(), pool.chunk());
    const auto read_run_ahead = [&](size_t i) {
        runs.read_before(ctx.file, i, [&](size_t k) { return node_blocks_span(ctx.file, nids[k]); });
    };
    const bool done = pool.run<PreparedKey>(
        candidates.size(),
        [&](std::size_t i) {
            if (!on_calling_thread) {
                read_run_ahead(i);
                return prepare_key(context, nids[i], policy.mode, hasher, summary_counts != nullptr,
                                   raw_digests != nullptr, checks, copies);
            }
            PreparedKey p;
            p.on_calling_thread = true;
            return p;
        },
        consume);
    if (copies) copies->finish();
    if (!done) return std::unexpected(std::move(*failure));
    if (raw_digests) std::sort(raw_digests->begin(), raw_digests->end());
    drop_singleton_groups(groups);
    plan.groups = std::move(groups);
    return plan;
}

void take_settled_summaries(DedupPlan& plan, const Mailbox& mailbox) {
    std::unordered_map<NodeId, const MessageSummary*> named;
    const auto name = [&](const DedupEntry& e) { named.emplace(e.nid, nullptr); };
    for (const DuplicateGroup& g : plan.groups) {
        name(g.survivor);
        for (const DedupEntry& e : g.removed) name(e);
    }
    for (const UnkeyedMessage& u : plan.unkeyed) name(u.entry);
    if (named.empty()) return;
    for (const ListedMessage& m : list_mailbox_messages(mailbox)) {
        if (const auto found = named.find(m.message->nid); found != named.end() && found->second == nullptr) {
            found->second = m.message;
        }
    }
    const auto fill = [&](DedupEntry& e) {
        const MessageSummary* summary = named.at(e.nid);
        internal_check(summary != nullptr && summary->subject.has_value(),
                       "a planned message has its settled summary, with a subject");
        e.subject = *summary->subject;
        e.read = summary->read;
    };
    for (DuplicateGroup& g : plan.groups) {
        fill(g.survivor);
        for (DedupEntry& e : g.removed) fill(e);
    }
    for (UnkeyedMessage& u : plan.unkeyed) fill(u.entry);
}

}  // namespace kelvane
