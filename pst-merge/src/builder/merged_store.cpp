// build_merged_store: the folder plan (merge_plan.cpp), then what every
// output node is made of: the copied messages' contents-table rows, the
// folder counts, the rewritten folder property contexts and tables, the
// merged name-to-ID map, the renamed message store, and the node plan.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/le/utf16.hpp"
#include "kelvane/pst-format/le/utf8.hpp"
#include "kelvane/pst-format/messaging/nameid.hpp"
#include "kelvane/pst-format/messaging/node_access.hpp"
#include "kelvane/pst-format/ndb/block.hpp"
#include "kelvane/pst-format/ndb/node_runs.hpp"
#include "kelvane/pst-format/ndb/subnode_replay.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-merge/digest.hpp"
#include "kelvane/pst-merge/merge_builder.hpp"
#include "kelvane/pst-writer/logical/encode_logical_node.hpp"
#include "kelvane/pst-writer/logical/logical_object.hpp"
#include "kelvane/pst-writer/logical/named_id_remap.hpp"
#include "kelvane/pst-writer/logical/property_map.hpp"
#include "kelvane/pst-writer/ltp/property_context_writer.hpp"
#include "kelvane/pst-writer/logical/name_to_id_map_encoder.hpp"
#include "embedded_nids.hpp"
#include "kept_copies.hpp"
#include "merge_plan.hpp"
#include "store_content.hpp"

namespace kelvane {

using namespace merge_plan;

namespace {

constexpr NodeId kLeftOutNodes[] = {0xE01, 0xEE1};
// Copied messages a worker prepares at a claim.
constexpr std::size_t kMessagesPerClaim = 64;
// The blocks of one message a worker holds while it reads them more than
// once (a larger message's further blocks are read again).
constexpr uint64_t kPreparedMessageHeldBytes = 1ull << 20;

// One worker a core when every input may be read from several threads.
unsigned prepare_workers_for(std::span<const MergeInput> inputs) {
    for (const MergeInput& input : inputs)
        if (!input.file.byte_source.concurrent_reads()) return 0;
    return default_pool_workers();
}
constexpr uint32_t kNameMapSubnodeIndex = 0x401;

MergeError writer_error(std::string text) { return MergeError(WriterError::copy(std::move(text))); }

// The column tags of one of the base's template tables.
MergeResult<std::vector<uint32_t>> read_table_template(const MergeInput& base, NodeId nid, const ReaderLimits& limits) {
    auto object = load_logical_object(ReadContext(base.file, limits), nid);
    if (!object) return std::unexpected(MergeError(std::move(object).error()));
    if (!object->node.is_table()) return std::unexpected(writer_error(fmt::format("template 0x{:X} is not a table", nid)));
    return std::move(object->node.table()->columns);
}

// A folder node loaded as a property list with its subnodes.
MergeResult<LogicalObject> load_folder(const ReadContext& ctx, NodeId nid) {
    auto object = load_logical_object(ctx, nid);
    if (!object) return std::unexpected(MergeError(std::move(object).error()));
    if (!object->node.is_properties()) return std::unexpected(writer_error(fmt::format("folder 0x{:X} is not a PC", nid)));
    return std::move(*object);
}

std::vector<uint8_t> utf16_value(std::string_view text) {
    if (auto encoded = encode_utf16le(text)) return std::move(*encoded);
    std::string repaired;
    append_utf8_lossy(repaired, text);
    return encode_utf16le(repaired).value_or(std::vector<uint8_t>{});
}

std::vector<uint8_t> long_value(uint32_t v) {
    std::vector<uint8_t> out;
    append_u32_le(out, v);
    return out;
}

struct FolderCounts {
    uint32_t content = 0;
    uint32_t unread = 0;
};

// The state of one build between the planning and the node plan.
class ContentBuilder {
public:
    ContentBuilder(MergePlan& plan, const MergedNameMap& names, const ReaderLimits& limits, unsigned workers,
                   std::span<MessageAttachmentRecords> summary_counts)
        : plan_(plan), names_(names), limits_(limits), workers_(workers), summary_counts_(summary_counts),
          base_(plan.inputs.front()), parents_(plan.entries.size(), 0) {
        for (size_t e = 0; e < plan_.entries.size(); ++e)
            for (size_t c : plan_.entries[e].children) parents_[c] = e;
        input_names_.reserve(plan_.inputs.size());
        for (const MergeInput& input : plan_.inputs) input_names_.emplace_back(input.names);
    }

