#pragma once
// The summary of one input or output store of an operation: where the file
// is, its size and SHA-256, whether it could be read completely, the store's
// name, folder tree and top folder (with the messages filed in the IPM
// subtree folder itself), and how many messages and attachments (with their
// bytes) it holds. It never fails: what goes wrong is the summary's error.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-format/messaging/folder_tree.hpp"
#include "kelvane/pst-format/messaging/message_store.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/read_context.hpp"
#include "kelvane/pst-format/ndb/subnode_replay.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-report/envelope.hpp"

namespace kelvane {

// Reads the file at `path` strictly and read-only under `limits`. Messages
// are the normal-message nodes (NID type 4) of the node B-tree, listed by a
// folder or not; attachments their subnodes of NID type 5; attachment bytes
// the lengths of their binary PidTagAttachDataBinary values. The file is
// closed before it returns. A run that has just proven the file by its
// SHA-256 (hashed, and hashed again unchanged at its end) hands that digest
// over as `proven_sha256`: the summary shows it instead of hashing the file
// once more.
[[nodiscard]] SourceSummary summarize_source(const std::string& path, const ReaderLimits& limits,
                                             std::string_view proven_sha256 = {});

// The summary's own step for one normal-message node: its subnode tree read
// and every attachment among its subnodes (NID type 5) read whole, counted
// into `summary` (attachment_count, attachment_bytes). False when a read
// fails: `summary` is then unreadable with that error, its counters holding
// the attachment whose reading failed.
bool summarize_message_attachments(const ReadContext& ctx, const NodeEntry& message, SourceSummary& summary);

// What the summary's own step counted of one message whose step passed.
struct MessageAttachmentCount {
    NodeId nid = 0;
    uint32_t attachments = 0;
    uint64_t bytes = 0;
};

// The summary's own step for the node `nid` of `ctx`'s file, for a run that
// reads its source's messages anyway: best taken on the thread that has just
// read the message, whose read windows still hold its blocks. None when the
// step fails or the node map lacks the NID: the summary then takes that
// message's step itself, and meets the failure in its place.
[[nodiscard]] std::optional<MessageAttachmentCount> count_message_attachments(const ReadContext& ctx, NodeId nid);

// The same step on a worker that has just read the message whole over
// `trees` (the trees read ahead for it, subnode_replay.hpp), which the
// calling thread replays: the step's own asks are dropped from `trees`, so
// the replay asks the file for the reading's trees alone, and a step that
// asked for a tree the reading did not ask for (or one not read ahead)
// counts nothing. A count is to be kept only once the replay has proven the
// trees.
[[nodiscard]] std::optional<MessageAttachmentCount> count_message_attachments_beside(const ReadContext& ctx,
                                                                                    NodeId nid,
                                                                                    ReadAheadTrees& trees);

// The counts a run kept of its source's messages; safe for concurrent
// callers; sixteen bytes a message.
class MessageAttachmentRecords {
public:
    void keep(const MessageAttachmentCount& count);

private:
    friend SourceSummary summarize_opened_source(const std::string&, uint64_t, std::string_view, const ReadContext&,
                                                 const MessageStore&, MessageAttachmentRecords&&);
    std::mutex mutex_;
    std::vector<MessageAttachmentCount> counts_;
};

// The summary of a source that a run holds open and has just proven by its
// SHA-256 (`sha256`, `size_bytes` the size its opened file gave), built over
// the run's own opened file and the message store its loader checked,
// without opening the file again: the same summary summarize_source gives
// of that file. Every normal-message node is counted in node order as
// there; a message the run recorded is taken from `records`, every other
// one is read by the summary's own step, so the first failure in node order
// is the one summarize_source meets.
[[nodiscard]] SourceSummary summarize_opened_source(const std::string& path, uint64_t size_bytes,
                                                    std::string_view sha256, const ReadContext& ctx,
                                                    const MessageStore& store, MessageAttachmentRecords&& records);

// summarize_source in steps, for a run that reads every message of the file
// itself: the summary's own file, opened strictly, takes its messages in
// node order, each one's step (summarize_message_attachments) either taken
// here or handed over (taken into a summary of its own over this very file,
// its subnode reads answered as this file answers them by then), and ends at
// the first failure, so the summary is the one summarize_source makes.
class SourceSummarySteps {
public:
    // What summarize_source does before the messages, over `source` (the
    // bytes of the file at `path`, `size` of them, whose SHA-256 `sha256` the
    // caller proved).
    SourceSummarySteps(const std::string& path, std::string sha256, uint64_t size, PstSource source,
                       const ReaderLimits& limits);

    // The opened file while the summary still takes messages, else null.
    [[nodiscard]] const PstFile* file() const { return done_ ? nullptr : &*file_; }
    // Takes here every message of the file before `nid`, in node order;
    // then the file's entry for `nid` when it is the next message to take
    // (and the summary still takes messages), else null. Calls name
    // ascending NIDs.
    [[nodiscard]] const NodeEntry* reach(NodeId nid);
    // The message reach() returned last, its step taken into `counted` (a
    // summary of its own: its attachment counters and error are the step's).
    void take(const SourceSummary& counted);
    // The messages not taken yet taken here, and the summary.
    [[nodiscard]] SourceSummary finish() &&;

private:
    void take_here(const NodeEntry& node);
    void add(const SourceSummary& counted);

    SourceSummary summary_;
    std::optional<PstFile> file_;
    std::size_t next_ = 0;  // the node map entry the summary looks at next
    bool done_ = true;
};

[[nodiscard]] FolderSummary build_folder_summary(const CheckedFolder& folder);
[[nodiscard]] std::vector<FolderSummary> build_folder_summaries(const std::vector<CheckedFolder>& folders);
// Folders at every depth: each counts one plus its own subfolders.
[[nodiscard]] uint64_t count_folder_summaries(const std::vector<FolderSummary>& folders);

}  // namespace kelvane
