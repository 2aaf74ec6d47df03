// The node source of a merged output: the base's nodes (raw, or as the
// builder rebuilt them), the builder's new nodes and the copied messages,
// merged into one ascending NID order. Base nodes are read, and messages
// taken as the builder kept them, only when the writer pulls them.
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "kelvane/pst-format/ltp/logical_node.hpp"
#include "kelvane/pst-format/ndb/block.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-merge/digest.hpp"
#include "kelvane/pst-merge/merge_builder.hpp"
#include "kelvane/pst-writer/logical/logical_object.hpp"
#include "kelvane/pst-writer/logical/property_node.hpp"
#include "kelvane/pst-writer/logical/reencode_message.hpp"
#include "kept_copies.hpp"

namespace kelvane {
namespace {

// Copied messages whose contents-table row a worker reads at a claim.
constexpr std::size_t kRowsPerClaim = 8;

// The blocks of one base message held while the writer's raw copy, its
// digest and its count read them (a larger message's further blocks are read
// again).
constexpr uint64_t kBaseMessageHeldBytes = 1ull << 20;

// Hands out only the subnode trees the file has charged already (as the raw
// copy of a message has just done for each of its trees): what is read
// under it charges no budget and leaves the file's record of its trees as
// it was. Any other tree is refused.
class ChargedTreesOnly final : public SubnodeTreeReader {
public:
    FormatResult<SubnodeMap> read(const PstFile& file, BlockId bid, const SubnodeBudget& budget) override {
        if (!file.subnode_tree_summaries.charged(bid)) {
            refused = true;
            return std::unexpected(FormatError::bad_subnode_block(bid, "subnode tree not read by the copy"));
        }
        return read_subnode_tree(file, bid, budget);
    }

    bool refused = false;
};

}  // namespace

WriterResult<uint16_t> remap_named_id(const NamedIdTable& table, NodeId message_nid, uint16_t prop_id) {
    const auto it = table.find(prop_id);
    if (it == table.end()) {
        return std::unexpected(WriterError::copy(fmt::format(
            "message 0x{:X} uses named property 0x{:04X}, which its name map does not define", message_nid, prop_id)));
    }
    return it->second;
}

MergeResult<EncodedNode> copy_input_message(const MergeInput& input, const NamedIdTable& remap, NodeId source_nid,
                                            const ReaderLimits& limits, const SubnodeNidChoice& choose) {
    const NodeEntry* node = find_node(input.file, source_nid);
    if (!node) {
        return std::unexpected(MergeError::unusable_input(input.label, fmt::format("message 0x{:X} vanished", source_nid)));
    }
    auto parts = read_node_parts(input.file, node->bid_data, node->bid_sub);
    if (!parts) return std::unexpected(MergeError(std::move(parts).error()));
    const NamedIdRemap named = [&remap, source_nid](uint16_t id) { return remap_named_id(remap, source_nid, id); };
    auto encoded = reencode_message(ReadContext(input.file, limits), std::move(parts->blocks), parts->subnodes, named, choose);
    if (!encoded) return std::unexpected(MergeError(std::move(encoded).error()));
    return std::move(*encoded);
}

SubnodeNidChoice attached_message_choice(const AttachedMessageNids& attached) {
    if (attached.empty()) return {};
    return [&attached](std::span<const NodeId> path) -> WriterResult<NodeId> {
        const auto found = attached.find(std::vector<NodeId>(path.begin(), path.end()));
        return found != attached.end() ? found->second : path.back();
    };
}

SubnodeNidChoice attached_message_choice(const std::shared_ptr<const AttachedMessageNids>& attached) {
    if (!attached) return {};
    return attached_message_choice(*attached);
}

namespace {

unsigned row_workers_for(const MergedStore& store) {
    for (const MergeInput& input : store.inputs)
        if (!input.file.byte_source.concurrent_reads()) return 0;
    return default_pool_workers();
}

}  // namespace

namespace {

// The content of a copied message as the writer takes it (NIDs not set):
// as the builder kept it, else made again.
MergeResult<OutputNode> copy_planned_message(const MergedStore& store, const CopyMessagePlan& m) {
    if (store.kept) {
        if (auto kept = store.kept->node(m.kept)) return std::move(*kept);
    }
    KV_TRY_ASSIGN(EncodedNode encoded, copy_input_message(store.inputs[m.input], store.remaps[m.input], m.source_nid,
                                                          store.limits, attached_message_choice(m.attached)));
    OutputNode node;
    node.data = std::move(encoded.data);
    node.subnodes = std::move(encoded.subnodes);
    return node;
}

// How much of the copied messages the workers make ahead of the writer, in
// their encoded bytes; the feed always holds at least one message, so a
// message larger than this still goes through.
constexpr uint64_t kCopyAheadBytes = uint64_t{16} << 20;

}  // namespace

// A thread of its own runs the pool over every copied message in order and
// queues what it made, up to kCopyAheadBytes ahead of the writer; the writer
// takes them one by one. Each message is read and re-encoded on a worker,
// which also takes the writer's de-duplication keys of its streams. A
// message after one that fails is made all the same and dropped unseen when
// the writer stops at the failure; what a worker throws reaches the writer
// at that message's turn. Dropping the feed stops the thread.
class MergedNodeSource::CopyFeed {
public:
    CopyFeed(const MergedStore& store, unsigned workers) : pool_(workers, 1) {
        thread_ = std::thread([this, &store] { feed(store); });
    }
    ~CopyFeed() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    CopyFeed(const CopyFeed&) = delete;
    CopyFeed& operator=(const CopyFeed&) = delete;

