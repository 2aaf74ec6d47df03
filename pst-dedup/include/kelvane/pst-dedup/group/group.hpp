#pragma once
// Duplicate grouping: the messages of a loaded mailbox, in pre-order (a
// folder's messages before its subfolders'), each keyed, bucketed by the hash
// of its key within its scope (its folder, or the whole store), and joined
// to the first group of its bucket whose survivor's key equals its own byte
// for byte. The survivor of a group is its earliest message; the later ones
// are removed. A hash collision founds a group of its own and is counted.
//
// A message whose key cannot be built takes part in no group: it stays where
// it is, and the plan names it with the reason.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvane/pst-dedup/fingerprint/fingerprint.hpp"
#include "kelvane/pst-dedup/group/message_copies.hpp"
#include "kelvane/pst-format/workers.hpp"
#include "kelvane/pst-report/source_summary.hpp"
#include "kelvane/pst-split/deferred_load.hpp"
#include "kelvane/pst-split/mailbox.hpp"
#include "kelvane/pst-split/split_verify.hpp"

namespace kelvane {

enum class DedupScope : uint8_t { folder = 0, store = 1 };

struct DedupPolicy {
    DedupMode mode = DedupMode::exact;
    DedupScope scope = DedupScope::folder;

    friend bool operator==(const DedupPolicy&, const DedupPolicy&) = default;
};

// One message of the mailbox with the folder that lists it. Folder paths:
// the root folder "//", the IPM subtree "", any other folder "{parent}/{name}".
struct DedupCandidate {
    std::string folder_path;
    NodeId folder_nid = 0;
    const MessageSummary* message = nullptr;  // into the Mailbox
};

struct DedupEntry {
    std::string folder;  // the candidate's folder path, "/" for the IPM subtree's own messages
    std::string subject;
    NodeId nid = 0;
    bool read = false;

    friend bool operator==(const DedupEntry&, const DedupEntry&) = default;
};

struct DuplicateGroup {
    std::string key;  // SHA-256 of the survivor's key, 64 lower-case hex digits
    DedupEntry survivor;
    std::vector<DedupEntry> removed;

    friend bool operator==(const DuplicateGroup&, const DuplicateGroup&) = default;
};

// A message left out of the grouping because its key could not be built.
struct UnkeyedMessage {
    DedupEntry entry;
    std::string code;    // the error's code
    std::string reason;  // the error's display text

    friend bool operator==(const UnkeyedMessage&, const UnkeyedMessage&) = default;
};

struct DedupPlan {
    std::vector<DuplicateGroup> groups;  // with at least one removed member, in founding order
    uint64_t examined = 0;               // candidates: every message of the mailbox
    uint64_t collisions = 0;
    DedupPolicy policy;
    std::vector<UnkeyedMessage> unkeyed;  // in candidate order

    friend bool operator==(const DedupPlan&, const DedupPlan&) = default;
};

using KeyHasher = std::function<std::vector<uint8_t>(std::span<const uint8_t>)>;

// The 32-byte SHA-256 of the key bytes.
[[nodiscard]] std::vector<uint8_t> hash_key_sha256(std::span<const uint8_t> key);

// Appends the candidates of `folder` and its whole subtree, pre-order.
void list_dedup_candidates(const MailboxFolder& folder, const std::string& path, NodeId ipm_subtree_nid,
                           std::vector<DedupCandidate>& out);

void drop_singleton_groups(std::vector<DuplicateGroup>& groups);

// Fails only when a survivor's key, built once already, cannot be built
// again for a confirmation.
//
// The keys are built by `workers` threads (by default pool_workers_for the
// file; 0: on the calling thread), which hand back only each key's hashes;
// the grouping, the confirmations, the progress reports and the first error
// stay on the calling thread, in candidate order, so the plan is the same
// for any number of workers. A worker reads a message's subnode trees ahead
// without the file's proof; the proofs and the charges to the file-wide
// subnode budgets are made on the calling thread, in candidate order, for
// the same trees in the same order as a key built there. `hasher` must be safe to call from several
// threads at once. With `summary_counts`, the source summary's count of each
// message keyed on a worker is kept there (source_summary.hpp). With
// `raw_digests`, each message keyed on a worker has its raw digest
// (raw_message_digest, raw_node_digest.hpp) taken there too, from the blocks the
// key's reading has just left in the worker's read windows, its trees
// replayed with the key's; the digest is kept there when the replay took the
// worker's key, and the list is ascending by NID when the grouping ends. A
// message keyed on the calling thread, or whose digest failed, has none.
//
// With `checks`, the mailbox is one listed with its message summaries
// deferred (deferred_load.hpp): each message keyed on a worker has the
// load's check made there too, over its node opened again from the blocks
// the key just read, recorded in candidate order once the replay took the
// worker's key; the rest are left to the settling. The plan's entries then
// hold no subject and no read flag: once the caller has settled the load,
// take_settled_summaries fills them in.
//
// With `copies`, each message keyed on a worker has its raw copy
// (load_node_content) made there too, from the blocks the key just read, and
// put into `copies`; the copy is kept for the message once the replay took
// the worker's key, and `copies` is finished when the grouping ends. The
// copy, and with `raw_digests` the raw digest, is taken only where it asks
// for no subnode tree the key did not, so that the grouping proves and
// charges exactly what it does without them; a message without a kept copy
// is read from the source by whoever needs it.
[[nodiscard]] WriterResult<DedupPlan> group_duplicates(const ReadContext& ctx, const Mailbox& mailbox,
                                                       const NameToIdMap& names, DedupPolicy policy,
                                                       const KeyHasher& hasher, Workers workers = {},
                                                       MessageAttachmentRecords* summary_counts = nullptr,
                                                       SourceMessageDigests* raw_digests = nullptr,
                                                       DeferredMessageChecks* checks = nullptr,
                                                       MessageCopies* copies = nullptr);

// The subject and read flag of every entry of `plan` from the settled
// `mailbox` the plan was grouped over.
void take_settled_summaries(DedupPlan& plan, const Mailbox& mailbox);

}  // namespace kelvane
