#include "kelvane/pst-writer/store/store_node_stream.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"
#include "kelvane/pst-reader/storage/output_storage.hpp"
#include "kelvane/pst-writer/logical/property_node.hpp"
#include "kelvane/pst-writer/store/build_context.hpp"
#include "kelvane/pst-writer/store/folder_nodes.hpp"
#include "kelvane/pst-writer/store/message_nodes.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "kelvane/pst-writer/store/template_columns.hpp"

namespace kelvane {
namespace {

constexpr size_t kNoParent = SIZE_MAX;

// One plan folder as the build lays it out. The layouts are in post-order,
// the order in which folders are finished; their messages, in that order,
// are the store's messages in production order, which is their NID order.
struct FolderLayout {
    const PlanFolder* folder = nullptr;
    uint32_t nid = 0;
    uint32_t parent_nid = 0;
    size_t parent = kNoParent;  // the parent's layout; kNoParent for a top folder
    size_t first_message = 0;   // production index of the folder's first message
    size_t held = 0;            // folder->messages.size()
    size_t message_count = 0;   // held ones, then the source's
    uint32_t first_version = 0; // row version of the first message; the folder's row takes first + count
};

uint32_t message_nid_at(size_t production_index) {
    return (static_cast<uint32_t>(kFirstMessageIndex + production_index) << 5) | 0x04;
}

// The plan's folder layout with the builder's counters: folder NIDs in
// pre-order, messages after the subfolders, each message's row version and
// then the folder's. Nesting is bounded (checked before), so one call per
// level is safe.
class LayoutWalk {
public:
    std::vector<FolderLayout> layouts;
    size_t messages = 0;
    uint32_t next_folder_index = kFirstUserFolderIndex;
    uint32_t row_version = 0;

    size_t lay_out(const PlanFolder& folder, uint32_t parent_nid) {
        FolderLayout layout;
        layout.folder = &folder;
        layout.nid = (next_folder_index++ << 5) | 0x02;
        layout.parent_nid = parent_nid;
        std::vector<size_t> children;
        children.reserve(folder.children.size());
        for (const auto& child : folder.children) children.push_back(lay_out(child, layout.nid));
        layout.held = folder.messages.size();
        layout.message_count = layout.held + (folder.message_source ? folder.message_source->size() : 0);
        layout.first_message = messages;
        layout.first_version = row_version + 1;
        messages += layout.message_count;
        row_version += static_cast<uint32_t>(layout.message_count) + 1;
        const size_t self = layouts.size();
        layouts.push_back(layout);
        for (size_t child : children) layouts[child].parent = self;
        return self;
    }
};

// Calls f with message k of the folder: a held one in place, a source's
// one loaded.
template <class F>
auto with_message(const FolderLayout& layout, size_t k, F&& f) -> decltype(f(std::declval<const PlanMessage&>())) {
    if (k < layout.held) return f(layout.folder->messages[k]);
    KV_TRY_ASSIGN(auto message, layout.folder->message_source->load(k - layout.held));
    return f(message);
}

uint64_t node_bytes(const OutputNode& node) { return measure_encoded_size(node.data, node.subnodes); }

WriterError scratch_error(const std::error_code& error) {
    return WriterError(NdbWriteError::io("scratch file", display_io_error(error)));
}

// Calls f on every chunk list of the node in one fixed order: its data,
// then its subnodes' data, depth first; with the list's stream as a
// SpilledChunk names it (0: the node's data, else a top-level subnode's
// NID), nothing for a nested subnode's.
template <class F>
void for_each_chunk_list(OutputNode& node, F&& f) {
    f(node.data, std::optional<NodeId>(0));
    std::vector<std::pair<SubnodeSpec*, bool>> work;  // the subnode, whether it is a top-level one
    for (auto it = node.subnodes.rbegin(); it != node.subnodes.rend(); ++it) work.emplace_back(&*it, true);
    while (!work.empty()) {
        auto [sub, top] = work.back();
        work.pop_back();
        DataChunks chunks = std::move(sub->data).take();
        f(chunks, top ? std::optional<NodeId>(sub->nid) : std::nullopt);
        sub->data = SharedDataChunks(std::move(chunks));
        for (auto it = sub->children.rbegin(); it != sub->children.rend(); ++it) work.emplace_back(&*it, false);
    }
}

// The kept nodes, ascending by NID once sealed. A large one waits in a
// scratch file (no name, gone when closed): in memory stays its frame, the
// node with every chunk emptied, and the chunks' places. The scratch file
// also takes the blocks of tables still being built (put), which the nodes
// of those tables name when they are kept.
class KeptNodes final : public ChunkSpill {
public:
    explicit KeptNodes(uint64_t spill_from) : spill_from_(spill_from) {}