    MergeResult<MergedStore> build(const std::optional<std::string>& store_name) {
        KV_TRY(collect_contents_columns());
        KV_TRY(prepare_messages());
        list_base_messages();
        compute_folder_counts();
        select_folders_to_rewrite();
        KV_TRY(load_folder_properties());
        KV_TRY(encode_folders());
        KV_TRY_ASSIGN(templates_.hierarchy, read_table_template(base_, nid::kHierarchyTemplate, limits_));
        KV_TRY_ASSIGN(templates_.associated, read_table_template(base_, nid::kAssociatedContentsTemplate, limits_));
        KV_TRY(plan_base_nodes(store_name));
        KV_TRY(plan_new_folders_and_tables());
        KV_TRY(plan_messages());
        out_.messages.shrink_to_fit();
        out_.reconcile.shrink_to_fit();
        out_.input_digests.shrink_to_fit();
        out_.base_messages.shrink_to_fit();
        out_.contents_template = templates_.contents;
        out_.contents_ids = contents_ids_;
        out_.remaps = names_.remaps;
        out_.notes = std::move(plan_.notes);
        out_.left_out = std::move(plan_.left_out);
        out_.inputs = plan_.inputs;
        out_.limits = limits_;
        out_.kept = std::move(kept_);
        return std::move(out_);
    }

private:
    bool is_base(size_t e) const { return plan_.entries[e].origin.kind == OriginKind::Base; }

    // The property IDs a copied message's contents-table row takes values
    // for: the base's contents template and every base folder that receives
    // messages.
    MergeStatus collect_contents_columns() {
        KV_TRY_ASSIGN(templates_.contents, read_table_template(base_, nid::kContentsTemplate, limits_));
        for (uint32_t tag : templates_.contents) contents_ids_.insert(property_tag_id(tag));
        for (const FolderPlanEntry& e : plan_.entries) {
            if (e.origin.kind != OriginKind::Base || e.placements.empty()) continue;
            auto table = open_node_table_context(ReadContext(base_.file, limits_), nid::contents_table(e.nid));
            if (!table || !table->has_value()) continue;
            for (const TableColumn& c : (*table)->columns()) contents_ids_.insert(property_tag_id(c.tag));
        }
        return {};
    }

    // Every placement's message re-encoded once, as the writer will
    // copy it, and kept with its row values for the write and its folder's
    // contents table (a copy not kept is made again then). Its attached messages keep their
    // NIDs unless the output uses one elsewhere already (a base node, a node
    // the plan made, an attached message of a base message or of a message
    // copied before, or one met before in this message): such an attached
    // message takes a fresh NID from the message counter, which the writer's
    // copy gives it again.
    MergeStatus prepare_messages() {
        uint64_t placements = 0;
        for (const FolderPlanEntry& entry : plan_.entries) placements += entry.placements.size();
        out_.reconcile.reserve(placements);
        out_.input_digests.reserve(placements);
        out_.messages.reserve(placements);
        std::vector<std::pair<size_t, const MessagePlacement*>> order;
        order.reserve(placements);
        for (size_t e = 0; e < plan_.entries.size(); ++e)
            for (const MessagePlacement& p : plan_.entries[e].placements) order.emplace_back(e, &p);
        // The messages are read and re-encoded on the workers, each over its
        // subnode trees read ahead; here, in order, every tree a message
        // asked for is asked of its file again (proofs and budget charges as
        // if it were copied here), and its attached messages are given their
        // NIDs. A message whose file refuses a tree, or one of whose attached
        // messages takes a fresh NID, is copied here again with what the
        // file answered.
        kept_ = std::make_shared<KeptCopies>();
        OrderedPool pool(workers_, kMessagesPerClaim);
        // A claim's messages are read in runs of one input's messages.
        ClaimRuns runs(order.size(), pool.chunk());
        const auto read_run_ahead = [&](size_t i) {
            const size_t input = order[i].second->input;
            const PstFile& file = plan_.inputs[input].file;
            runs.read_before(file, i, [&](size_t k) -> std::optional<FileSpan> {
                const MessagePlacement& q = *order[k].second;
                if (q.input != input) return std::nullopt;
                return node_blocks_span(file, q.source_nid);
            });
        };
        uint64_t prepared = 0;
        std::optional<MergeError> failure;
        pool.run<PreparedCopy>(
            order.size(),
            [&](size_t i) {
                const MessagePlacement& p = *order[i].second;
                read_run_ahead(i);
                return prepare_copy_ahead(plan_.inputs[p.input], names_.remaps[p.input], p.source_nid, limits_,
                                          contents_ids_, *kept_, counts_for(p.input) != nullptr,
                                          input_names_[p.input]);
            },
            [&](size_t i, PreparedCopy& ahead) {
                report_progress(kStagePrepare, ++prepared, 0);
                auto done = finish_prepared_copy(order[i].first, *order[i].second, ahead);
                if (!done) {
                    failure = std::move(done).error();
                    return false;
                }
                return true;
            });
        kept_->finish();
        if (failure) return std::unexpected(std::move(*failure));
        return {};
    }

