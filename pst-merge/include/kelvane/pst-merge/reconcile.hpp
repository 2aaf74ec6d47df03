#pragma once
// Reconciliation: the proof that a written store holds exactly its plan.
// The written file is opened again as a store, every planned message is
// found in its planned folder with the digest of the input message it was
// planned from, no input message is placed twice and no output message
// serves two placements; then every input message must be placed and every
// output message planned. The first problem is the answer.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>

#include "kelvane/pst-report/source_summary.hpp"
#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-format/workers.hpp"
#include "kelvane/pst-merge/digest.hpp"
#include "kelvane/pst-merge/merge_error.hpp"
#include "kelvane/pst-merge/merge_input.hpp"
#include "kelvane/pst-split/mailbox.hpp"

namespace kelvane {

// One planned placement of a message in the output.
struct ReconcileEntry {
    uint32_t input = 0;         // index among the loaded inputs; 0 is the base
    NodeId input_nid = 0;       // the message's NID in that input
    NodeId output_nid = 0;      // its NID in the written store
    NodeId folder_nid = 0;      // the output folder whose contents table lists it

    friend bool operator==(const ReconcileEntry&, const ReconcileEntry&) = default;
};

// A message of an input that the plan leaves out of the output on purpose.
struct LeftOutMessage {
    uint64_t input = 0;  // index among the loaded inputs
    NodeId nid = 0;      // the message's NID in that input

    friend bool operator==(const LeftOutMessage&, const LeftOutMessage&) = default;
};

// An output message's digest as the caller took it where it read the
// written file itself (digest_message of the output message under the
// output's name map and `limits`), and, where it counted them there, its
// attachments as the output's summary counts them
// (count_message_attachments).
struct TakenOutputDigest {
    NodeId nid = 0;  // the message's NID in the output
    MessageDigest digest{};
    std::optional<MessageAttachmentCount> attachments;

    friend bool operator==(const TakenOutputDigest&, const TakenOutputDigest&) = default;
};

struct ReconcileSummary {
    uint64_t messages = 0;    // entries reconciled
    uint64_t duplicates = 0;  // entries whose output digest an earlier entry's output had
    uint64_t left_out = 0;    // input messages not in the output because the plan leaves them out

    friend bool operator==(const ReconcileSummary&, const ReconcileSummary&) = default;
};

// `entries` in plan order (the order decides the problem reported first, the
// progress counts and which of equal messages counts as a duplicate);
// `output` is the written file, opened read-only; `left_out` the input
// messages the plan leaves out, which are counted and not missed. Failures:
// ReconcileFailed with the first problem's text, or Writer with the error of
// a digest that could not be computed. An entry naming no input is an
// InternalFault. The messages are digested on `workers` threads (by default
// the ordered pool's count when the inputs and the output allow concurrent
// reads, else none); the answer is the same for any count. With `summary`,
// an output that reconciles gets its summary there, built over the output
// as the reconciliation opened it, each message's attachments counted where
// its digest read it: the summary summarize_source gives of the file, its
// path and SHA-256 left empty for the caller to fill in.
//
// `input_digests[k]`, where it holds one, is entry k's input digest as the
// caller took it where it read the message (digest_message of the input
// message under the input's name map and `limits`): that input message is
// not read again. An entry past its end, or without one, is digested here.
// A digest given is trusted as the one digest_message would give, so the
// answer is the same as without it.
//
// `output_digests` (ascending NID, each NID once): the output messages'
// digests as the caller took them; an entry whose output message is there
// is not read again for its digest, and the summary takes the attachment
// count given with it (a message given without one is counted by the
// summary's own step). Trusted in the same way as `input_digests`.
[[nodiscard]] MergeResult<ReconcileSummary> reconcile_merged_output(
    std::span<const MergeInput> inputs, std::span<const ReconcileEntry> entries, const ReadAt& output,
    const ReaderLimits& limits, std::span<const LeftOutMessage> left_out = {}, Workers workers = {},
    SourceSummary* summary = nullptr, std::span<const std::optional<MessageDigest>> input_digests = {},
    std::span<const TakenOutputDigest> output_digests = {});

}  // namespace kelvane