    // The next message in order (the caller takes no more than there are).
    MergeResult<OutputNode> take() {
        Made made;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !queue_.empty(); });
            made = std::move(queue_.front());
            queue_.pop_front();
            queued_bytes_ -= made.bytes;
        }
        changed_.notify_all();
        if (made.fault) std::rethrow_exception(made.fault);
        return std::move(made.copy);
    }

private:
    struct Made {
        MergeResult<OutputNode> copy = OutputNode{};
        std::exception_ptr fault;
        uint64_t bytes = 0;
    };

    void feed(const MergedStore& store) {
        try {
            pool_.run<Made>(
                store.messages.size(),
                [&](size_t i) {
                    Made made;
                    try {
                        made.copy = copy_planned_message(store, store.messages[i]);
                        if (made.copy) {
                            // The writer's de-duplication keys are taken here, on the workers.
                            take_stream_digests(*made.copy);
                            made.bytes = measure_encoded_size(made.copy->data, made.copy->subnodes);
                        }
                    } catch (...) {
                        made.fault = std::current_exception();
                    }
                    return made;
                },
                [&](size_t, Made& made) { return queue(std::move(made)); });
        } catch (...) {
            Made made;
            made.fault = std::current_exception();
            queue(std::move(made));
        }
    }

    // Queues one message once there is room; false once the feed is dropped.
    bool queue(Made&& made) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopped_ || queue_.empty() || queued_bytes_ + made.bytes <= kCopyAheadBytes; });
            if (stopped_) return false;
            queued_bytes_ += made.bytes;
            queue_.push_back(std::move(made));
        }
        changed_.notify_all();
        return true;
    }

    OrderedPool pool_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Made> queue_;
    uint64_t queued_bytes_ = 0;
    bool stopped_ = false;
    std::thread thread_;  // last: started once everything above exists
};

MergedNodeSource::MergedNodeSource(const MergedStore& store, Workers workers, BaseCopyTakes takes)
    : store_(store), workers_(workers.value_or(row_workers_for(store))), takes_(takes),
      encoded_next_(store.encoded.begin()) {
    if (takes_.digests && takes_.digests->size() != store.reconcile.size()) takes_.digests = nullptr;
}

void MergedNodeSource::take_base_message(NodeId nid) {
    const MergeInput& base = store_.inputs.front();
    const ReadContext ctx(base.file, store_.limits);
    const auto& slots = store_.base_messages;
    while (base_message_next_ < slots.size() && slots[base_message_next_].first < nid) ++base_message_next_;
    const bool listed = base_message_next_ < slots.size() && slots[base_message_next_].first == nid;
    ChargedTreesOnly trees;
    const ScopedSubnodeTreeReader scope(trees);
    if (takes_.digests && listed) {
        try {
            if (!base_names_) base_names_.emplace(base.names);
            auto digest = digest_message(ctx, nid, *base_names_);
            if (digest && !trees.refused) {
                for (size_t k = base_message_next_; k < slots.size() && slots[k].first == nid; ++k)
                    (*takes_.digests)[slots[k].second] = *digest;
            }
        } catch (...) {
            // Left to the reconciliation, which meets the same fault in its turn.
        }
    }
    if (takes_.counts && nid::type_of(nid) == nid::kTypeNormalMessage) {
        trees.refused = false;
        try {
            auto counted = count_message_attachments(ctx, nid);
            if (counted && !trees.refused) takes_.counts->keep(*counted);
        } catch (...) {
            // Left to the summary's own step.
        }
    }
}