    // A copied message as a worker leaves it: its copy's outcome (where it
    // was kept) with every attached message at its own NID, the subnode
    // trees it asked for and the subnodes it asked NIDs for, in order.
    struct PreparedCopy {
        bool on_calling_thread = true;
        SubnodePrefetch prefetched;
        std::vector<BlockId> reads;
        std::vector<std::vector<NodeId>> asked;
        MergeResult<KeptCopy> outcome;
        std::optional<MessageAttachmentCount> counted;  // the source summary's step, over the same trees
        // The message's input digest for the reconciliation, over the same
        // trees: none when it failed or read a tree the copy did not.
        std::optional<MessageDigest> digest;
    };

    // The records of the summary's step for input `i`, or none.
    MessageAttachmentRecords* counts_for(size_t i) const {
        return i < summary_counts_.size() ? &summary_counts_[i] : nullptr;
    }

    static PreparedCopy prepare_copy_ahead(const MergeInput& input, const NamedIdTable& remap, NodeId nid,
                                           const ReaderLimits& limits, const std::set<uint16_t>& row_ids,
                                           KeptCopies& kept, bool count, const NamedPropertyIndex& names) {
        PreparedCopy ahead;
        const PstFile& file = input.file;
        const NodeEntry* entry = find_node(file, nid);
        if (!entry) return ahead;
        if (!read_trees_ahead(file, entry->bid_sub, ahead.prefetched)) return ahead;
        // The copy, the count and the digest each read the message's blocks:
        // the first read of each is held for the others.
        const HeldBlocks held(file, nullptr, kPreparedMessageHeldBytes);
        ReadAheadTrees trees(ahead.prefetched);
        {
            const ScopedSubnodeTreeReader scope(trees);
            const SubnodeNidChoice keep = [&ahead](std::span<const NodeId> path) -> WriterResult<NodeId> {
                ahead.asked.emplace_back(path.begin(), path.end());
                return path.back();
            };
            ahead.outcome = checked_copy(input, remap, nid, limits, keep, row_ids, kept);
            // The source summary's step while this thread's read windows
            // hold the message's blocks.
            if (count && ahead.outcome && !trees.missed) {
                ahead.counted = count_message_attachments_beside(ReadContext(file, limits), nid, trees);
            }
        }
        if (trees.missed) return PreparedCopy{};
        ahead.reads = std::move(trees.reads);
        ahead.on_calling_thread = false;
        if (ahead.outcome) ahead.digest = digest_ahead(ReadContext(file, limits), nid, names, ahead);
        return ahead;
    }

    // The message's digest as the reconciliation takes it, from the blocks
    // the copy read (held) and the trees read ahead.
    // It stands only when every tree it read is one the copy read: the
    // calling thread proves and charges those, so the reconciliation's own
    // digest would read the same maps and give the same digest. A digest
    // that fails or throws is left to the reconciliation, which meets the
    // same failure in its turn.
    static std::optional<MessageDigest> digest_ahead(const ReadContext& ctx, NodeId nid,
                                                     const NamedPropertyIndex& names, const PreparedCopy& ahead) {
        try {
            ReadAheadTrees trees(ahead.prefetched);
            WriterResult<MessageDigest> digest;
            {
                const ScopedSubnodeTreeReader scope(trees);
                digest = digest_message(ctx, nid, names);
            }
            if (!digest || trees.missed) return std::nullopt;
            for (const BlockId bid : trees.reads)
                if (std::find(ahead.reads.begin(), ahead.reads.end(), bid) == ahead.reads.end()) return std::nullopt;
            return *digest;
        } catch (...) {
            return std::nullopt;
        }
    }

