#pragma once
// The content of one output store cut out of a source store: a copy in which
// every node keeps its NID and parent, normal messages outside the kept set
// (and the internal nodes 0xE01 and 0xEE1) are left out, contents and search
// contents tables list only the messages that remain, folders and hierarchy
// tables state the counts of what remains, and the message store may be
// renamed. Kept messages are copied as stored, with their whole subnode
// trees. Split writes its parts through it and duplicate removal its copy;
// the rules here know nothing of either policy.
//
// Two forms give the same nodes: write_part_content decides one node B-tree
// entry of the source at a time (reading and filtering every table it is
// handed), and PartNodeSource walks an index built once per source, so that
// each output costs the nodes and rows it keeps rather than the whole source.
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelvane/pst-format/ndb/btree_maps.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/read_context.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-report/source_summary.hpp"
#include "kelvane/pst-split/mailbox.hpp"
#include "kelvane/pst-split/raw_node_digest.hpp"
#include "kelvane/pst-split/split_error.hpp"
#include "kelvane/pst-writer/logical/logical_object.hpp"
#include "kelvane/pst-writer/output_node.hpp"

namespace kelvane {

class OrderedPool;

// Two internal nodes that an output never carries.
inline constexpr NodeId kPartDroppedNodeE01 = 0xE01;
inline constexpr NodeId kPartDroppedNodeEE1 = 0xEE1;

struct FolderCounts {
    uint32_t in_part = 0;
    uint32_t unread_in_part = 0;
    uint32_t in_source = 0;
    uint32_t unread_in_source = 0;

    // The output states other counts than the source: the folder is rewritten.
    bool differ() const { return in_part != in_source || unread_in_part != unread_in_source; }
    friend bool operator==(const FolderCounts&, const FolderCounts&) = default;
};

using FolderCountMap = std::map<NodeId, FolderCounts>;

// One row of a search folder's search contents table that lists a normal
// message, with that message's read flag as the mailbox loaded it (false
// when no folder lists the message).
struct SearchRow {
    NodeId message = 0;
    bool read = false;

    friend bool operator==(const SearchRow&, const SearchRow&) = default;
};

// Search folder NID -> the normal-message rows of its search contents table,
// in table order; a search folder without such a table has no entry.
using SearchFolderRows = std::map<NodeId, std::vector<SearchRow>>;

// Reads the search contents table of every search folder of the mailbox's
// tree. A search folder's own count must follow its filtered table, as a
// normal folder's does.
[[nodiscard]] SplitResult<SearchFolderRows> collect_search_folder_rows(const ReadContext& ctx, const Mailbox& mailbox);

struct PartContent {
    const PstFile& source;
    const std::set<NodeId>& messages;  // the normal messages kept
    ReaderLimits limits;
    FolderCountMap counts;
    std::optional<std::string> store_name;  // the message store's new display name

    // The source under the limits the part is read with.
    [[nodiscard]] ReadContext context() const { return ReadContext(source, limits); }
};

// Fills `counts` for `folder` and its whole subtree: a normal folder counts
// its loaded messages, a search folder the message rows of its search
// contents table (from `search_rows`; none there, no entry).
void count_part_folder_messages(const MailboxFolder& folder, const std::set<NodeId>& messages,
                                const SearchFolderRows& search_rows, FolderCountMap& counts);

// count_part_folder_messages from the mailbox's root folder into a new map.
[[nodiscard]] FolderCountMap collect_part_folder_counts(const Mailbox& mailbox, const std::set<NodeId>& messages,
                                                        const SearchFolderRows& search_rows);

// What the output holds for one source entry: nothing, or the node.
[[nodiscard]] SplitResult<std::optional<OutputNode>> write_part_content(const PartContent& content,
                                                                        const NodeEntry& entry);

// The per-entry form as a node source: the source's node B-tree in ascending
// NID order, entries without output passed over.
class PartContentSource final : public NodeSource<SplitError> {
public:
    explicit PartContentSource(const PartContent& content) : content_(content) {}
    [[nodiscard]] NodeItem<SplitError> next_node() override;

private:
    const PartContent& content_;
    size_t next_ = 0;
};

// What every output of one source shares, built once: the entries that are
// not normal messages, where each message is listed, and the source's counts.
// It refers to the source and the mailbox, which must outlive it.
class PartSourceIndex {
public:
    struct Listing {
        NodeId folder = 0;                 // the normal folder whose contents table lists it
        bool read = false;
        std::vector<NodeId> search_tables;  // search contents tables listing it
    };
    // A table whose rows the index knows: a contents table of a folder of the
    // tree, or a search contents table of a search folder of it.
    struct KnownTable {
        std::vector<NodeId> row_ids;                // in table order
        std::vector<uint32_t> kept_rows;            // positions of rows that are no normal message
        std::unordered_map<NodeId, std::vector<uint32_t>> message_rows;  // message -> its positions
    };

