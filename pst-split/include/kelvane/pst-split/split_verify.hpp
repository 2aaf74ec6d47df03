#pragma once
// The proof a split demands before its parts take their final names: each
// written part has exactly the source's folder tree and the messages the plan
// gave it, and every message of the source is in exactly one part with node
// data and subnode tree identical to the source's, compared by a raw digest
// that holds no block IDs and no block encoding.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/pst-format/byte_source.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/read_context.hpp"
#include "kelvane/pst-format/workers.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-reader/file/sha256.hpp"
#include "kelvane/pst-split/mailbox.hpp"
#include "kelvane/pst-split/raw_node_digest.hpp"
#include "kelvane/pst-report/source_summary.hpp"
#include "kelvane/pst-split/split_error.hpp"
#include "kelvane/pst-split/split_plan.hpp"

namespace kelvane {

// The shape of a folder tree without its messages.
struct FolderSignature {
    std::string name;
    std::vector<FolderSignature> children;  // in the loaded order
    NodeId nid = 0;

    friend bool operator==(const FolderSignature&, const FolderSignature&) = default;
};

[[nodiscard]] FolderSignature folder_signature(const MailboxFolder& folder);

struct VerifiedPart {
    std::string label;
    uint64_t messages = 0;  // found in the part

    friend bool operator==(const VerifiedPart&, const VerifiedPart&) = default;
};

// Raw digests of source messages (raw_message_digest), taken as their copies
// read them, ascending by NID.
using SourceMessageDigests = std::vector<std::pair<NodeId, Sha256Digest>>;

// The digest of message `nid` among `digests`, or none when its copy took none.
[[nodiscard]] const Sha256Digest* find_source_digest(const SourceMessageDigests& digests, NodeId nid);

// Parts of fewer messages than this are digested on the calling thread
// alone: over a small file the workers' read-ahead would cost more reads than
// their digests save.
inline constexpr std::size_t kPooledDigestsFrom = 1024;

// Verifies the `written` part files (`files`, one per written part, in plan
// order, opened read-only and kept open by the caller) against the source,
// its mailbox and the planned parts. PST-S005 names the first problem; a
// message that cannot be read fails with its reading error.
//
// The messages' digests of every part of at least `pooled_from` messages
// are taken on `workers` threads (0: all on the calling thread; unset: one a
// core when the source allows concurrent reads, pool_workers_for the
// source). Every proof of the files' subnode trees, every check and the
// first error stay on the calling thread in message order, so the result is
// the same for any number of workers.
// A source message whose digest `source_digests` holds (raw_message_digest
// of the source, ascending by NID, as its copy took it) is compared with
// that digest instead of being read again.
//
// With `summaries`, each proven part's summary is added to it in plan order,
// built over the part as the proof opened it, each message's attachments
// counted where its digest read it: the summary summarize_source gives of
// the part, its path and SHA-256 left empty for the caller to fill in.
[[nodiscard]] SplitResult<std::vector<VerifiedPart>> verify_split_parts(const ReadContext& ctx, const Mailbox& mailbox,
                                                                        std::span<const PlannedPart> parts,
                                                                        std::span<const ReadAt* const> files,
                                                                        uint64_t written, Workers workers = {},
                                                                        std::size_t pooled_from = kPooledDigestsFrom,
                                                                        const SourceMessageDigests& source_digests = {},
                                                                        std::vector<SourceSummary>* summaries = nullptr);

}  // namespace kelvane