    // The copy the writer will make, re-encoded once to prove it can be
    // made and its properties read back, and, while `kept` can keep it,
    // kept with the values of its contents-table row (the properties of
    // `row_ids`).
    static MergeResult<KeptCopy> checked_copy(const MergeInput& input, const NamedIdTable& remap, NodeId nid,
                                              const ReaderLimits& limits, const SubnodeNidChoice& choose,
                                              const std::set<uint16_t>& row_ids, KeptCopies& kept) {
        KV_TRY_ASSIGN(const EncodedNode copy, copy_input_message(input, remap, nid, limits, choose));
        auto properties = read_property_map(copy.data, copy.subnodes);
        if (!properties) return std::unexpected(MergeError(std::move(properties).error()));
        if (!kept.keeping()) return KeptCopy{};
        const auto record = encode_kept_copy(copy, RowValues::from(*properties, row_ids));
        return record ? kept.put(*record) : KeptCopy{};
    }

    MergeStatus finish_prepared_copy(size_t e, const MessagePlacement& p, PreparedCopy& ahead) {
        const MergeInput& input = plan_.inputs[p.input];
        AttachedMessageNids attached;
        const SubnodeNidChoice choose = [&](std::span<const NodeId> path) -> WriterResult<NodeId> {
            return choose_attached_message_nid(path, attached);
        };
        const auto copy_here = [&]() {
            return checked_copy(input, names_.remaps[p.input], p.source_nid, limits_, choose, contents_ids_, *kept_);
        };
        MergeResult<KeptCopy> outcome;
        std::optional<MessageAttachmentCount> counted;
        std::optional<MessageDigest> digest;
        if (ahead.on_calling_thread) {
            outcome = copy_here();
            if (outcome && counts_for(p.input)) {
                counted = count_message_attachments(ReadContext(input.file, limits_), p.source_nid);
            }
        } else {
            std::vector<FormatResult<SubnodeMap>> answers;
            answers.reserve(ahead.reads.size());
            bool refused = false;
            for (const BlockId bid : ahead.reads) {
                answers.push_back(read_subnode_tree(input.file, bid, &ahead.prefetched));
                if (!answers.back()) {
                    refused = true;
                    break;
                }
            }
            // The worker's count stands once its trees are proven here.
            if (!refused) counted = ahead.counted;
            if (refused || !keeps_every_attached_nid(ahead.asked)) {
                AnsweredTrees answered(ahead.reads, answers);
                const ScopedSubnodeTreeReader scope(answered);
                outcome = copy_here();
            } else {
                for (const std::vector<NodeId>& path : ahead.asked) {
                    if (is_allocated_type(nid::type_of(path.back()))) kept_attached_nids_.insert(path.back());
                }
                outcome = std::move(ahead.outcome);
                digest = ahead.digest;
            }
        }
        KV_TRY(outcome);
        if (counted) counts_for(p.input)->keep(*counted);
        const auto input_index = static_cast<uint32_t>(p.input);
        out_.reconcile.push_back(ReconcileEntry{input_index, p.source_nid, p.output_nid, plan_.entries[e].nid});
        out_.input_digests.push_back(digest);
        out_.messages.push_back(CopyMessagePlan{
            p.output_nid, input_index, p.source_nid, plan_.entries[e].nid,
            attached.empty() ? nullptr : std::make_shared<const AttachedMessageNids>(std::move(attached)), *outcome});
        return {};
    }

    // Whether choose_attached_message_nid would keep the NID of every
    // subnode asked for, in this order, changing nothing meanwhile.
    bool keeps_every_attached_nid(const std::vector<std::vector<NodeId>>& asked) const {
        std::set<NodeId> kept_here;
        for (const std::vector<NodeId>& path : asked) {
            const NodeId nid = path.back();
            if (!is_allocated_type(nid::type_of(nid))) continue;
            if (plan_.nid_used_beside_copies(nid) || kept_attached_nids_.contains(nid) || !kept_here.insert(nid).second)
                return false;
        }
        return true;
    }

    WriterResult<NodeId> choose_attached_message_nid(std::span<const NodeId> path, AttachedMessageNids& attached) {
        const NodeId nid = path.back();
        const uint32_t type = nid::type_of(nid);
        if (!is_allocated_type(type)) return nid;
        if (!plan_.nid_used_beside_copies(nid) && kept_attached_nids_.insert(nid).second) return nid;
        KV_TRY_ASSIGN(const NodeId fresh, plan_.take_attached_message_nid(type));
        attached.emplace(std::vector<NodeId>(path.begin(), path.end()), fresh);
        return fresh;
    }

    // The base's own messages, each where it is, for reconciliation; their
    // input digests are taken where the writer copies them.
    void list_base_messages() {
        for (const FolderPlanEntry& e : plan_.entries) {
            if (!is_base_entry(e)) continue;
            for (const MessageSummary& m : base_folder(e)->messages) {
                // (An entry past 32 bits has no slot: the reconciliation digests it.)
                if (out_.reconcile.size() < UINT32_MAX)
                    out_.base_messages.emplace_back(m.nid, static_cast<uint32_t>(out_.reconcile.size()));
                out_.reconcile.push_back(ReconcileEntry{0, m.nid, m.nid, e.nid});
            }
        }
        std::sort(out_.base_messages.begin(), out_.base_messages.end());
    }