    std::optional<uint64_t> put(std::span<const uint8_t> chunk) override {
        if (put_failed_ || !open_scratch()) return std::nullopt;
        const auto at = append(chunk);
        if (!at) {
            put_failed_ = true;  // the rest stays in memory
            return std::nullopt;
        }
        return *at;
    }

    // `spilled`: the node's chunks already in the scratch file (put while
    // the node was built), empty in the node.
    WriterStatus add(OutputNode node, std::vector<SpilledChunk> spilled = {}) {
        uint64_t bytes = node_bytes(node);
        for (const SpilledChunk& c : spilled) bytes += c.length;
        Kept kept;
        if (!spilled.empty() || (bytes >= spill_from_ && open_scratch())) {
            const auto key = [](const SpilledChunk& c) { return std::pair<NodeId, uint64_t>(c.subnode, c.index); };
            std::sort(spilled.begin(), spilled.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
            const auto already = [&](NodeId stream, uint64_t index) -> const SpilledChunk* {
                const std::pair<NodeId, uint64_t> wanted(stream, index);
                const auto it = std::lower_bound(spilled.begin(), spilled.end(), wanted,
                                                 [&](const SpilledChunk& c, const auto& k) { return key(c) < k; });
                return it != spilled.end() && key(*it) == wanted ? &*it : nullptr;
            };
            std::optional<std::error_code> failure;
            for_each_chunk_list(node, [&](DataChunks& chunks, std::optional<NodeId> stream) {
                kept.places.push_back(chunks.size());
                for (size_t i = 0; i < chunks.size(); ++i) {
                    if (const SpilledChunk* there = stream ? already(*stream, i) : nullptr) {
                        kept.places.push_back(there->offset);
                        kept.places.push_back(there->length);
                        continue;
                    }
                    if (failure) continue;
                    const auto at = append(chunks[i]);
                    if (!at) {
                        failure = at.error();
                        continue;
                    }
                    kept.places.push_back(*at);
                    kept.places.push_back(chunks[i].size());
                }
                chunks.clear();
            });
            if (failure) return std::unexpected(scratch_error(*failure));
            spilled_bytes_ += bytes;
        } else {
            held_bytes_ += bytes;
        }
        kept.node = std::move(node);
        nodes_.push_back(std::move(kept));
        return {};
    }

    void seal() {
        std::stable_sort(nodes_.begin(), nodes_.end(),
                         [](const Kept& a, const Kept& b) { return a.node.nid < b.node.nid; });
    }

    bool empty() const { return next_ == nodes_.size(); }
    uint32_t next_nid() const { return nodes_[next_].node.nid; }

    WriterResult<OutputNode> take() {
        Kept kept = std::move(nodes_[next_++]);
        if (kept.places.empty()) {
            held_bytes_ -= node_bytes(kept.node);
            return std::move(kept.node);
        }
        size_t at = 0;
        std::optional<std::error_code> failure;
        for_each_chunk_list(kept.node, [&](DataChunks& chunks, std::optional<NodeId>) {
            const uint64_t count = kept.places[at++];
            chunks.reserve(count);
            for (uint64_t i = 0; i < count; ++i) {
                const uint64_t offset = kept.places[at++];
                const uint64_t length = kept.places[at++];
                if (failure) continue;
                auto chunk = read_output_at(*scratch_, offset, length);
                if (!chunk) {
                    failure = chunk.error();
                    continue;
                }
                chunks.push_back(std::move(*chunk));
            }
        });
        if (failure) return std::unexpected(scratch_error(*failure));
        spilled_bytes_ -= node_bytes(kept.node);
        return std::move(kept.node);
    }

    uint64_t held_bytes() const { return held_bytes_; }
    uint64_t spilled_bytes() const { return spilled_bytes_; }

private:
    struct Kept {
        OutputNode node;
        // Per chunk list its count, then per chunk its offset and length in
        // the scratch file; empty: the node is in memory.
        std::vector<uint64_t> places;
    };

    // Writes the bytes at the end of the scratch file; their offset.
    std::expected<uint64_t, std::error_code> append(std::span<const uint8_t> chunk) {
        if (auto w = write_output_at(*scratch_, scratch_end_, chunk); !w) return std::unexpected(w.error());
        const uint64_t at = scratch_end_;
        scratch_end_ += chunk.size();
        return at;
    }

    // Without a scratch file (none can be made) the nodes stay in memory.
    bool open_scratch() {
        if (!scratch_tried_) {
            scratch_tried_ = true;
            if (auto opened = open_scratch_file()) scratch_.emplace(std::move(*opened));
        }
        return scratch_.has_value();
    }

    uint64_t spill_from_;
    std::vector<Kept> nodes_;
    size_t next_ = 0;
    std::optional<OutputFile> scratch_;
    bool scratch_tried_ = false;
    bool put_failed_ = false;
    uint64_t scratch_end_ = 0;
    uint64_t held_bytes_ = 0;
    uint64_t spilled_bytes_ = 0;
};

struct ContentsEntry {
    LogicalRow row{0};
    bool read = false;
    uint32_t bytes = 0;  // the node's data bytes, subnodes included (at most UINT32_MAX)
};

uint32_t capped_bytes(uint64_t bytes) { return static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX)); }


}  // namespace