MergedNodeSource::MergedNodeSource(MergedNodeSource&&) noexcept = default;
MergedNodeSource::~MergedNodeSource() = default;

NodeItem<MergeError> MergedNodeSource::next_node() {
    const MergeInput& base = store_.inputs.front();
    const NodeMap& base_nodes = base.file.node_map;
    const auto& left_out = store_.base_left_out;
    // The next base NID that the output keeps.
    while (base_next_ < base_nodes.size()) {
        const NodeId nid = base_nodes[base_next_].nid;
        while (left_out_next_ < left_out.size() && left_out[left_out_next_] < nid) ++left_out_next_;
        if (left_out_next_ < left_out.size() && left_out[left_out_next_] == nid) {
            ++base_next_;
            continue;
        }
        break;
    }
    constexpr uint64_t kNone = uint64_t{1} << 32;
    const uint64_t base_nid = base_next_ < base_nodes.size() ? base_nodes[base_next_].nid : kNone;
    const uint64_t encoded_nid = encoded_next_ != store_.encoded.end() ? encoded_next_->first : kNone;
    const uint64_t message_nid =
        message_next_ < store_.messages.size() ? store_.messages[message_next_].output_nid : kNone;
    const uint64_t next = std::min({base_nid, encoded_nid, message_nid});
    if (next == kNone) return std::optional<OutputNode>{};

    if (next == encoded_nid) {
        if (base_nid == next) ++base_next_;  // a base node the builder rebuilt
        const EncodedPlan& plan = encoded_next_->second;
        ++encoded_next_;
        OutputNode node;
        if (plan.deferred) {
            if (workers_ > 0 && !pool_ && !plan.deferred->rows.empty()) {
                pool_ = std::make_unique<OrderedPool>(workers_, kRowsPerClaim);
            }
            KV_TRY_ASSIGN(auto made, encode_deferred_contents_table(store_, *plan.deferred, pool_.get()));
            node.data = std::move(made.data);
            node.subnodes = std::move(made.subnodes);
        } else {
            node.data = plan.content.data;
            node.subnodes = plan.content.subnodes;
        }
        node.nid = static_cast<NodeId>(next);
        node.parent_nid = plan.parent;
        return std::optional<OutputNode>{std::move(node)};
    }
    if (next == base_nid) {
        ++base_next_;
        const auto nid = static_cast<NodeId>(next);
        const bool take = (takes_.digests || takes_.counts) && nid::type_of(nid) == nid::kTypeNormalMessage;
        std::optional<HeldBlocks> held;
        if (take) held.emplace(base.file, nullptr, kBaseMessageHeldBytes);
        auto node = load_node_content(base.file, nid);
        if (!node) {
            if (node.error().innermost().kind == FormatErrorKind::NodeNotFound) {
                return std::unexpected(
                    MergeError::unusable_input(base.label, fmt::format("node 0x{:X} vanished", next)));
            }
            return std::unexpected(MergeError(std::move(node).error()));
        }
        if (take) take_base_message(nid);
        return std::optional<OutputNode>{std::move(*node)};
    }
    const CopyMessagePlan& message = store_.messages[message_next_++];
    KV_TRY_ASSIGN(OutputNode copy, next_copy(message));
    copy.nid = message.output_nid;
    copy.parent_nid = message.parent;
    return std::optional<OutputNode>{std::move(copy)};

}

MergeResult<OutputNode> MergedNodeSource::next_copy(const CopyMessagePlan& message) {
    if (workers_ == 0) return copy_planned_message(store_, message);
    if (!copy_feed_) copy_feed_ = std::make_unique<CopyFeed>(store_, workers_);
    return copy_feed_->take();
}

std::vector<std::pair<NodeId, NodePlanKind>> list_node_plan(const MergedStore& store) {
    std::vector<std::pair<NodeId, NodePlanKind>> out;
    for (const NodeEntry& node : store.inputs.front().file.node_map) {
        if (std::binary_search(store.base_left_out.begin(), store.base_left_out.end(), node.nid)) continue;
        if (!store.encoded.contains(node.nid)) out.emplace_back(node.nid, NodePlanKind::CopyBase);
    }
    for (const auto& [nid, plan] : store.encoded) out.emplace_back(nid, NodePlanKind::Encoded);
    for (const CopyMessagePlan& m : store.messages) out.emplace_back(m.output_nid, NodePlanKind::CopyMessage);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace kelvane