    bool is_base_entry(const FolderPlanEntry& e) const {
        return e.origin.kind == OriginKind::Base && plan_.base_folders.find(e.nid) != nullptr;
    }
    const MailboxFolder* base_folder(const FolderPlanEntry& e) const { return plan_.base_folders.find(e.nid); }

    // Each folder's content and unread counts: its placements, and for a base
    // folder its own messages.
    void compute_folder_counts() {
        counts_.resize(plan_.entries.size());
        for (size_t e = 0; e < plan_.entries.size(); ++e) {
            const FolderPlanEntry& entry = plan_.entries[e];
            FolderCounts& c = counts_[e];
            for (const MessagePlacement& p : entry.placements) {
                ++c.content;
                if (!p.read) ++c.unread;
            }
            if (!is_base_entry(entry)) continue;
            for (const MessageSummary& m : base_folder(entry)->messages) {
                ++c.content;
                if (!m.read) ++c.unread;
            }
        }
    }

    // The folders whose property context and tables are rebuilt, and
    // the base folders that keep both but one of whose children is rebuilt:
    // their hierarchy table is rebuilt, so that its rows show the counts the
    // children's property contexts now hold.
    void select_folders_to_rewrite() {
        rewrite_.assign(plan_.entries.size(), false);
        hierarchy_only_.assign(plan_.entries.size(), false);
        for (size_t e = 0; e < plan_.entries.size(); ++e) {
            const FolderPlanEntry& entry = plan_.entries[e];
            bool rewrite = !entry.placements.empty() || !is_base(e);
            for (size_t c : entry.children) rewrite = rewrite || !is_base(c);
            rewrite_[e] = rewrite;
        }
        for (size_t e = 0; e < plan_.entries.size(); ++e) {
            if (rewrite_[e]) continue;
            const auto& children = plan_.entries[e].children;
            hierarchy_only_[e] = std::any_of(children.begin(), children.end(), [&](size_t c) { return rewrite_[c]; });
        }
    }

    // The property list of every rebuilt folder: the base's own, a later
    // input's (named, its hidden counts cleared, its named properties
    // renumbered, its folder settings noted as not merged) or a new
    // container's; each with its new counts and subfolder flag.
    MergeStatus load_folder_properties() {
        folders_.resize(plan_.entries.size());
        for (size_t e = 0; e < plan_.entries.size(); ++e) {
            if (!rewrite_[e]) continue;
            const FolderPlanEntry& entry = plan_.entries[e];
            LogicalObject& folder = folders_[e].emplace();
            switch (entry.origin.kind) {
                case OriginKind::Base: {
                    KV_TRY_ASSIGN(folder, load_folder(ReadContext(base_.file, limits_), entry.nid));
                    break;
                }
                case OriginKind::Input: {
                    const MergeInput& input = plan_.inputs[entry.origin.input];
                    KV_TRY_ASSIGN(folder, load_folder(ReadContext(input.file, limits_), entry.origin.input_folder));
                    note_folder_settings(entry);
                    auto& list = *folder.node.properties();
                    for (LogicalProperty& p : list) {
                        if (p.prop_id == kPidTagPstHiddenCount || p.prop_id == kPidTagPstHiddenUnread) {
                            p.prop_type = kPtLong;
                            p.value = long_value(0);
                        }
                    }
                    set_folder_property(list, kPidTagDisplayName, kPtUnicode, utf16_value(entry.name));
                    KV_TRY(remap_folder_named_ids(list, names_.remaps[entry.origin.input], entry.origin.input_folder));
                    break;
                }
                case OriginKind::InputContainer: {
                    auto& list = folder.node.content.emplace<LogicalNode::Properties>();
                    list.push_back(LogicalProperty{utf16_value(entry.name), kPidTagDisplayName, kPtUnicode});
                    list.push_back(LogicalProperty{utf16_value("IPF.Note"), kPidTagContainerClass, kPtUnicode});
                    break;
                }
            }
            auto& list = *folder.node.properties();
            set_folder_property(list, kPidTagContentCount, kPtLong, long_value(counts_[e].content));
            set_folder_property(list, kPidTagContentUnreadCount, kPtLong, long_value(counts_[e].unread));
            set_folder_property(list, kPidTagSubfolders, kPtBoolean,
                                std::vector<uint8_t>{static_cast<uint8_t>(entry.children.empty() ? 0 : 1)});
        }
        return {};
    }

