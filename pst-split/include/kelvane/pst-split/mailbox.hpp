#pragma once
// The loaded mailbox every operation starts from: the store's name, the whole
// folder tree from the root folder (NID 0x122) with a summary of every message
// each contents table lists, and the IPM subtree's NID. Loading proves that
// the folders form a tree at most 64 levels deep in which no folder is reached
// twice, and that every normal message of the file is listed by exactly one
// folder. Failures are SplitError values.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kelvane/pst-format/flat_id_map.hpp"
#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-format/messaging/folder_tree.hpp"  // kMaxFolderDepth
#include "kelvane/pst-format/messaging/message_store.hpp"
#include "kelvane/pst-format/messaging/node_access.hpp"
#include "kelvane/pst-format/messaging/subject_marker.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/read_context.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-format/ndb/subnode_map.hpp"
#include "kelvane/pst-format/ndb/subnode_prefetch.hpp"
#include "kelvane/pst-split/split_error.hpp"

namespace kelvane {

struct MessageSummary {
    NodeId nid = 0;
    // FILETIME of the first of delivery, submit and creation time that has
    // exactly 8 bytes and is not zero.
    std::optional<uint64_t> date;
    uint64_t size = 0;      // PidTagMessageSize when it is above 0, else 0
    bool read = false;      // MSGFLAG_READ of PidTagMessageFlags
    // PidTagSubject without its prefix marker, empty when absent; none when
    // the mailbox was loaded without subjects (keep_subjects false).
    std::optional<std::string> subject;

    friend bool operator==(const MessageSummary&, const MessageSummary&) = default;
};

struct MailboxFolder {
    std::string name;                        // PidTagDisplayName, lossy; empty when absent
    std::vector<MessageSummary> messages;    // contents-table order; none for search folders
    std::vector<MailboxFolder> children;     // by name bytes, then NID
    NodeId nid = 0;
    bool is_search_folder = false;           // NID type 3
};

class OrderedPool;

// What a caller of the mailbox load takes of each message's subnode tree
// (FolderWalkState::take_subnode_tree).
using SubnodeTreeTaker =
    std::function<void(NodeId message, BlockId bid_sub, const SubnodeMap* tree, SubnodePrefetch* read_ahead)>;

// The context of one walk: what it has entered and which folder listed each
// message so far.
struct FolderWalkState {
    explicit FolderWalkState(const ReadContext& read) : ctx(read) {}

    ReadContext ctx;  // its file borrowed (must outlive the state); only max_table_rows of the limits is used
    std::unordered_set<NodeId> visited_folders;
    FlatIdMap<NodeId, NodeId> message_folders;  // message NID -> the folder that lists it
    // Worker threads that read message summaries while the walk checks the
    // tables, or none (everything on the calling thread). The tree, the
    // summaries and the first error are the same either way.
    OrderedPool* pool = nullptr;
    // Contents-table row IDs the store's folder check read from this file;
    // the walk takes a table's IDs from here instead of reading it again.
    KeptRowIds kept_row_ids;
    // False: every summary's subject is looked up (its type checked) but
    // not decoded, and the summary has none.
    bool keep_subjects = true;
    // Set: each folder's summaries, once read, are handed here (with the
    // folder's NID) and the folder keeps none.
    std::function<void(NodeId folder, std::vector<MessageSummary>& messages)> take_messages;
    // False: a listed message is only looked up in the node B-tree, not
    // read, and its summary holds its NID alone (for a caller that reads
    // every message itself afterwards).
    bool read_summaries = true;
    // Set: for every message whose summary was read, in the order the
    // summaries are taken, its subnode tree's BID and the map the tree's
    // proof handed out (none for a message without one), with the maps of
    // the trees below it that the worker read ahead and the proof left
    // there, which the taker may move out. The map is null when the summary
    // was read without it at hand (the caller that wants it reads the tree
    // itself); the maps read ahead are null then too.
    SubnodeTreeTaker take_subnode_tree;
};

// The folder `nid` with its whole subtree, at `depth` below the folder the
// walk started from. A folder's messages are read before its subfolders;
// subfolders are walked in hierarchy-table order and sorted afterwards.
[[nodiscard]] SplitResult<MailboxFolder> walk_folder(FolderWalkState& state, NodeId nid, uint64_t depth);

// strip_subject_marker and take_subject_without_marker: see
// kelvane/pst-format/messaging/subject_marker.hpp.

struct Mailbox {
    std::string store_name;
    MailboxFolder root_folder;
    NodeId ipm_subtree_nid = 0;
    // The message store the loader opened and checked (its folder tree
    // included), so that no caller opens it a second time.
    MessageStore store;
};

// Opens the store, walks the tree from the root folder and refuses normal
// messages that no folder lists (PST-S002). When the file's byte source
// allows concurrent reads, the messages' summaries are read by a fixed pool
// of worker threads (one a core) that lives for the call; everything else,
// the order of the results and the first error included, stays on the
// calling thread, so the result is the same as without workers.
[[nodiscard]] SplitResult<Mailbox> load_mailbox(const ReadContext& ctx);

// What a caller that needs less than every summary keeps of them: the same
// checks and the same first error, with less held (see FolderWalkState).
struct MailboxLoadOptions {
    bool keep_subjects = true;
    std::function<void(NodeId folder, std::vector<MessageSummary>& messages)> take_messages;
    bool read_summaries = true;  // see FolderWalkState
    SubnodeTreeTaker take_subnode_tree;  // see FolderWalkState
    // The pool the summaries are read on when the file allows concurrent
    // reads, for a caller that loads many files in turn; without one the
    // loader makes its own.
    OrderedPool* pool = nullptr;
};
[[nodiscard]] SplitResult<Mailbox> load_mailbox(const ReadContext& ctx, const MailboxLoadOptions& options);

// The normal-message NIDs (type 4) of the node B-tree that `message_folders`
// lacks, ascending.
std::vector<NodeId> collect_unlisted_message_nids(const PstFile& file,
                                                  const FlatIdMap<NodeId, NodeId>& message_folders);

}  // namespace kelvane