    [[nodiscard]] static SplitResult<PartSourceIndex> build(const ReadContext& ctx, const Mailbox& mailbox);

    const PstFile& source() const { return *source_; }
    const std::vector<NodeEntry>& shared_entries() const { return shared_; }
    const Listing* listing(NodeId message) const;
    const KnownTable* known_table(NodeId table) const;
    const SearchFolderRows& search_rows() const { return search_rows_; }
    // The counts of an output keeping `messages`: equal to
    // collect_part_folder_counts, at the cost of the kept messages.
    [[nodiscard]] FolderCountMap part_counts(const std::set<NodeId>& messages) const;

private:
    const PstFile* source_ = nullptr;
    std::vector<NodeEntry> shared_;
    std::unordered_map<NodeId, Listing> listings_;
    std::unordered_map<NodeId, KnownTable> tables_;
    SearchFolderRows search_rows_;
    FolderCountMap source_counts_;  // every entry with in_part 0
};

// Decoded tables kept between outputs of one source, least recently used
// dropped first once their cells pass a byte budget. Every table is decoded
// in full when first met, so a table that cannot be decoded fails the first
// output as the per-entry form fails it. Outputs written on several threads
// may share one cache: each call holds its lock, a table is decoded by the
// first writer that asks for it while the others wait, and a table handed
// out stays alive for its holder when the cache drops it.
class PartTableCache {
public:
    explicit PartTableCache(uint64_t byte_budget = kDefaultBudget) : budget_(byte_budget) {}
    static constexpr uint64_t kDefaultBudget = 256ull << 20;

    using Held = std::shared_ptr<const LogicalObject>;