    void note_folder_settings(const FolderPlanEntry& entry) {
        const MergeInput& input = plan_.inputs[entry.origin.input];
        auto settings =
            load_table(ReadContext(input.file, limits_), nid::associated_contents_table(entry.origin.input_folder));
        if (!settings || settings->rows.empty()) return;
        plan_.notes.push_back(MergeNote{entry.origin.input, kNoteSettingsNotMerged,
                                        fmt::format("folder \"{}\": {} folder settings item(s) (views, rules) not merged",
                                                    entry.name, settings->rows.size())});
    }

    // A folder copied from a later input names its named properties by that
    // input's numbering; the output's map numbers them as the input's table
    // says, as for its messages.
    static MergeStatus remap_folder_named_ids(LogicalNode::Properties& list, const NamedIdTable& table,
                                              NodeId folder) {
        bool changed = false;
        for (LogicalProperty& p : list) {
            if (!is_named_property_id(p.prop_id)) continue;
            const auto found = table.find(p.prop_id);
            if (found == table.end()) {
                return std::unexpected(writer_error(fmt::format(
                    "folder 0x{:X} uses named property 0x{:04X}, which its name map does not define", folder, p.prop_id)));
            }
            changed = changed || found->second != p.prop_id;
            p.prop_id = found->second;
        }
        if (changed) {
            std::stable_sort(list.begin(), list.end(),
                             [](const LogicalProperty& a, const LogicalProperty& b) { return a.prop_id < b.prop_id; });
        }
        return {};
    }

    // The rebuilt folders encoded, and each one's properties as its parent's
    // hierarchy-table row reads them.
    MergeStatus encode_folders() {
        encoded_folders_.resize(plan_.entries.size());
        folder_rows_.resize(plan_.entries.size());
        for (size_t e = 0; e < plan_.entries.size(); ++e) {
            if (!folders_[e]) continue;
            auto encoded = encode_logical_node(std::move(*folders_[e]));
            folders_[e].reset();
            if (!encoded) return std::unexpected(MergeError(std::move(encoded).error()));
            auto properties = read_property_map(encoded->data, encoded->subnodes);
            if (!properties) return std::unexpected(MergeError(std::move(properties).error()));
            folder_rows_[e] = std::move(*properties);
            encoded_folders_[e] = std::move(*encoded);
        }
        return {};
    }

    MergeStatus add_encoded(NodeId nid, EncodedNode content, NodeId parent) {
        if (!out_.encoded.emplace(nid, EncodedPlan{std::move(content), parent, nullptr}).second) {
            return std::unexpected(planned_twice(nid));
        }
        return {};
    }

    static MergeError planned_twice(NodeId nid) {
        return MergeError(WriterError::invalid_input(fmt::format("output NID 0x{:X} planned twice", nid)));
    }

    NodeId base_parent(NodeId nid) const {
        const NodeEntry* node = find_node(base_.file, nid);
        return node ? node->nid_parent : 0;
    }

    // The base's nodes: those left out of the output (kLeftOutNodes and the
    // tables of rebuilt folders), the message store renamed, the name-to-ID
    // map when the merged one differs, and the base's rebuilt folders.
    MergeStatus plan_base_nodes(const std::optional<std::string>& store_name) {
        std::set<NodeId> left_out;
        for (NodeId nid : kLeftOutNodes)
            if (find_node(base_.file, nid)) left_out.insert(nid);
        for (size_t e = 0; e < plan_.entries.size(); ++e) {
            if (!is_base(e)) continue;
            const NodeId folder = plan_.entries[e].nid;
            if (rewrite_[e] || hierarchy_only_[e]) left_out.insert(nid::hierarchy_table(folder));
            if (rewrite_[e]) left_out.insert(nid::contents_table(folder));
        }
        for (auto it = left_out.begin(); it != left_out.end();) {
            it = find_node(base_.file, *it) ? std::next(it) : left_out.erase(it);
        }
        out_.base_left_out.assign(left_out.begin(), left_out.end());

        if (store_name && find_node(base_.file, nid::kMessageStore)) {
            auto object = load_logical_object(ReadContext(base_.file, limits_), nid::kMessageStore);
            if (!object) return std::unexpected(MergeError(std::move(object).error()));
            if (!object->node.is_properties()) return std::unexpected(writer_error("message store is not a PC"));
            set_folder_property(*object->node.properties(), kPidTagDisplayName, kPtUnicode, utf16_value(*store_name));
            auto encoded = encode_logical_node(std::move(*object));
            if (!encoded) return std::unexpected(MergeError(std::move(encoded).error()));
            KV_TRY(add_encoded(nid::kMessageStore, std::move(*encoded), base_parent(nid::kMessageStore)));
        }
        if (!name_maps_equal(names_.name_map, base_.names) && find_node(base_.file, nid::kNameToIdMap)) {
            const std::vector<LogicalProperty> properties = encode_name_to_id_map(names_.name_map);
            uint32_t counter = kNameMapSubnodeIndex;
            auto encoded = build_property_context(properties, counter);
            if (!encoded) return std::unexpected(MergeError(std::move(encoded).error()));
            KV_TRY(add_encoded(nid::kNameToIdMap, std::move(*encoded), base_parent(nid::kNameToIdMap)));
        }
        for (size_t e = 0; e < plan_.entries.size(); ++e) {
            if (!is_base(e) || !encoded_folders_[e]) continue;
            const NodeId nid = plan_.entries[e].nid;
            if (!find_node(base_.file, nid)) continue;
            KV_TRY(add_encoded(nid, std::move(*encoded_folders_[e]), base_parent(nid)));
            encoded_folders_[e].reset();
        }
        return {};
    }