struct StoreNodeStream::State {
    const StorePlan* plan = nullptr;
    StoreStreamLimits limits;
    std::vector<FolderLayout> layouts;
    size_t messages = 0;
    OrderedPool pool;

    KeptNodes kept;
    size_t next_message = 0;
    bool failed = false;

    // The second pass on its own thread (with workers): the messages'
    // nodes in production order, at most kQueued waiting.
    static constexpr size_t kQueued = 64;
    std::thread feeder;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<WriterResult<OutputNode>> queue;
    uint64_t queued_bytes = 0;
    // Per message, in production order, its node's size from the first
    // pass, to bound the second pass's nodes in flight.
    std::vector<uint32_t> message_bytes;
    bool feeder_done = false;
    bool cancelled = false;
    bool feeder_waiting = false;  // for room in the queue
    bool writer_waiting = false;  // for a node
    std::exception_ptr fault;

    State(unsigned workers, const StoreStreamLimits& l) : limits(l), pool(workers), kept(l.spill_from) {}

    ~State() {
        if (feeder.joinable()) {
            {
                std::lock_guard lock(mutex);
                cancelled = true;
            }
            changed.notify_all();
            feeder.join();
        }
    }

    const FolderLayout& layout_of(size_t production_index) const {
        // The last layout whose messages start at or before the index: the
        // ranges are contiguous, so it holds the index.
        auto it = std::upper_bound(layouts.begin(), layouts.end(), production_index,
                                   [](size_t i, const FolderLayout& l) { return i < l.first_message; });
        return *std::prev(it);
    }

    WriterResult<EncodedMessage> encode(size_t production_index) const {
        const FolderLayout& layout = layout_of(production_index);
        const uint32_t nid = message_nid_at(production_index);
        return with_message(layout, production_index - layout.first_message, [&](const PlanMessage& message) {
            return encode_message_node(message, plan->record_key, nid, layout.nid);
        });
    }

