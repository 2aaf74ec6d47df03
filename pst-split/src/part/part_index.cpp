// The indexed form of the part writer: an index of the source built once,
// decoded tables kept between outputs, and a node source that visits the
// shared nodes and the kept messages only.
#include <algorithm>

#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/ndb/block.hpp"
#include "kelvane/pst-format/ndb/node_runs.hpp"
#include "kelvane/pst-format/ndb/subnode_replay.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"
#include "kelvane/pst-split/part_content.hpp"
#include "kelvane/pst-writer/logical/property_node.hpp"
#include "common/folder_visit.hpp"
#include "kelvane/pst-format/result.hpp"
#include "part/part_rules.hpp"

namespace kelvane {
namespace {

struct IndexBuilder {
    const PstFile& source;
    const ReaderLimits& limits;
    const std::unordered_map<NodeId, bool>& read_flags;
    std::unordered_map<NodeId, PartSourceIndex::Listing>& listings;
    std::unordered_map<NodeId, PartSourceIndex::KnownTable>& tables;
    SearchFolderRows& search_rows;

    SplitStatus visit(const MailboxFolder& folder, uint64_t level) {
        internal_check(level < folder_visit::kMaxTreeLevels, "mailbox folder tree deeper than a walk builds");
        if (!folder.is_search_folder) {
            // The loader read this folder's contents table: its rows are the
            // folder's messages, in order, and nothing else.
            PartSourceIndex::KnownTable& table = tables[nid::contents_table(folder.nid)];
            table.row_ids.reserve(folder.messages.size());
            for (const MessageSummary& m : folder.messages) {
                table.message_rows[m.nid].push_back(static_cast<uint32_t>(table.row_ids.size()));
                table.row_ids.push_back(m.nid);
                PartSourceIndex::Listing& listing = listings[m.nid];
                listing.folder = folder.nid;
                listing.read = m.read;
            }
        } else if (const NodeId table_nid = nid::search_contents_table(folder.nid); find_node(source, table_nid)) {
            KV_TRY_ASSIGN(const bool filterable, part_rules::holds_filterable_heap(source, table_nid));
            std::optional<std::vector<NodeId>> ids;
            if (filterable) {
                KV_TRY_ASSIGN(ids, part_rules::table_row_ids(ReadContext(source, limits), table_nid));
            }
            if (ids) {
                search_rows[folder.nid] = part_rules::message_search_rows(*ids, read_flags);
                PartSourceIndex::KnownTable& table = tables[table_nid];
                for (uint32_t p = 0; p < ids->size(); ++p) {
                    const NodeId id = (*ids)[p];
                    if (nid::type_of(id) != nid::kTypeNormalMessage) {
                        table.kept_rows.push_back(p);
                        continue;
                    }
                    table.message_rows[id].push_back(p);
                    listings[id].search_tables.push_back(table_nid);
                }
                table.row_ids = std::move(*ids);
            }
        }
        for (const MailboxFolder& child : folder.children) KV_TRY(visit(child, level + 1));
        return {};
    }
};

uint64_t object_bytes(const LogicalObject& object) {
    uint64_t bytes = sizeof(LogicalObject);
    if (const LogicalTable* table = object.node.table()) {
        bytes += table->columns.size() * 4;
        for (const LogicalRow& row : table->rows) {
            bytes += sizeof(LogicalRow) + row.cell_count() * 16;
            for (size_t c = 0; c < row.cell_count(); ++c) {
                if (const auto cell = row.cell(c)) bytes += cell->size();
            }
        }
    } else if (const LogicalNode::Properties* properties = object.node.properties()) {
        for (const LogicalProperty& p : *properties) bytes += sizeof(LogicalProperty) + p.value.size();
    }
    std::vector<const SubnodeSpec*> work;
    for (const SubnodeSpec& s : object.subnodes) work.push_back(&s);
    while (!work.empty()) {
        const SubnodeSpec* s = work.back();
        work.pop_back();
        bytes += sizeof(SubnodeSpec);
        for (const auto& chunk : s->data) bytes += chunk.size();
        for (const SubnodeSpec& child : s->children) work.push_back(&child);
    }
    return bytes;
}

}  // namespace

SplitResult<PartSourceIndex> PartSourceIndex::build(const ReadContext& ctx, const Mailbox& mailbox) {
    PartSourceIndex index;
    index.source_ = &ctx.file;
    for (const NodeEntry& entry : ctx.file.node_map) {
        if (nid::type_of(entry.nid) == nid::kTypeNormalMessage) continue;
        if (entry.nid == kPartDroppedNodeE01 || entry.nid == kPartDroppedNodeEE1) continue;
        index.shared_.push_back(entry);
    }
    const std::unordered_map<NodeId, bool> flags = part_rules::mailbox_read_flags(mailbox);
    IndexBuilder builder{ctx.file, ctx.limits, flags, index.listings_, index.tables_, index.search_rows_};
    KV_TRY(builder.visit(mailbox.root_folder, 0));
    index.source_counts_ = collect_part_folder_counts(mailbox, {}, index.search_rows_);
    return index;
}

const PartSourceIndex::Listing* PartSourceIndex::listing(NodeId message) const {
    const auto at = listings_.find(message);
    return at == listings_.end() ? nullptr : &at->second;
}

const PartSourceIndex::KnownTable* PartSourceIndex::known_table(NodeId table) const {
    const auto at = tables_.find(table);
    return at == tables_.end() ? nullptr : &at->second;
}

FolderCountMap PartSourceIndex::part_counts(const std::set<NodeId>& messages) const {
    FolderCountMap counts = source_counts_;
    for (const NodeId m : messages) {
        const Listing* where = listing(m);
        if (!where) continue;
        const auto add = [&](NodeId folder, bool read) {
            const auto at = counts.find(folder);
            if (at == counts.end()) return;
            ++at->second.in_part;
            if (!read) ++at->second.unread_in_part;
        };
        if (where->folder != 0) add(where->folder, where->read);
        for (const NodeId table : where->search_tables) {
            add(nid::with_type(table, nid::kTypeSearchFolder), where->read);
        }
    }
    return counts;
}

SplitResult<bool> PartTableCache::filterable(const PstFile& source, NodeId nid) {
    const std::lock_guard lock(mutex_);
    if (const auto at = filterable_.find(nid); at != filterable_.end()) return at->second;
    KV_TRY_ASSIGN(const bool holds, part_rules::holds_filterable_heap(source, nid));
    filterable_.emplace(nid, holds);
    return holds;
}

bool PartTableCache::verified(NodeId nid) const {
    const std::lock_guard lock(mutex_);
    return verified_.contains(nid);
}

uint64_t PartTableCache::held_bytes() const {
    const std::lock_guard lock(mutex_);
    return held_;
}

bool PartTableCache::rows_match_index(NodeId nid, const LogicalObject* object) const {
    const std::lock_guard lock(mutex_);
    const auto at = matched_.find(nid);
    return at != matched_.end() && at->second == object;
}

void PartTableCache::remember_rows_match(NodeId nid, const LogicalObject* object) {
    const std::lock_guard lock(mutex_);
    // Only while the object is the one cached: a pointer the cache no longer
    // holds could be reused by another table's decoding.
    const auto at = entries_.find(nid);
    if (at != entries_.end() && at->second.object.get() == object) matched_[nid] = object;
}

SplitResult<PartTableCache::Held> PartTableCache::get(const ReadContext& ctx, NodeId nid) {
    const std::lock_guard lock(mutex_);
    if (const auto at = entries_.find(nid); at != entries_.end()) {
        uses_.splice(uses_.begin(), uses_, at->second.use);
        return at->second.object;
    }
    auto object = load_logical_object(ctx, nid);
    if (!object) return std::unexpected(SplitError(object.error()));
    verified_.insert(nid);
    const uint64_t bytes = object_bytes(*object);
    uses_.push_front(nid);
    Entry& entry = entries_[nid];
    entry.object = std::make_shared<const LogicalObject>(std::move(*object));
    entry.bytes = bytes;
    entry.use = uses_.begin();
    held_ += bytes;
    Held held = entry.object;
    while (held_ > budget_ && uses_.size() > 1) {
        const NodeId oldest = uses_.back();
        uses_.pop_back();
        const auto old = entries_.find(oldest);
        held_ -= old->second.bytes;
        entries_.erase(old);
        matched_.erase(oldest);
    }
    return held;
}

namespace {

// The run of `messages` from `at`, before `limit`, whose own blocks follow
// one another in the file (node_run).
NodeRun message_run(const PstFile& file, const std::vector<NodeEntry>& messages, size_t at, size_t limit) {
    return node_run(at, limit, [&](size_t i) { return node_blocks_span(file, messages[i]); });
}

// A kept message's raw copy as a worker leaves it. When anything stood in
// the way (a tree the read-ahead could not prove, a read that failed), the
// calling thread copies the message itself, so a failure is always met, and
// worded, exactly as without workers.
struct CopyAhead {
    bool on_calling_thread = true;
    SubnodePrefetch prefetched;
    std::vector<BlockId> reads;  // the subnode trees the copy asked for, in order
    OutputNode node;
    uint64_t bytes = 0;
    // The source summary's count of the message, kept once the replay has
    // proven the trees.
    std::optional<MessageAttachmentCount> counted;
    // The node's raw digest, with the digests asked for.
    Sha256Digest digest{};
};

CopyAhead copy_ahead(const PartContent& content, const PartCopyObservers& observers, const NodeEntry& entry) {
    const PstFile& file = content.source;
    CopyAhead c;
    if (!read_trees_ahead(file, entry.bid_sub, c.prefetched)) return c;
    ReadAheadTrees trees(c.prefetched);
    std::optional<SplitResult<std::optional<OutputNode>>> copy;
    {
        const ScopedSubnodeTreeReader scope(trees);
        copy.emplace(part_rules::raw_copy(file, entry.nid));
        // The source summary's step over the same trees, while this
        // thread's read windows hold the message's blocks.
        if (observers.summary_counts && *copy && **copy && !trees.missed) {
            c.counted = count_message_attachments_beside(content.context(), entry.nid, trees);
        }
    }
    if (!*copy || !**copy || trees.missed) return c;
    c.node = std::move(***copy);
    if (observers.digested) c.digest = raw_node_digest(c.node);
    take_stream_digests(c.node);
    c.bytes = measure_encoded_size(c.node.data, c.node.subnodes);
    c.reads = std::move(trees.reads);
    c.on_calling_thread = false;
    return c;
}

// The calling thread's part, in message order: the source is asked for
// every tree the worker's copy read, so proofs, remembered outcomes and
// budget charges are those of a copy made here.
SplitResult<std::optional<OutputNode>> finish_copy(const PartContent& content, const PartCopyObservers& observers,
                                                   NodeId nid, CopyAhead& c) {
    const PstFile& file = content.source;
    const auto here = [&] {
        auto copy = part_rules::raw_copy(file, nid);
        if (observers.digested && copy && *copy) observers.digested(nid, raw_node_digest(**copy));
        return copy;
    };
    if (c.on_calling_thread) return here();
    return replay_tree_reads(file, c.reads, c.prefetched, here, [&]() -> SplitResult<std::optional<OutputNode>> {
        if (c.counted) observers.summary_counts->keep(*c.counted);
        if (observers.digested) observers.digested(nid, c.digest);
        return std::move(c.node);
    });
}

}  // namespace

// The batch of copies made ahead, and the sizes that choose the next one.
struct PartNodeSource::CopiesAhead {
    std::vector<CopyAhead> copies;
    size_t next = 0;
    size_t last_count = 0;  // messages in the batch before
    uint64_t mean_bytes = 0;
};

PartNodeSource::~PartNodeSource() = default;

void PartNodeSource::read_run_ahead(size_t at) {
    if (at < run_until_) return;
    const NodeRun run = message_run(content_.source, messages_, at, messages_.size());
    run_until_ = run.end;
    read_node_run(content_.source, run);
}

SplitResult<std::optional<OutputNode>> PartNodeSource::next_message() {
    const size_t at = next_message_++;
    if (!pool_ || pool_->workers() == 0) {
        const NodeId nid = messages_[at].nid;
        std::optional<OutputNode> made;
        if (made_) made = made_(nid);
        // A message whose copy was made before is not read from the source.
        if (!made) read_run_ahead(at);
        auto copy = made ? SplitResult<std::optional<OutputNode>>(std::move(made))
                         : part_rules::raw_copy(content_.source, nid);
        // A message copied whole proved every tree below it: the source
        // summary's step asks for those alone, and takes the attachments'
        // blocks from this thread's read windows.
        if (observers_.summary_counts && copy && *copy) {
            if (auto counted = count_message_attachments(content_.context(), nid)) observers_.summary_counts->keep(*counted);
        }
        if (observers_.copied && copy && *copy) observers_.copied(nid);
        if (observers_.digested && copy && *copy) observers_.digested(nid, raw_node_digest(**copy));
        return copy;
    }
    if (!ahead_) ahead_ = std::make_unique<CopiesAhead>();
    CopiesAhead& a = *ahead_;
    if (a.next == a.copies.size()) {
        // The next batch: about kPartCopiesAheadBytes at the mean size so
        // far, starting from one message and at most doubling, so that a
        // run of large messages is never held many at a time.
        const size_t left = messages_.size() - at;
        size_t count = a.last_count == 0 ? 1 : 2 * a.last_count;
        if (a.mean_bytes != 0) count = std::min<uint64_t>(count, std::max<uint64_t>(1, kPartCopiesAheadBytes / a.mean_bytes));
        count = std::min({count, left, size_t{4096}});
        a.copies.clear();
        a.next = 0;
        // The batch in runs, a run a claim: each worker reads its run ahead
        // in one read and copies its messages, so that no worker's reads
        // reach into the messages of another.
        std::vector<NodeRun> runs;
        for (size_t i = at; i < at + count; i = runs.back().end) {
            runs.push_back(message_run(content_.source, messages_, i, at + count));
        }
        uint64_t bytes = 0;
        pool_->run<std::vector<CopyAhead>>(
            runs.size(),
            [&](size_t r) {
                const NodeRun& run = runs[r];
                read_node_run(content_.source, run);
                // A run's copies stop at kRunCopiesBytes, so that a slot of
                // the pool holds little more than one large message; the
                // rest of the run goes to the next batch.
                std::vector<CopyAhead> copies;
                copies.reserve(run.end - run.first);
                uint64_t held = 0;
                for (size_t i = run.first; i < run.end && held < kRunCopiesBytes; ++i) {
                    copies.push_back(copy_ahead(content_, observers_, messages_[i]));
                    held += copies.back().bytes;
                }
                return copies;
            },
            [&](size_t r, std::vector<CopyAhead>& copies) {
                for (CopyAhead& c : copies) {
                    bytes += c.bytes;
                    a.copies.push_back(std::move(c));
                }
                // The batch's copies stay consecutive: after a run cut short
                // the batch ends.
                return bytes < kPartCopiesAheadBytes && copies.size() == runs[r].end - runs[r].first;
            });
        a.last_count = a.copies.size();
        a.mean_bytes = std::max<uint64_t>(1, bytes / a.copies.size());
    }
    return finish_copy(content_, observers_, messages_[at].nid, a.copies[a.next++]);
}

PartNodeSource::PartNodeSource(const PartSourceIndex& index, PartTableCache& cache, const PartContent& content,
                               OrderedPool* pool, PartCopyObservers observers)
    : index_(index), cache_(cache), content_(content), pool_(pool), observers_(std::move(observers)) {
    internal_check(&index.source() == &content.source, "part index built over another source");
    messages_.reserve(content.messages.size());
    for (const NodeId m : content.messages) {
        if (const NodeEntry* entry = find_node(content.source, m)) messages_.push_back(*entry);
        const PartSourceIndex::Listing* where = index.listing(m);
        if (!where) continue;
        if (where->folder != 0) kept_by_table_[nid::contents_table(where->folder)].push_back(m);
        for (const NodeId table : where->search_tables) {
            std::vector<NodeId>& kept = kept_by_table_[table];
            // A message a search table lists twice is kept once here; both
            // of its rows are kept below.
            if (kept.empty() || kept.back() != m) kept.push_back(m);
        }
    }
}

NodeItem<SplitError> PartNodeSource::next_node() {
    const std::vector<NodeEntry>& shared = index_.shared_entries();
    while (next_shared_ < shared.size() || next_message_ < messages_.size()) {
        const bool take_message =
            next_shared_ == shared.size() ||
            (next_message_ < messages_.size() && messages_[next_message_].nid < shared[next_shared_].nid);
        if (take_message) return next_message();
        KV_TRY_ASSIGN(std::optional<OutputNode> produced, produce(shared[next_shared_++]));
        if (produced) return produced;
    }
    return std::optional<OutputNode>{};
}

SplitResult<std::optional<OutputNode>> PartNodeSource::produce(const NodeEntry& entry) {
    const NodeId id = entry.nid;
    switch (nid::type_of(id)) {
        case nid::kTypeNormalFolder:
        case nid::kTypeSearchFolder:
            if (const FolderCounts* counts = part_rules::differing_counts(content_, id)) {
                // Decoded once for every part that rewrites it.
                KV_TRY_ASSIGN(const PartTableCache::Held object, cache_.get(content_.context(), id));
                return part_rules::rewrite_folder(entry, *counts, *object);
            }
            return part_rules::raw_copy(content_.source, id);
        case nid::kTypeHierarchyTable: {
            KV_TRY_ASSIGN(const PartTableCache::Held object, cache_.get(content_.context(), id));
            return part_rules::update_hierarchy(content_, entry, *object);
        }
        case nid::kTypeContentsTable:
        case nid::kTypeSearchContentsTable: {
            KV_TRY_ASSIGN(const bool filterable, cache_.filterable(content_.source, id));
            if (!filterable) return part_rules::raw_copy(content_.source, id);
            if (!cache_.verified(id)) {
                KV_TRY_ASSIGN(const PartTableCache::Held object, cache_.get(content_.context(), id));
                if (!object->node.is_table()) return std::unexpected(part_rules::not_a_table("table node", id));
            }
            if (const PartSourceIndex::KnownTable* known = index_.known_table(id)) {
                return filter_known_table(entry, *known);
            }
            KV_TRY_ASSIGN(const PartTableCache::Held object, cache_.get(content_.context(), id));
            const LogicalTable* table = object->node.table();
            if (!table) return std::unexpected(part_rules::not_a_table("table node", id));
            LogicalObject filtered{object->subnodes, LogicalNode{*table}};
            retain_part_rows(filtered.node.table()->rows, content_.messages);
            if (filtered.node.table()->rows.size() == table->rows.size()) return part_rules::raw_copy(content_.source, id);
            return part_rules::encode_as(std::move(filtered), entry);
        }
        default: break;
    }
    if (id == nid::kMessageStore && content_.store_name) {
        KV_TRY_ASSIGN(const PartTableCache::Held object, cache_.get(content_.context(), id));
        return part_rules::rename_store(content_, entry, *object);
    }
    return part_rules::raw_copy(content_.source, id);
}

SplitResult<std::optional<OutputNode>> PartNodeSource::filter_known_table(const NodeEntry& entry,
                                                                          const PartSourceIndex::KnownTable& known) {
    std::vector<uint32_t> kept = known.kept_rows;
    if (const auto listed = kept_by_table_.find(entry.nid); listed != kept_by_table_.end()) {
        for (const NodeId m : listed->second) {
            const auto rows = known.message_rows.find(m);
            if (rows != known.message_rows.end()) kept.insert(kept.end(), rows->second.begin(), rows->second.end());
        }
    }
    if (kept.size() == known.row_ids.size()) return part_rules::raw_copy(content_.source, entry.nid);
    std::sort(kept.begin(), kept.end());

    KV_TRY_ASSIGN(const PartTableCache::Held object, cache_.get(content_.context(), entry.nid));
    const LogicalTable* table = object->node.table();
    if (!table) return std::unexpected(part_rules::not_a_table("table node", entry.nid));
    bool matches = cache_.rows_match_index(entry.nid, object.get());
    if (!matches) {
        matches = table->rows.size() == known.row_ids.size();
        for (size_t i = 0; matches && i < table->rows.size(); ++i) matches = table->rows[i].row_id == known.row_ids[i];
        if (matches) cache_.remember_rows_match(entry.nid, object.get());
    }
    LogicalObject filtered;
    filtered.subnodes = object->subnodes;
    LogicalTable rows{table->columns, {}};
    if (matches) {
        rows.rows.reserve(kept.size());
        for (const uint32_t p : kept) rows.rows.push_back(table->rows[p]);
    } else {
        // The table reads otherwise than when it was indexed: filter it as
        // the per-entry form does.
        rows.rows = table->rows;
        retain_part_rows(rows.rows, content_.messages);
        if (rows.rows.size() == table->rows.size()) return part_rules::raw_copy(content_.source, entry.nid);
    }
    filtered.node.content = std::move(rows);
    return part_rules::encode_as(std::move(filtered), entry);
}

}  // namespace kelvane