    // The table `nid` decoded (load_logical_object), from the cache or read.
    [[nodiscard]] SplitResult<Held> get(const ReadContext& ctx, NodeId nid);
    // Whether `nid` was decoded successfully once.
    bool verified(NodeId nid) const;
    // Whether the contents or search contents node `nid` holds rows to
    // filter (see the per-entry rules), remembered per node.
    [[nodiscard]] SplitResult<bool> filterable(const PstFile& source, NodeId nid);
    uint64_t held_bytes() const;
    // Whether the decoded table `object` of `nid` was found to hold the
    // index's rows in the index's order, remembered while it stays cached:
    // each part then filters it without comparing every row again.
    bool rows_match_index(NodeId nid, const LogicalObject* object) const;
    void remember_rows_match(NodeId nid, const LogicalObject* object);

private:
    struct Entry {
        Held object;
        uint64_t bytes = 0;
        std::list<NodeId>::iterator use;
    };
    mutable std::mutex mutex_;
    uint64_t budget_;
    uint64_t held_ = 0;
    std::unordered_map<NodeId, Entry> entries_;
    std::list<NodeId> uses_;  // most recent first
    std::set<NodeId> verified_;
    std::unordered_map<NodeId, bool> filterable_;
    std::unordered_map<NodeId, const LogicalObject*> matched_;
};

// The indexed form: the output keeping `content.messages`, node by node, in
// ascending NID order; the same nodes as PartContentSource over the same
// content. `content.counts` must be index.part_counts(content.messages).
// With a pool of workers, the kept messages are copied on the workers ahead
// of the writer, a batch of about kPartCopiesAheadBytes at a time (at least
// one message), each with the writer's de-duplication keys taken, a worker
// claiming a run of the batch's messages (node_runs.hpp), which it reads
// ahead in one read before it copies them; the calling thread asks the
// source for every subnode tree a copy read, in message order, so the nodes,
// the first failure and what is charged to the source are those of copying
// each message as the writer takes it. The pool's source must allow reads
// from several threads.
inline constexpr uint64_t kPartCopiesAheadBytes = uint64_t{32} << 20;
// A worker's copies of one run: it stops after the message that reaches
// this many bytes, and the batch ends with that run.
inline constexpr uint64_t kRunCopiesBytes = uint64_t{1} << 20;

// What a run learns of each kept message as its copy reads it, while the
// copying thread's read windows hold the message's blocks.
struct PartCopyObservers {
    // Set: the source summary's count of each message copied is kept there
    // (source_summary.hpp); a copy made ahead on a worker counts over the
    // trees it read, kept once the replay has proven them.
    MessageAttachmentRecords* summary_counts = nullptr;
    // Set: called with each kept message the writer's own thread copied
    // (not a copy a worker made ahead), right after the copy, on that thread.
    std::function<void(NodeId)> copied;
    // Set: called with each kept message whose copy stands, and its raw
    // digest (raw_node_digest) over the node the copy loaded, on the
    // writer's thread in message order: a copy made ahead on a worker is
    // digested there and handed on once the replay has taken it, one made
    // on the writer's thread right after it.
    std::function<void(NodeId, const Sha256Digest&)> digested;
};

// The copy of a kept message made earlier, from the run's own reading of it
// (the node the raw copy gives), or none.
using PartCopiesMade = std::function<std::optional<OutputNode>(NodeId)>;

class PartNodeSource final : public NodeSource<SplitError> {
public:
    PartNodeSource(const PartSourceIndex& index, PartTableCache& cache, const PartContent& content,
                   OrderedPool* pool = nullptr, PartCopyObservers observers = {});
    ~PartNodeSource() override;
    [[nodiscard]] NodeItem<SplitError> next_node() override;
    // Without a pool: each kept message `made` gives is taken from there
    // instead of being read from the source again (the other observers are
    // called for it as for a message read here). Asked on the writer's own
    // thread, for each kept message in turn.
    void take_copies_made(PartCopiesMade made) { made_ = std::move(made); }

private:
    struct CopiesAhead;
    // Before kept message `at` is copied on the writer's thread: unless the
    // run read last holds it, the run of kept messages from it whose own
    // blocks follow one another in the file, with no bytes of anything else
    // between them, is read ahead in one read of at most kNodeRunReadBytes
    // (node_runs.hpp). Their copies take their blocks from it, and nothing
    // is read past the run's last message: the messages beyond it belong to other outputs,
    // which other threads may be copying.
    void read_run_ahead(size_t at);
    [[nodiscard]] SplitResult<std::optional<OutputNode>> next_message();
    [[nodiscard]] SplitResult<std::optional<OutputNode>> produce(const NodeEntry& entry);
    [[nodiscard]] SplitResult<std::optional<OutputNode>> filter_known_table(const NodeEntry& entry,
                                                                            const PartSourceIndex::KnownTable& table);

    const PartSourceIndex& index_;
    PartTableCache& cache_;
    const PartContent& content_;
    std::vector<NodeEntry> messages_;  // the kept messages present in the source, ascending
    std::unordered_map<NodeId, std::vector<NodeId>> kept_by_table_;  // known table -> kept messages it lists
    size_t next_shared_ = 0;
    size_t next_message_ = 0;
    size_t run_until_ = 0;  // the kept messages before it were read ahead, or passed over
    OrderedPool* pool_ = nullptr;
    PartCopyObservers observers_;
    PartCopiesMade made_;
    std::unique_ptr<CopiesAhead> ahead_;
};

}  // namespace kelvane