    WriterResult<OutputNode> message_node(size_t production_index) const {
        KV_TRY_ASSIGN(auto encoded, encode(production_index));
        return std::move(encoded.node);
    }

    void start_feeder() {
        feeder = std::thread([this] {
            try {
                for (size_t begin = 0; begin < messages;) {
                    // The next batch: whole messages up to the limit, at least one.
                    size_t end = begin + 1;
                    uint64_t bytes = message_bytes[begin];
                    while (end < messages && bytes + message_bytes[end] <= limits.batch_bytes) bytes += message_bytes[end++];
                    const bool went_on = pool.run<WriterResult<OutputNode>>(
                        end - begin,
                        [this, begin](size_t i) {
                            // The writer's de-duplication keys are taken here, on the workers.
                            auto node = message_node(begin + i);
                            if (node) take_stream_digests(*node);
                            return node;
                        },
                        [this, begin](size_t i, WriterResult<OutputNode>& item) { return queue_node(begin + i, item); });
                    if (!went_on) break;
                    begin = end;
                }
            } catch (...) {
                std::lock_guard lock(mutex);
                fault = std::current_exception();
            }
            {
                std::lock_guard lock(mutex);
                feeder_done = true;
            }
            changed.notify_all();
        });
    }

    // The feeder's consumer: hands message i's node (or failure) to the
    // writer's side, waiting for room; false ends the second pass.
    // Each side wakes the other only when it waits: the writer wakes the
    // feeder once the queue has drained to half (or emptied), so the feeder
    // refills it in one go instead of both trading a wake-up per node.
    bool queue_node(size_t i, WriterResult<OutputNode>& item) {
        std::unique_lock lock(mutex);
        const auto room = [&] {
            return cancelled || queue.empty() ||
                   (queue.size() < kQueued && queued_bytes + message_bytes[i] <= limits.queued_bytes);
        };
        if (!room()) {
            feeder_waiting = true;
            changed.wait(lock, room);
            feeder_waiting = false;
        }
        if (cancelled) return false;
        const bool ok = item.has_value();
        queue.push_back(std::move(item));
        queued_bytes += message_bytes[i];
        const bool wake = writer_waiting;
        lock.unlock();
        if (wake) changed.notify_all();
        return ok;
    }

    WriterResult<OutputNode> take_message() {
        if (!feeder.joinable()) return message_node(next_message);
        std::unique_lock lock(mutex);
        if (queue.empty() && !feeder_done) {
            writer_waiting = true;
            changed.wait(lock, [this] { return !queue.empty() || feeder_done; });
            writer_waiting = false;
        }
        if (queue.empty()) {
            if (fault) std::rethrow_exception(fault);
            throw std::logic_error("store node stream: a message node is missing");
        }
        WriterResult<OutputNode> item = std::move(queue.front());
        queue.pop_front();
        queued_bytes -= message_bytes[next_message];
        const bool wake = feeder_waiting && (queue.empty() || (queue.size() <= kQueued / 2 &&
                                                               queued_bytes <= limits.queued_bytes / 2));
        lock.unlock();
        if (wake) changed.notify_all();
        return item;
    }
};

namespace {

// The nodes made so far move from the context to the kept ones, each with
// its chunks already spilled.
WriterStatus keep_context_nodes(StoreNodeStream::State& state, StoreBuildContext& context) {
    for (auto& node : context.nodes) {
        std::vector<SpilledChunk> spilled;
        for (auto& [nid, chunks] : context.spilled) {
            if (nid == node.nid) spilled = std::move(chunks);
        }
        KV_TRY(state.kept.add(std::move(node), std::move(spilled)));
    }
    context.nodes.clear();
    context.spilled.clear();
    return {};
}

// The first pass: the folder, table and standard nodes, in production order.
class FirstPass {
public:
    FirstPass(StoreNodeStream::State& state, StoreBuildContext& context)
        : state_(state), context_(context), pending_(state.layouts.size()) {}

