#include "kelvane/pst-merge/reconcile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/messaging/name_to_id_map_reader.hpp"
#include "kelvane/pst-format/messaging/nameid.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-merge/digest.hpp"

namespace kelvane {
namespace {

MergeError failed(std::string detail) { return MergeError::reconcile_failed(std::move(detail)); }

// (input, NID) as one sorted key.
uint64_t message_key(uint64_t input, NodeId nid) { return (input << 32) | nid; }

bool holds(const std::vector<uint64_t>& sorted, uint64_t key) {
    return std::binary_search(sorted.begin(), sorted.end(), key);
}

// The keys sorted and without repeats, and the position of the first entry
// whose key an earlier entry had (`none` when no key repeats).
struct KeyCheck {
    std::vector<uint64_t> keys;
    uint64_t first_repeat = 0;
};

KeyCheck check_keys(std::vector<std::pair<uint64_t, uint64_t>> keyed, uint64_t none) {
    std::sort(keyed.begin(), keyed.end());
    KeyCheck out;
    out.first_repeat = none;
    out.keys.reserve(keyed.size());
    for (size_t k = 0; k < keyed.size();) {
        size_t end = k + 1;
        while (end < keyed.size() && keyed[end].first == keyed[k].first) ++end;
        out.keys.push_back(keyed[k].first);
        // Sorted by position within the key: the second is where it repeats.
        if (end - k > 1) out.first_repeat = std::min(out.first_repeat, keyed[k + 1].second);
        k = end;
    }
    out.keys.shrink_to_fit();
    return out;
}

// The first message of the folder's subtree, in tree order (a folder's own
// messages, then each child in turn), that `placed` lacks for input `i` and
// that is not left out on purpose; the left-out ones met on the way are
// counted.
const MessageSummary* first_unplaced(const MailboxFolder& folder, uint64_t i, const std::vector<uint64_t>& placed,
                                     const std::vector<uint64_t>& left_out, uint64_t& left_out_count) {
    for (const MessageSummary& m : folder.messages) {
        if (holds(placed, message_key(i, m.nid))) continue;
        if (!holds(left_out, message_key(i, m.nid))) return &m;
        ++left_out_count;
    }
    for (const MailboxFolder& child : folder.children)
        if (const MessageSummary* m = first_unplaced(child, i, placed, left_out, left_out_count)) return m;
    return nullptr;
}

// Messages a worker digests at a claim: about eight claims a worker, so
// that each worker reads long stretches of a file front to back (every
// thread has read-ahead windows of its own, and short claims would make each
// window run on into the other workers' messages). A claim holds at least
// 64 messages (of small messages, some hundred KiB: about the reach of a
// window), so that over a small store the windows do not read ahead of
// every claim about as much as the claim itself takes.
constexpr std::size_t kClaimsPerWorker = 8;
constexpr std::size_t kFewestDigestsPerClaim = 64;
constexpr std::size_t kMostDigestsPerClaim = 4096;

// Entry k's input digest as the caller took it, or none.
const MessageDigest* taken_digest(std::span<const std::optional<MessageDigest>> taken, uint64_t k) {
    return k < taken.size() && taken[k] ? &*taken[k] : nullptr;
}

// The output message's digest as the caller took it, or none.
const TakenOutputDigest* taken_output(std::span<const TakenOutputDigest> taken, NodeId nid) {
    const auto found = std::lower_bound(taken.begin(), taken.end(), nid,
                                        [](const TakenOutputDigest& t, NodeId n) { return t.nid < n; });
    return found != taken.end() && found->nid == nid ? &*found : nullptr;
}

// The attachment count given with an output digest, kept for the summary.
void keep_taken_count(const TakenOutputDigest& taken, MessageAttachmentRecords* counts) {
    if (counts && taken.attachments) counts->keep(*taken.attachments);
}

// Every planned message's digest in its input and in the output, computed in
// the order the messages' nodes lie in each file (the writer lays nodes out in
// NID order) rather than in plan order, so that the reads of one file move
// forward instead of jumping between its messages; a digest the caller took
// (`taken` of an input message, `taken_outputs` of an output message) is
// used as it is, its message not read.
// `digests[k]` is entry k's input digest; `differs[k]` says its output
// digest is another. Nothing when
// any digest cannot be computed: reconciliation then digests in plan order
// from a fresh open of the output, so that the first problem it reports is
// the one plan order meets. The answer depends only on the bytes read, not on
// the order: when every digest succeeds here, none would have failed in plan
// order either. The digests are taken on `workers` threads (by default as
// many as the pool gives when every file allows concurrent reads); the
// answer is the same for any number of them.
struct PlannedDigests {
    std::vector<MessageDigest> digests;
    std::vector<bool> differs;
};

// Digests on the pool's workers, stored on the calling thread; false at the
// first that cannot be computed. A fault thrown while digesting counts as a
// digest that cannot be computed: the walk in plan order meets it again in
// its turn, after the problems that come before it.
bool digest_on_pool(OrderedPool& pool, std::span<const uint32_t> order,
                    const std::function<WriterResult<MessageDigest>(uint32_t)>& digest,
                    const std::function<void(uint32_t, const MessageDigest&)>& keep) {
    return pool.run<std::optional<MessageDigest>>(
        order.size(),
        [&](std::size_t i) -> std::optional<MessageDigest> {
            try {
                auto d = digest(order[i]);
                if (!d) return std::nullopt;
                return *d;
            } catch (...) {
                return std::nullopt;
            }
        },
        [&](std::size_t i, std::optional<MessageDigest>& d) {
            if (!d) return false;
            keep(order[i], *d);
            return true;
        });
}

std::optional<PlannedDigests> digest_in_file_order(std::span<const MergeInput> inputs,
                                                   std::span<const NamedPropertyIndex> input_names,
                                                   std::span<const ReconcileEntry> entries, const ReadContext& ctx,
                                                   const NamedPropertyIndex& output_names, Workers workers,
                                                   MessageAttachmentRecords* summary_counts,
                                                   std::span<const std::optional<MessageDigest>> taken,
                                                   std::span<const TakenOutputDigest> taken_outputs) {
    const size_t n = entries.size();
    if (n > UINT32_MAX) return std::nullopt;  // the order below counts in 32 bits
    bool concurrent = ctx.file.byte_source.concurrent_reads();
    for (const MergeInput& input : inputs) concurrent = concurrent && input.file.byte_source.concurrent_reads();
    for (const ReconcileEntry& e : entries)
        if (e.input >= inputs.size()) return std::nullopt;
    const unsigned threads = workers.value_or(concurrent ? default_pool_workers() : 0);
    OrderedPool pool(threads, std::clamp(n / (kClaimsPerWorker * std::max(threads, 1u)), kFewestDigestsPerClaim,
                                         kMostDigestsPerClaim));
    PlannedDigests out;
    out.digests.resize(n);
    out.differs.assign(n, false);
    std::vector<uint32_t> order;
    order.reserve(n);
    for (uint32_t k = 0; k < n; ++k) {
        if (const MessageDigest* d = taken_digest(taken, k)) {
            out.digests[k] = *d;
        } else {
            order.push_back(k);
        }
    }
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const ReconcileEntry &x = entries[a], &y = entries[b];
        return x.input != y.input ? x.input < y.input : x.input_nid != y.input_nid ? x.input_nid < y.input_nid : a < b;
    });
    const bool inputs_done = digest_on_pool(
        pool, order,
        [&](uint32_t k) {
            const ReconcileEntry& e = entries[k];
            return digest_message(ReadContext(inputs[e.input].file, ctx.limits), e.input_nid, input_names[e.input]);
        },
        [&](uint32_t k, const MessageDigest& d) { out.digests[k] = d; });
    if (!inputs_done) return std::nullopt;
    order.clear();
    for (uint32_t k = 0; k < n; ++k) {
        if (const TakenOutputDigest* t = taken_output(taken_outputs, entries[k].output_nid)) {
            out.differs[k] = t->digest != out.digests[k];
            keep_taken_count(*t, summary_counts);
        } else {
            order.push_back(k);
        }
    }
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return entries[a].output_nid != entries[b].output_nid ? entries[a].output_nid < entries[b].output_nid : a < b;
    });
    const bool output_done = digest_on_pool(
        pool, order,
        [&](uint32_t k) {
            auto digest = digest_message(ctx, entries[k].output_nid, output_names);
            // The output summary's count, while this thread's read windows
            // hold the message's blocks.
            if (digest && summary_counts) {
                if (auto counted = count_message_attachments(ctx, entries[k].output_nid)) summary_counts->keep(*counted);
            }
            return digest;
        },
        [&](uint32_t k, const MessageDigest& d) { out.differs[k] = d != out.digests[k]; });
    if (!output_done) return std::nullopt;
    return out;
}

