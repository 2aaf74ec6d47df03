#pragma once
// The merge builder: several loaded stores described as one new store. The
// first input is the base: its folders, messages and message store keep
// their NIDs and most of its nodes pass into the output untouched. Every
// later input's messages are placed into the base's tree (folder mode merge)
// or below a new folder of their own (separate) under fresh NIDs, and its
// named properties are renumbered into the merged name-to-ID map.
//
// The builder writes no output. The MergedStore it returns says what every
// output node is made of; merged_node_source hands the nodes to the PST
// writer in ascending NID order, reading base nodes from the inputs only when
// the writer asks for them, and the copied messages from the scratch file
// where the builder kept them as it encoded them (from the inputs again for
// a copy not kept). The MergedStore borrows the inputs: they stay open and
// unchanged while it is used.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"
#include "kelvane/pst-merge/merge_error.hpp"
#include "kelvane/pst-merge/merge_input.hpp"
#include "kelvane/pst-merge/name_map_merge.hpp"
#include "kelvane/pst-merge/reconcile.hpp"
#include "kelvane/pst-writer/logical/reencode_message.hpp"
#include "kelvane/pst-writer/ltp/encoded_node.hpp"
#include "kelvane/pst-writer/output_node.hpp"
#include "kelvane/pst-report/source_summary.hpp"

namespace kelvane {

// One copied message's row of a contents table made on demand.
struct ContentsRowPlan {
    uint32_t input = 0;
    NodeId source_nid = 0;
    NodeId output_nid = 0;
};

// A folder's rebuilt contents table, made only when the writer pulls it: the
// base's own rows (when the folder is the base's and its table loads as one,
// else the template's columns and no rows), then one row per copied message,
// its values taken from the message as the builder kept it (or re-encoded
// again as the writer copies it) and from its row in the input's contents table (`sources`: the later inputs'
// folders merged here). Held this way, a store's tables are never all in
// memory at once.
struct DeferredContentsTable {
    NodeId folder_nid = 0;
    bool from_base = false;
    std::vector<std::pair<uint64_t, NodeId>> sources;
    std::vector<ContentsRowPlan> rows;
};

// A node of the output whose content the builder made: a folder's property
// context or table, the name-to-ID map, the message store. A contents table
// with `deferred` set has no `content` yet: it is made when it is pulled.
struct EncodedPlan {
    EncodedNode content;
    NodeId parent = 0;
    std::shared_ptr<const DeferredContentsTable> deferred;
};

// The attached messages of one copied message that take another NID in the
// output, because their own is used elsewhere in it: by the path of source
// subnode NIDs from the message's subnode map down to the attached message
// (its own NID last), the NID it takes.
using AttachedMessageNids = std::map<std::vector<NodeId>, NodeId>;

// Where the builder kept a copied message's row values and encoding made
// when it was prepared: `row_bytes` at `offset` of its scratch file, then
// `node_bytes`. No node bytes: not kept, made again from the input.
struct KeptCopy {
    uint64_t offset = 0;
    uint32_t row_bytes = 0;
    uint32_t node_bytes = 0;
    bool kept() const { return node_bytes != 0; }
};

class KeptCopies;

// A message of a later input, taken as the builder kept it or re-encoded
// when the writer pulls it.
struct CopyMessagePlan {
    NodeId output_nid = 0;
    uint32_t input = 0;
    NodeId source_nid = 0;
    NodeId parent = 0;  // the output folder
    // None when every attached message keeps its NID (nearly always).
    std::shared_ptr<const AttachedMessageNids> attached;
    KeptCopy kept;
};

enum class NodePlanKind : uint8_t {
    Encoded,      // made by the builder
    CopyBase,     // the base's node of the same NID, copied raw
    CopyMessage,  // an input's message, re-encoded
};

struct MergedStore {
    std::vector<NamedIdTable> remaps;       // per input: its named IDs to the output's
    std::vector<MergeNote> notes;           // in the order raised
    std::vector<ReconcileEntry> reconcile;  // copied messages, then the base's
    // The input digests of the first entries of `reconcile` (the copied
    // messages), each taken where the builder read its message, for
    // reconcile_merged_output; none for a message read otherwise (copied
    // again on the calling thread, say), which the reconciliation digests.
    // Grown to every entry, the base's messages' digests are taken where the
    // writer copies them (BaseCopyTakes).
    std::vector<std::optional<MessageDigest>> input_digests;
    // The base's messages of `reconcile`: each NID with its entry, ascending
    // by NID.
    std::vector<std::pair<NodeId, uint32_t>> base_messages;
    // Messages of later inputs outside their IPM subtree, each with a note:
    // not copied, and counted as left out by reconciliation.
    std::vector<LeftOutMessage> left_out;
    std::span<const MergeInput> inputs;     // borrowed; [0] is the base
    ReaderLimits limits;
    // The output's nodes: every NID of the base's node B-tree not in
    // `base_left_out`, each copied raw unless `encoded` holds content for it;
    // the new nodes of `encoded`; and `messages`. Ascending, no NID twice.
    std::map<NodeId, EncodedPlan> encoded;
    std::vector<CopyMessagePlan> messages;  // ascending output NID
    std::vector<NodeId> base_left_out;      // ascending
    // What the deferred contents tables are made with: the contents
    // template's columns and the property IDs a copied message's row takes.
    std::vector<uint32_t> contents_template;
    std::set<uint16_t> contents_ids;
    // The copied messages as the builder prepared them (CopyMessagePlan::kept).
    std::shared_ptr<const KeptCopies> kept;
};

// A later input's messages outside its IPM subtree are left out, each with a
// PST-W307 note. Fails with TooFewInputs (no inputs), UnusableInput (an IPM
// subtree that names no folder of its tree, a message that vanished), or
// Writer (the name maps do not merge, a NID counter is exhausted, a node
// cannot be read, decoded, re-encoded or encoded). Every copied message is
// re-encoded once here, on `workers` threads (by default one a core when
// every input reads concurrently, else none), and kept with its row values
// in a scratch file for the write; the store, the first failure and the
// progress are the same for any count. With `summary_counts` (one an input),
// the source summary's step is taken of every copied message where it has
// just been read, and kept in its input's records once its reads are
// proven (source_summary.hpp). Each copied message's input digest is taken
// there too, for the reconciliation (MergedStore::input_digests), under
// `limits`: the reconciliation that uses them is given the same limits.
[[nodiscard]] MergeResult<MergedStore> build_merged_store(std::span<const MergeInput> inputs, FolderMode folders,
                                                          const std::optional<std::string>& store_name,
                                                          const ReaderLimits& limits, Workers workers = {},
                                                          std::span<MessageAttachmentRecords> summary_counts = {});

// The encoded content of a deferred contents table of `store`. Reading and
// encoding errors as the builder reports them. With a pool, the copied
// messages' rows are read on its workers and the table built from them in
// order: the same table and the same first error as without one (the
// builder proved every copied message's subnode trees, so reading them again
// charges no budget whatever the order).
[[nodiscard]] MergeResult<EncodedNode> encode_deferred_contents_table(const MergedStore& store,
                                                                      const DeferredContentsTable& table,
                                                                      OrderedPool* pool = nullptr);

// Every output node in ascending NID order with what it is made of.
[[nodiscard]] std::vector<std::pair<NodeId, NodePlanKind>> list_node_plan(const MergedStore& store);

// The node source of a merged output; it walks the plan once. The rows of
// deferred contents tables and the copied messages are made on `workers`
// threads (by default one a core when every input reads concurrently, else
// none), the copied messages ahead of the writer while it writes; the nodes
// and the first failure are the same for any count.
// What the raw copy of the base's messages takes of each one from the reads
// that copy it, for the run's proofs: its input digest into `digests`
// (MergedStore::input_digests grown to one an entry of `reconcile`, as
// MergedStore::base_messages says; none taken when it has another size)
// and the source summary's step of every normal message into `counts` (the
// base's records). Either may be null. A digest or count is taken only when
// its reads ask for no subnode tree that the copy had not charged already,
// so that the write's own reads, budgets and failures stay as they are; one
// not taken (or failing) is left to the reconciliation or the summary.
struct BaseCopyTakes {
    std::vector<std::optional<MessageDigest>>* digests = nullptr;
    MessageAttachmentRecords* counts = nullptr;
};

class MergedNodeSource final : public NodeSource<MergeError> {
public:
    explicit MergedNodeSource(const MergedStore& store, Workers workers = {}, BaseCopyTakes takes = {});
    MergedNodeSource(MergedNodeSource&&) noexcept;
    MergedNodeSource& operator=(MergedNodeSource&&) = delete;
    ~MergedNodeSource() override;
    [[nodiscard]] NodeItem<MergeError> next_node() override;

private:
    // The copied messages made on the workers, in order, while the writer
    // writes what came before them.
    class CopyFeed;
    // The next copied message's content (NIDs not set yet): made here, or
    // taken from the feed (started by the first copied message).
    [[nodiscard]] MergeResult<OutputNode> next_copy(const CopyMessagePlan& message);