    WriterResult<std::vector<LogicalRow>> run() {
        std::optional<WriterError> failure;
        state_.pool.run<WriterResult<ContentsEntry>>(
            state_.messages, [this](size_t i) { return contents_entry(i); },
            [&](size_t i, WriterResult<ContentsEntry>& entry) {
                report_progress(kStagePrepare, i + 1, state_.messages);
                if (auto done = finish_through(i); !done) {
                    failure = std::move(done).error();
                    return false;
                }
                if (!entry) {
                    failure = std::move(entry).error();
                    return false;
                }
                state_.message_bytes.push_back(entry->bytes);
                Pending& p = pending_[next_finish_];
                add_contents_row(p, entry->row);
                if (!entry->read) ++p.unread;
                return true;
            });
        if (failure) return std::unexpected(std::move(*failure));
        KV_TRY(finish_through(state_.messages));
        return std::move(top_rows_);
    }

private:
    // An open folder: its subfolders' rows and its contents table so far,
    // or the first failure of that table, kept for where the table is
    // written.
    struct Pending {
        std::vector<LogicalRow> hierarchy_rows;
        std::optional<WriterResult<TableContextWriter>> contents;
        uint32_t unread = 0;
    };

    // A contents table's closed blocks wait in the kept nodes' scratch file
    // while its rows come in, so a folder of many messages is not held whole.
    void open_contents(Pending& p) {
        if (p.contents) return;
        p.contents.emplace(TableContextWriter::start(contents_table_columns(), kFirstSubnodeIndex));
        if (*p.contents) (*p.contents)->spill_closed_blocks(&state_.kept);
    }

    void add_contents_row(Pending& p, const LogicalRow& row) {
        open_contents(p);
        if (!*p.contents) return;
        if (auto added = (*p.contents)->add_row(row); !added) p.contents.emplace(std::unexpected(std::move(added).error()));
    }

    WriterResult<ContentsEntry> contents_entry(size_t i) const {
        const FolderLayout& layout = state_.layout_of(i);
        const size_t k = i - layout.first_message;
        const uint32_t nid = message_nid_at(i);
        return with_message(layout, k, [&](const PlanMessage& message) -> WriterResult<ContentsEntry> {
            KV_TRY_ASSIGN(auto encoded, encode_message_node(message, state_.plan->record_key, nid, layout.nid));
            const uint32_t version = layout.first_version + static_cast<uint32_t>(k);
            return ContentsEntry{build_contents_row(nid, version, encoded.properties), message.read,
                                 capped_bytes(node_bytes(encoded.node))};
        });
    }

    // Finishes, in post-order, every folder whose messages all come before
    // production index `end`.
    WriterStatus finish_through(size_t end) {
        while (next_finish_ < state_.layouts.size()) {
            const FolderLayout& layout = state_.layouts[next_finish_];
            if (layout.first_message + layout.message_count > end) break;
            KV_TRY(finish(layout, pending_[next_finish_]));
            ++next_finish_;
        }
        return {};
    }

    WriterStatus finish(const FolderLayout& layout, Pending& pending) {
        const PlanFolder& folder = *layout.folder;
        FolderNodeSpec spec;
        spec.nid = layout.nid;
        spec.parent_nid = layout.parent_nid;
        KV_TRY_ASSIGN(spec.properties,
                      make_folder_properties(folder.name, folder.container_class,
                                             static_cast<uint32_t>(layout.message_count), pending.unread,
                                             !folder.children.empty()));
        const uint32_t version = layout.first_version + static_cast<uint32_t>(layout.message_count);
        LogicalRow row = build_hierarchy_row(layout.nid, version, spec.properties);
        spec.hierarchy_rows = std::move(pending.hierarchy_rows);
        open_contents(pending);
        WriterResult<TableContextWriter> contents = std::move(*pending.contents);
        pending = Pending{};
        KV_TRY(write_folder_tables(context_, std::move(spec), std::move(contents)));
        KV_TRY(keep_context_nodes(state_, context_));
        if (layout.parent == kNoParent) {
            top_rows_.push_back(std::move(row));
        } else {
            pending_[layout.parent].hierarchy_rows.push_back(std::move(row));
        }
        return {};
    }