    // The new folders, and the tables of every rebuilt folder and of every
    // folder whose hierarchy table is rebuilt.
    MergeStatus plan_new_folders_and_tables() {
        for (size_t e = 0; e < plan_.entries.size(); ++e) {
            if (!rewrite_[e] && !hierarchy_only_[e]) continue;
            const FolderPlanEntry& entry = plan_.entries[e];
            if (rewrite_[e] && !is_base(e)) {
                KV_TRY(add_encoded(entry.nid, std::move(*encoded_folders_[e]), plan_.entries[parents_[e]].nid));
                encoded_folders_[e].reset();
            }
            KV_TRY(fill_folder_tables(e));
        }
        return {};
    }

    // The starting columns and rows of one of a folder's tables: a base
    // folder's own table when it loads as one, else the template's columns.
    LogicalTable starting_table(size_t e, NodeId table_nid, const std::vector<uint32_t>& template_columns) const {
        if (is_base(e)) {
            if (auto table = load_table(ReadContext(base_.file, limits_), table_nid)) return std::move(*table);
        }
        return LogicalTable{template_columns, {}};
    }

    MergeStatus add_table(NodeId nid, LogicalTable table) {
        LogicalObject object;
        object.node.content = std::move(table);
        auto encoded = encode_logical_node(std::move(object));
        if (!encoded) return std::unexpected(MergeError(std::move(encoded).error()));
        return add_encoded(nid, std::move(*encoded), 0);
    }

    MergeStatus fill_folder_tables(size_t e) {
        const FolderPlanEntry& entry = plan_.entries[e];
        // Hierarchy table: a rebuilt child's row takes its counts and flag
        // into an existing row, or is added.
        LogicalTable hierarchy = starting_table(e, nid::hierarchy_table(entry.nid), templates_.hierarchy);
        std::unordered_map<NodeId, size_t> existing_rows;  // row ID -> its first row
        for (size_t r = 0; r < hierarchy.rows.size(); ++r) existing_rows.emplace(hierarchy.rows[r].row_id, r);
        for (size_t c : entry.children) {
            if (!folder_rows_[c]) continue;
            const PropertyMap& row_properties = *folder_rows_[c];
            LogicalRow row = build_table_row(hierarchy.columns, plan_.entries[c].nid,
                                             PropertyMapLookup(row_properties), std::nullopt);
            if (auto existing = existing_rows.find(plan_.entries[c].nid); existing != existing_rows.end()) {
                LogicalRow& stored = hierarchy.rows[existing->second];
                stored = take_count_cells(hierarchy.columns, stored, row);
            } else {
                hierarchy.rows.push_back(std::move(row));
            }
        }
        KV_TRY(add_table(nid::hierarchy_table(entry.nid), std::move(hierarchy)));
        if (!rewrite_[e]) return {};

        // Contents table: the existing rows, then one row per placement,
        // made when the writer pulls it.
        auto contents = std::make_shared<DeferredContentsTable>();
        contents->folder_nid = entry.nid;
        contents->from_base = is_base(e);
        contents->sources = entry.sources;
        contents->rows.reserve(entry.placements.size());
        for (const MessagePlacement& p : entry.placements)
            contents->rows.push_back(ContentsRowPlan{static_cast<uint32_t>(p.input), p.source_nid, p.output_nid});
        if (!out_.encoded.emplace(nid::contents_table(entry.nid), EncodedPlan{{}, 0, std::move(contents)}).second)
            return std::unexpected(planned_twice(nid::contents_table(entry.nid)));

        if (!is_base(e)) {
            KV_TRY(add_table(nid::associated_contents_table(entry.nid), LogicalTable{templates_.associated, {}}));
        }
        return {};
    }