// One reconciliation of the output opened afresh; nothing when the digests
// taken in file order (`in_file_order`) could not all be computed.
std::optional<MergeResult<ReconcileSummary>> reconcile_pass(std::span<const MergeInput> inputs,
                                                            std::span<const ReconcileEntry> entries,
                                                            const ReadAt& output, const ReaderLimits& limits,
                                                            std::span<const LeftOutMessage> left_out,
                                                            bool in_file_order, Workers workers,
                                                            SourceSummary* summary,
                                                            std::span<const std::optional<MessageDigest>> taken,
                                                            std::span<const TakenOutputDigest> taken_outputs) {
    auto file = open_pst(PstSource(output), limits);
    if (!file) return std::unexpected(failed(fmt::format("output cannot be opened: {}", file.error().to_string())));
    auto names = read_name_to_id_map_strict(*file);
    if (!names) return std::unexpected(failed(fmt::format("output name map: {}", names.error().to_string())));
    // The output's messages with their folders, taken from the loader folder
    // by folder; nothing else of its mailbox is kept. The messages are not
    // read for their summaries: each one is read whole for its digest below.
    std::vector<std::pair<NodeId, NodeId>> folders;
    std::optional<MessageStore> store;  // kept for the summary
    {
        MailboxLoadOptions load;
        load.keep_subjects = false;
        load.read_summaries = false;
        load.take_messages = [&folders](NodeId folder, std::vector<MessageSummary>& messages) {
            for (const MessageSummary& m : messages) folders.emplace_back(m.nid, folder);
        };
        auto mailbox = load_mailbox(*file, load);
        if (!mailbox) {
            return std::unexpected(
                failed(fmt::format("output not readable as a store: {}", mailbox.error().to_string())));
        }
        if (summary) store = std::move(mailbox->store);
    }
    MessageAttachmentRecords summary_counts;
    MessageAttachmentRecords* const counts = summary ? &summary_counts : nullptr;
    // A message listed twice (which the loader refuses) would map to the
    // folder met last.
    std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    {
        size_t kept = 0;
        for (size_t k = 0; k < folders.size(); ++k) {
            if (k + 1 < folders.size() && folders[k + 1].first == folders[k].first) continue;
            folders[kept++] = folders[k];
        }
        folders.resize(kept);
        folders.shrink_to_fit();
    }

    const NamedPropertyIndex output_names(*names);
    std::vector<NamedPropertyIndex> input_names;
    input_names.reserve(inputs.size());
    for (const MergeInput& input : inputs) input_names.emplace_back(input.names);

    const uint64_t n = entries.size();
    // Where an input message is placed a second time and where an output
    // message is used a second time, found before the walk.
    std::vector<uint64_t> placed, used;
    uint64_t first_placed_twice = n, first_used_twice = n;
    {
        std::vector<std::pair<uint64_t, uint64_t>> keyed;
        keyed.reserve(n);
        for (uint64_t k = 0; k < n; ++k) keyed.emplace_back(message_key(entries[k].input, entries[k].input_nid), k);
        KeyCheck check = check_keys(std::move(keyed), n);
        placed = std::move(check.keys);
        first_placed_twice = check.first_repeat;
        keyed.clear();
        for (uint64_t k = 0; k < n; ++k) keyed.emplace_back(entries[k].output_nid, k);
        check = check_keys(std::move(keyed), n);
        used = std::move(check.keys);
        first_used_twice = check.first_repeat;
    }
    std::optional<PlannedDigests> planned;
    if (in_file_order) {
        planned = digest_in_file_order(inputs, input_names, entries, *file, output_names, workers, counts, taken,
                                       taken_outputs);
        if (!planned) return std::nullopt;
    }
    std::vector<MessageDigest> output_digests;
    if (!planned) output_digests.reserve(n);
    for (uint64_t k = 0; k < n; ++k) {
        const ReconcileEntry& e = entries[k];
        report_progress(kStageVerify, k + 1, n);
        if (k == first_placed_twice) {
            return std::unexpected(failed(fmt::format("input {} message 0x{:X} placed twice", e.input, e.input_nid)));
        }
        if (k == first_used_twice) {
            return std::unexpected(failed(fmt::format("output message 0x{:X} used twice", e.output_nid)));
        }
        const auto found = std::lower_bound(folders.begin(), folders.end(), e.output_nid,
                                            [](const auto& f, NodeId nid) { return f.first < nid; });
        if (found == folders.end() || found->first != e.output_nid) {
            return std::unexpected(failed(fmt::format("input {} message 0x{:X}: output message 0x{:X} is in no folder",
                                                      e.input, e.input_nid, e.output_nid)));
        }
        if (found->second != e.folder_nid) {
            return std::unexpected(failed(fmt::format("output message 0x{:X} is in folder 0x{:X}, planned 0x{:X}",
                                                      e.output_nid, found->second, e.folder_nid)));
        }
        internal_check(e.input < inputs.size(), "reconcile entry names no input");
        if (planned) {
            if (planned->differs[k]) {
                return std::unexpected(failed(fmt::format("input {} message 0x{:X} differs in the output (0x{:X})",
                                                          e.input, e.input_nid, e.output_nid)));
            }
            continue;
        }
        WriterResult<MessageDigest> input_digest;
        if (const MessageDigest* d = taken_digest(taken, k)) {
            input_digest = *d;
        } else {
            input_digest = digest_message(ReadContext(inputs[e.input].file, limits), e.input_nid, input_names[e.input]);
        }
        if (!input_digest) return std::unexpected(MergeError(std::move(input_digest).error()));
        WriterResult<MessageDigest> output_digest;
        if (const TakenOutputDigest* t = taken_output(taken_outputs, e.output_nid)) {
            output_digest = t->digest;
            keep_taken_count(*t, counts);
        } else {
            output_digest = digest_message(*file, e.output_nid, output_names);
            if (!output_digest) return std::unexpected(MergeError(std::move(output_digest).error()));
            if (counts) {
                if (auto counted = count_message_attachments(ReadContext(*file, limits), e.output_nid))
                    counts->keep(*counted);
            }
        }
        if (*input_digest != *output_digest) {
            return std::unexpected(failed(fmt::format("input {} message 0x{:X} differs in the output (0x{:X})", e.input,
                                                      e.input_nid, e.output_nid)));
        }
        output_digests.push_back(*output_digest);
    }
    // Every entry's output digest equals its input digest by now.
    if (planned) output_digests = std::move(planned->digests);
    planned.reset();
    // An entry is a duplicate when an earlier entry's output had its digest:
    // every entry beyond the first of each digest.
    std::sort(output_digests.begin(), output_digests.end());
    const auto distinct = static_cast<uint64_t>(
        std::unique(output_digests.begin(), output_digests.end()) - output_digests.begin());
    const uint64_t duplicates = n - distinct;
    output_digests = std::vector<MessageDigest>();

    std::vector<uint64_t> planned_out;
    planned_out.reserve(left_out.size());
    for (const LeftOutMessage& m : left_out) planned_out.push_back(message_key(m.input, m.nid));
    std::sort(planned_out.begin(), planned_out.end());
    uint64_t left_out_count = 0;
    for (uint64_t i = 0; i < inputs.size(); ++i) {
        if (const MessageSummary* m =
                first_unplaced(inputs[i].mailbox.root_folder, i, placed, planned_out, left_out_count)) {
            return std::unexpected(failed(
                fmt::format("input {} ({}) message 0x{:X} is not in the output", i, inputs[i].label, m->nid)));
        }
    }
    for (const auto& [nid, folder] : folders) {
        if (!std::binary_search(used.begin(), used.end(), uint64_t{nid})) {
            return std::unexpected(failed(fmt::format("output message 0x{:X} comes from no input", nid)));
        }
    }
    if (summary) {
        *summary = summarize_opened_source({}, file->byte_source.len(), {}, ReadContext(*file, limits), *store,
                                           std::move(summary_counts));
    }
    return ReconcileSummary{n, duplicates, left_out_count};
}

}  // namespace

MergeResult<ReconcileSummary> reconcile_merged_output(std::span<const MergeInput> inputs,
                                                      std::span<const ReconcileEntry> entries, const ReadAt& output,
                                                      const ReaderLimits& limits,
                                                      std::span<const LeftOutMessage> left_out, Workers workers,
                                                      SourceSummary* summary,
                                                      std::span<const std::optional<MessageDigest>> input_digests,
                                                      std::span<const TakenOutputDigest> output_digests) {
    if (auto done = reconcile_pass(inputs, entries, output, limits, left_out, true, workers, summary, input_digests,
                                   output_digests)) {
        return std::move(*done);
    }
    return std::move(*reconcile_pass(inputs, entries, output, limits, left_out, false, 0, summary, input_digests,
                                     output_digests));
}

}  // namespace kelvane