    StoreNodeStream::State& state_;
    StoreBuildContext& context_;
    std::vector<Pending> pending_;
    size_t next_finish_ = 0;
    std::vector<LogicalRow> top_rows_;
};

}  // namespace

StoreNodeStream::StoreNodeStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
StoreNodeStream::StoreNodeStream(StoreNodeStream&&) noexcept = default;
StoreNodeStream& StoreNodeStream::operator=(StoreNodeStream&&) noexcept = default;
StoreNodeStream::~StoreNodeStream() = default;

uint8_t StoreNodeStream::crypt_method() const { return state_->plan->crypt_method; }

uint64_t StoreNodeStream::held_bytes() const { return state_->kept.held_bytes(); }
uint64_t StoreNodeStream::spilled_bytes() const { return state_->kept.spilled_bytes(); }

NodeItem<WriterError> StoreNodeStream::next_node() {
    State& s = *state_;
    if (s.failed) return std::optional<OutputNode>{};
    const bool message_left = s.next_message < s.messages;
    WriterResult<OutputNode> node;
    if (!s.kept.empty() && (!message_left || s.kept.next_nid() < message_nid_at(s.next_message))) {
        node = s.kept.take();
    } else if (message_left) {
        report_progress(kStageWrite, s.next_message + 1, s.messages);
        node = s.take_message();
        ++s.next_message;
    } else {
        return std::optional<OutputNode>{};
    }
    if (!node) {
        s.failed = true;
        return std::unexpected(std::move(node).error());
    }
    return std::optional<OutputNode>{std::move(*node)};
}

WriterResult<StoreNodeStream> stream_store_nodes(const StorePlan& plan, Workers workers, StoreStreamLimits limits) {
    // A plan nested too deep is refused before anything is built.
    for (const auto& folder : plan.top_folders) KV_TRY(check_folder_nesting(folder));

    auto state = std::make_unique<StoreNodeStream::State>(workers.value_or(default_pool_workers()), limits);
    state->plan = &plan;
    LayoutWalk walk;
    for (const auto& folder : plan.top_folders) walk.lay_out(folder, nid::kIpmSubtree);
    state->layouts = std::move(walk.layouts);
    state->messages = walk.messages;

    StoreBuildContext context(plan.record_key);
    KV_TRY_ASSIGN(auto top_rows, FirstPass(*state, context).run());
    context.next_folder_index = walk.next_folder_index;
    context.next_message_index = static_cast<uint32_t>(kFirstMessageIndex + walk.messages);
    context.row_version = walk.row_version;
    KV_TRY(write_standard_nodes(context, plan, std::move(top_rows)));
    KV_TRY(keep_context_nodes(*state, context));
    state->kept.seal();
    if (workers > 0 && state->messages > 0) state->start_feeder();
    return StoreNodeStream(std::move(state));
}

WriterResult<WrittenFile> write_store_file(const StorePlan& plan, OutputFile file, Workers workers) {
    KV_TRY_ASSIGN(auto stream, stream_store_nodes(plan, workers));
    return write_pst_file<WriterError>(stream, stream.crypt_method(), std::move(file),
                                       [](NdbWriteError e) { return WriterError(std::move(e)); });
}

WriterResult<std::vector<uint8_t>> build_store_image(const StorePlan& plan, Workers workers) {
    KV_TRY_ASSIGN(auto stream, stream_store_nodes(plan, workers));
    return write_pst_file<WriterError>(stream, stream.crypt_method(), InMemoryImage{},
                                       [](NdbWriteError e) { return WriterError(std::move(e)); });
}

}  // namespace kelvane