    // The copied messages in NID order, each NID planned once and none a
    // base node's.
    MergeStatus plan_messages() {
        std::sort(out_.messages.begin(), out_.messages.end(),
                  [](const CopyMessagePlan& a, const CopyMessagePlan& b) { return a.output_nid < b.output_nid; });
        for (size_t k = 0; k < out_.messages.size(); ++k) {
            const NodeId nid = out_.messages[k].output_nid;
            if ((k > 0 && out_.messages[k - 1].output_nid == nid) || out_.encoded.contains(nid) ||
                find_node(base_.file, nid)) {
                return std::unexpected(planned_twice(nid));
            }
        }
        return {};
    }

    MergePlan& plan_;
    const MergedNameMap& names_;
    const ReaderLimits& limits_;
    const unsigned workers_;
    const std::span<MessageAttachmentRecords> summary_counts_;
    const MergeInput& base_;
    std::vector<size_t> parents_;
    std::vector<NamedPropertyIndex> input_names_;  // per input, for the input digests
    struct Templates {
        std::vector<uint32_t> hierarchy, contents, associated;
    } templates_;
    std::set<uint16_t> contents_ids_;
    std::set<NodeId> kept_attached_nids_;  // attached messages of copied messages that keep their NIDs
    std::shared_ptr<KeptCopies> kept_;
    std::vector<FolderCounts> counts_;
    std::vector<bool> rewrite_;
    std::vector<bool> hierarchy_only_;
    std::vector<std::optional<LogicalObject>> folders_;
    std::vector<std::optional<EncodedNode>> encoded_folders_;
    std::vector<std::optional<PropertyMap>> folder_rows_;
    MergedStore out_;
};

}  // namespace

MergeResult<MergedStore> build_merged_store(std::span<const MergeInput> inputs, FolderMode folders,
                                            const std::optional<std::string>& store_name, const ReaderLimits& limits,
                                            Workers workers, std::span<MessageAttachmentRecords> summary_counts) {
    if (inputs.empty()) return std::unexpected(MergeError::too_few_inputs());
    std::vector<NameToIdMap> maps;
    maps.reserve(inputs.size());
    for (const MergeInput& input : inputs) maps.push_back(input.names);
    auto names = merge_name_maps(maps);
    if (!names) return std::unexpected(MergeError(std::move(names).error()));
    maps.clear();

    MergePlan plan(inputs);
    const MergeInput& base = inputs.front();
    const auto ipm_entry = plan.find_entry_by_nid(base.store.ipm_subtree_nid);
    if (!ipm_entry) {
        return std::unexpected(MergeError::unusable_input(base.label, "IPM subtree not in the folder tree"));
    }
    KV_TRY(plan.reserve_embedded_nids());
    for (uint64_t i = 1; i < inputs.size(); ++i) {
        const MergeInput& input = inputs[i];
        const MailboxFolder* ipm = find_ipm_subtree_folder(input);
        if (!ipm) return std::unexpected(MergeError::unusable_input(input.label, "IPM subtree not in the folder tree"));
        for (const OutsideMessage& outside : list_messages_outside_ipm_subtree(input.mailbox)) {
            plan.notes.push_back(MergeNote{
                i, kNoteOutsideIpmSubtree,
                outside_message_note(outside, read_summary_subject(input, outside.message->nid, limits))});
            plan.left_out.push_back(LeftOutMessage{i, outside.message->nid});
        }
        size_t target = *ipm_entry;
        if (folders == FolderMode::separate) {
            std::string name = plan.make_unique_sibling_name(*ipm_entry, input.mailbox.store_name);
            KV_TRY_ASSIGN(target, plan.allocate_folder_nid(*ipm_entry, std::move(name),
                                                           FolderOrigin{OriginKind::InputContainer, 0, 0}));
        }
        KV_TRY(plan.merge_folder_tree(i, *ipm, target, folders));
    }
    return ContentBuilder(plan, *names, limits, workers.value_or(prepare_workers_for(inputs)), summary_counts)
        .build(store_name);
}

}  // namespace kelvane