    // The digest and count of the base message `nid` just copied, as
    // BaseCopyTakes says.
    void take_base_message(NodeId nid);

    const MergedStore& store_;
    unsigned workers_ = 0;
    BaseCopyTakes takes_;
    std::optional<NamedPropertyIndex> base_names_;  // made for the first digest taken
    size_t base_message_next_ = 0;
    std::unique_ptr<OrderedPool> pool_;  // made for the first deferred table, when there are workers
    std::unique_ptr<CopyFeed> copy_feed_;
    size_t base_next_ = 0;
    std::map<NodeId, EncodedPlan>::const_iterator encoded_next_;
    size_t message_next_ = 0;
    size_t left_out_next_ = 0;
};

[[nodiscard]] inline MergedNodeSource merged_node_source(const MergedStore& store, Workers workers = {},
                                                         BaseCopyTakes takes = {}) {
    return MergedNodeSource(store, workers, takes);
}

// The content of an input's message re-encoded for the output: its named IDs
// through `remap`, the NIDs of the subnodes its property contexts carry
// through `choose` (unchanged without it). UnusableInput "message 0x{:X}
// vanished" when the node is gone; reading and re-encoding errors as Writer.
[[nodiscard]] MergeResult<EncodedNode> copy_input_message(const MergeInput& input, const NamedIdTable& remap,
                                                          NodeId source_nid, const ReaderLimits& limits,
                                                          const SubnodeNidChoice& choose = {});

// The choice that gives the attached messages of `attached` their NIDs and
// leaves every other subnode its own.
[[nodiscard]] SubnodeNidChoice attached_message_choice(const AttachedMessageNids& attached);
// The same for a copy plan's attached messages (none: every NID stays).
[[nodiscard]] SubnodeNidChoice attached_message_choice(const std::shared_ptr<const AttachedMessageNids>& attached);

// The output ID of an input's named ID; PST-X008 "message 0x{:X} uses named
// property 0x{:04X}, which its name map does not define" for an ID the table
// lacks.
[[nodiscard]] WriterResult<uint16_t> remap_named_id(const NamedIdTable& table, NodeId message_nid, uint16_t prop_id);

}  // namespace kelvane
