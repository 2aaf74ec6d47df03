// The scan's steps in order: open problems, message store, name-to-ID map,
// blocks, other nodes, folders, messages, contents-table rows.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/catalog/property_types.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/le/utf16.hpp"
#include "kelvane/pst-format/ltp/subnode_data.hpp"
#include "kelvane/pst-format/messaging/name_to_id_map_reader.hpp"
#include "kelvane/pst-format/messaging/property_getters.hpp"
#include "kelvane/pst-format/ndb/block.hpp"
#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/node_runs.hpp"
#include "kelvane/pst-format/ndb/subnode_budget.hpp"
#include "kelvane/pst-format/ndb/subnode_replay.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-repair/scan/damage_scan.hpp"
#include "kelvane/pst-repair/scan/block_check.hpp"
#include "kelvane/pst-writer/logical/logical_object.hpp"
#include "kelvane/pst-writer/logical/reencode_message.hpp"

namespace kelvane {
namespace {

constexpr uint32_t kSubjectTag = 0x0037001F;
constexpr PropertyTag kContentCountTag = make_property_tag(kPidTagContentCount, kPtLong);
constexpr uint32_t kMaxFolderParentSteps = 64;

uint32_t node_type(NodeId nid) { return nid & 0x1F; }

std::optional<NodeId> entry_id_nid(const NodePropertyContext& store, uint16_t prop_id) {
    auto value = get_property_value(store, prop_id, kPtBinary);
    if (!value || !*value || (*value)->size() != 24) return std::nullopt;
    return read_u32_le(std::span<const uint8_t>(**value), 20);
}

bool password_set(const PstFile& file, const NodePropertyContext& store) {
    if (file.header.is_ost) return false;
    auto password = get_property_value(store, kPidTagPstPassword, kPtLong);
    if (!password || !*password) return false;
    return std::any_of((*password)->begin(), (*password)->end(), [](uint8_t b) { return b != 0; });
}

void scan_message_store(const PstFile& file, DamageScan& scan) {
    auto store = open_node_property_context(file, nid::kMessageStore, "message store");
    if (!store) {
        scan.structural.push_back(problem_of(store.error()));
        return;
    }
    if (password_set(file, *store)) {
        scan.refusal = problem_of(FormatError::password_protected());
        return;
    }
    scan.store_name = read_unicode_property(*store, kPidTagDisplayName);
    scan.ipm_subtree = entry_id_nid(*store, kPidTagIpmSubTreeEntryId);
    scan.wastebasket = entry_id_nid(*store, kPidTagIpmWastebasketEntryId);
}

void scan_name_map(const PstFile& file, DamageScan& scan) {
    auto read = read_name_to_id_map(file, true);
    if (!read) {
        scan.structural.push_back(problem_of(read.error()));
        scan.name_map = NameToIdMap{{}, {}, kDefaultNameIdBucketCount};
        return;
    }
    collect_structural_problems(read->problems, scan.structural);
    scan.name_map = std::move(read->map);
}

// Every block is checked as reading it checks it (its data is not used, so
// it is not decoded); with workers, several blocks at a time, their problems
// taken in block map order. The blocks checked before the scan keep the
// outcome they had there.
void scan_blocks(const PstFile& file, unsigned workers, const CheckedBlocks* beside, DamageScan& scan) {
    OrderedPool pool(workers, 256);  // no workers: every block on this thread
    pool.run<std::optional<FormatError>>(
        file.block_map.size(),
        [&](std::size_t i) -> std::optional<FormatError> {
            if (beside && beside->checked(i)) {
                if (const FormatError* error = beside->error(i)) return *error;
                return std::nullopt;
            }
            thread_local std::vector<uint8_t> buffer;
            auto checked = check_block(file, file.block_map[i].bid, buffer);
            if (!checked) return std::move(checked).error();
            return std::nullopt;
        },
        [&](std::size_t, std::optional<FormatError>& error) {
            if (error) scan.structural.push_back(problem_of(*error));
            return true;
        });
}

// The rows of a folder's contents or hierarchy table that name no node of
// the file, found while the table's trees are proven (scan_other_nodes).
struct AbsentRows {
    std::map<NodeId, std::vector<MissingMessage>> messages;  // by folder
    std::map<NodeId, std::vector<MissingFolder>> folders;    // by parent folder
};

void missing_messages_of(const ReadContext& ctx, NodeId folder, std::vector<MissingMessage>& out);
void missing_folders_of(const ReadContext& ctx, NodeId folder, std::vector<MissingFolder>& out);

// The folder whose contents or hierarchy table the node is, when that
// folder is a node of the file (the folders the last steps check the rows
// of), else 0.
NodeId table_folder(const PstFile& file, const NodeEntry& node) {
    const uint32_t type = node_type(node.nid);
    if (type != nid::kTypeContentsTable && type != nid::kTypeHierarchyTable) return 0;
    const NodeId folder = (node.nid & ~NodeId{0x1F}) | nid::kTypeNormalFolder;
    return file.node_map.find(folder) ? folder : 0;
}

// The trees of a folder's table are proven with its blocks held, and its
// rows are checked against the node map from those blocks right away
// instead of reading the table again in the last steps. Only a table whose
// trees all read is checked here: every subnode tree the check asks for is
// then one the proof has charged already, so the check leaves the file's
// subnode counts as they are and finds what it would find later; any other
// table is left to the last steps.
void scan_other_nodes(const ReadContext& ctx, DamageScan& scan, AbsentRows& absent) {
    const PstFile& file = ctx.file;
    for (const NodeEntry& node : file.node_map) {
        const uint32_t type = node_type(node.nid);
        if (type == nid::kTypeNormalFolder || type == nid::kTypeNormalMessage) continue;
        const NodeId folder = table_folder(file, node);
        std::optional<HeldBlocks> held;
        if (folder) held.emplace(file);
        auto proven = read_node_trees(file, node.bid_data, node.bid_sub);
        if (!proven) {
            scan.structural.push_back(
                Problem{proven.error().code(), fmt::format("node 0x{:X}: {}", node.nid, proven.error().to_string())});
        } else if (folder && type == nid::kTypeContentsTable) {
            missing_messages_of(ctx, folder, absent.messages[folder]);
        } else if (folder) {
            missing_folders_of(ctx, folder, absent.folders[folder]);
        }
    }
}

Problem problem_of_writer(const WriterError& error) { return Problem{error.code(), error.to_string()}; }

// A folder is copied as a whole node: every value and subnode read, every
// named property taken into the new store's name map. One that cannot be is
// unreadable even when its property context opens.
ItemStatus folder_copy_status(const ReadContext& ctx, NodeId nid, const NamedIdRemap& remap,
                              const SubnodeBudget& budget) {
    auto object = load_logical_object(ctx, nid, budget);
    if (!object) return Unrecoverable{problem_of_writer(object.error())};
    if (const auto* properties = object->node.properties()) {
        for (const LogicalProperty& p : *properties) {
            if (!is_named_property_id(p.prop_id)) continue;
            if (auto mapped = remap(p.prop_id); !mapped) return Unrecoverable{problem_of_writer(mapped.error())};
        }
    }
    return Recoverable{};
}

// Each folder is read under subnode counts of its own (SubnodeCounts), held
// to the file's limits, as each message is (scan_messages): a node that uses
// them up is unrecoverable by itself and leaves the nodes after it untouched,
// and the file's own counts are not charged. Trees charged meanwhile stay
// charged (the file remembers them), so reading them again later costs
// nothing.
void scan_folders(const ReadContext& ctx, DamageScan& scan) {
    const NamedIdRemap remap = require_named_property(defined_named_ids(scan.name_map));
    for (const NodeEntry& node : ctx.file.node_map) {
        if (node_type(node.nid) != nid::kTypeNormalFolder) continue;
        SubnodeCounts counts;
        const SubnodeBudget budget(counts);
        ScannedFolder folder;
        folder.nid = node.nid;
        folder.parent = node.nid_parent;
        auto context = open_node_property_context(ctx.file, node.nid, "folder", budget);
        if (context) {
            folder.name = read_unicode_property(*context, kPidTagDisplayName);
            folder.container_class = read_unicode_property(*context, kPidTagContainerClass);
            folder.status = folder_copy_status(ctx, node.nid, remap, budget);
        } else {
            folder.status = Unrecoverable{problem_of(context.error())};
        }
        scan.folders.push_back(std::move(folder));
    }
}

// A folder cut off the folder tree is damage even when each of its nodes
// reads: its messages are out of reach of every reader that walks the tree.
// Reported once per cut: at the folder whose parent names no folder node,
// and for parents that run in a cycle, at the cycle's lowest NID.
void scan_folder_tree(DamageScan& scan) {
    std::map<NodeId, NodeId> parent_of;
    for (const ScannedFolder& f : scan.folders) parent_of.emplace(f.nid, f.parent);
    for (const ScannedFolder& f : scan.folders) {
        if (f.nid == nid::kRootFolder) continue;
        if (!parent_of.contains(f.parent)) {
            const FormatError error = FormatError::in_node(f.nid, FormatError::node_not_found(f.parent, "parent folder"));
            scan.structural.push_back(problem_of(error));
            continue;
        }
        // Up the chain, at most as far as the placement walks: back at f
        // means f lies on a cycle.
        NodeId lowest = f.nid;
        NodeId h = f.parent;
        for (uint32_t steps = 0; steps < kMaxFolderParentSteps; ++steps) {
            if (h == f.nid) {
                if (lowest == f.nid) scan.structural.push_back(problem_of(FormatError::folder_repeated(f.nid)));
                break;
            }
            const auto next = parent_of.find(h);
            if (h == nid::kRootFolder || next == parent_of.end() || next->second == h) break;
            lowest = std::min(lowest, h);
            h = next->second;
        }
    }
}

// Loads the message whole and asks the writer whether it re-encodes as the
// recovery will copy it.
ItemStatus message_recoverability(const ReadContext& ctx, const NodeEntry& node, const NamedIdRemap& remap,
                                  const SubnodeBudget& budget) {
    std::vector<std::vector<uint8_t>> blocks;
    if (node.bid_data != 0) {
        auto read = read_data_tree_blocks(ctx.file, node.bid_data);
        if (!read) return Unrecoverable{problem_of_writer(WriterError(std::move(read).error()))};
        blocks = std::move(*read);
    }
    SubnodeMap subnodes;
    if (node.bid_sub != 0) {
        auto read = read_subnode_tree(ctx.file, node.bid_sub, budget);
        if (!read) return Unrecoverable{problem_of_writer(WriterError(std::move(read).error()))};
        subnodes = std::move(*read);
    }
    auto reencodes = check_message_reencodes(ctx, std::move(blocks), subnodes, remap, budget);
    if (!reencodes) return Unrecoverable{problem_of_writer(reencodes.error())};
    return Recoverable{};
}

// What the scan records of one message, before the file-wide budget has its
// say: its subject and read flag, and whether it loads and re-encodes, its
// subnode trees read under `budget`.
ScannedMessage scan_message(const ReadContext& ctx, const NodeEntry& node, const NamedIdRemap& remap,
                            const SubnodeBudget& budget) {
    ScannedMessage message;
    message.nid = node.nid;
    message.parent = node.nid_parent;
    auto context = open_node_property_context(ctx.file, node.nid, "message", budget);
    if (context) {
        message.subject = read_unicode_property(*context, kPidTagSubject);
        auto flags = get_property_value(*context, kPidTagMessageFlags, kPtLong);
        if (flags && *flags && (*flags)->size() == 4)
            message.read = (read_u32_le(std::span<const uint8_t>(**flags), 0) & 0x1) != 0;
        message.status = message_recoverability(ctx, node, remap, budget);
    } else {
        // A message node that is no property context cannot be copied as a
        // message, whatever its bytes are.
        message.status = Unrecoverable{problem_of(context.error())};
    }
    return message;
}

// One message as a worker leaves it (subnode_replay.hpp): its record made
// over the subnode trees read ahead, and the trees it asked for, in order;
// or nothing when the calling thread must scan it itself.
// The summary's count of one message made on its worker, in the same way
// over the summary's own file.
struct CountedAhead {
    bool made = false;
    SubnodePrefetch prefetched;
    std::vector<BlockId> reads;
    SourceSummary count;  // the step's counts and error alone
};

struct ScannedAhead {
    bool on_calling_thread = false;
    SubnodePrefetch prefetched;
    std::vector<BlockId> reads;
    ScannedMessage message;
    CountedAhead counted;
    std::optional<TakenOutputDigest> digest;  // kept where `message` stands
    // The message's top subnode tree and the trees below it as read ahead,
    // for LoadedSubnodeTrees::take (the replay takes the maps out of
    // `prefetched`): `top` unset when the top tree's map was not read ahead.
    std::optional<SubnodeMap> top;
    SubnodePrefetch below;
};

// Whether LoadedSubnodeTrees::take keeps anything of a message whose top
// tree is `tree`: an entry of an allocated type or with a tree of its own.
bool tree_is_kept(const SubnodeMap& tree) {
    return std::any_of(tree.begin(), tree.end(), [](const SubnodeEntry& e) {
        return e.bid_sub != 0 || is_allocated_type(nid::type_of(e.nid));
    });
}

// On the worker, before the calling thread's replay takes the maps: what
// the hand-over of the message's trees needs (the maps below the top tree
// only where the hand-over keeps the top).
void keep_trees_ahead(BlockId bid_sub, ScannedAhead& p) {
    const auto top = p.prefetched.find(bid_sub);
    if (top == p.prefetched.end() || !top->second) return;
    p.top = *top->second;
    if (!tree_is_kept(*p.top)) return;
    for (const auto& [bid, map] : p.prefetched)
        if (bid != bid_sub && map) p.below.emplace(bid, map);
}

// The message's trees handed over on the calling thread, from the maps the
// worker kept, else read ahead here from the blocks this thread holds.
void hand_over_trees(const PstFile& file, const NodeEntry& node, ScannedAhead* ahead, LoadedSubnodeTrees& trees) {
    if (node.bid_sub == 0) return;
    if (ahead && ahead->top) {
        trees.take(node.nid, node.bid_sub, &*ahead->top, &ahead->below);
        return;
    }
    SubnodePrefetch here;
    const auto top = read_trees_ahead(file, node.bid_sub, here) ? here.find(node.bid_sub) : here.end();
    trees.take(node.nid, node.bid_sub, top != here.end() && top->second ? &*top->second : nullptr, &here);
}

// The message's digest and attachment count on the worker that has just
// scanned it, over the trees read ahead for it: none when it fails, throws
// or reads a tree the scan did not read (the calling thread proves and
// charges only those when it replays the scan's reads).
std::optional<TakenOutputDigest> digest_beside_scan(const ReadContext& ctx, NodeId nid, const NamedPropertyIndex& names,
                                                    const SubnodePrefetch& prefetched,
                                                    std::span<const BlockId> scanned) {
    try {
        ReadAheadTrees trees(prefetched);
        TakenOutputDigest taken;
        taken.nid = nid;
        {
            const ScopedSubnodeTreeReader scope(trees);
            auto digest = digest_message(ctx, nid, names);
            if (!digest) return std::nullopt;
            taken.digest = *digest;
            taken.attachments = count_message_attachments_beside(ctx, nid, trees);
        }
        if (trees.missed) return std::nullopt;
        for (const BlockId bid : trees.reads)
            if (std::find(scanned.begin(), scanned.end(), bid) == scanned.end()) return std::nullopt;
        return taken;
    } catch (...) {
        return std::nullopt;
    }
}

// Right after the scan of the message on this thread, whose reads the
// summary's file shares (PstSource::sharing_windows): the attachments are
// counted from the bytes they brought in.
void count_attachments_ahead(const PstFile& summary_file, NodeId nid, CountedAhead& c) {
    const NodeEntry* entry = find_node(summary_file, nid);
    if (!entry || !read_trees_ahead(summary_file, entry->bid_sub, c.prefetched)) return;
    ReadAheadTrees trees(c.prefetched);
    {
        const ScopedSubnodeTreeReader scope(trees);
        summarize_message_attachments(summary_file, *entry, c.count);
    }
    if (trees.missed) return;
    c.reads = std::move(trees.reads);
    c.made = true;
}

// The blocks one message's scan and its count hold while they read it
// twice or more (its data tree, its subnodes' trees and data), per thread.
constexpr uint64_t kMessageHeldBytes = 1ull << 20;

ScannedAhead scan_message_ahead(const ReadContext& ctx, const NodeEntry& node, const NamedIdRemap& remap,
                                const PstFile* summary_file, const NamedPropertyIndex* digest_names,
                                bool keep_trees) {
    const HeldBlocks held(ctx.file, summary_file, kMessageHeldBytes);
    ScannedAhead p;
    if (!read_trees_ahead(ctx.file, node.bid_sub, p.prefetched)) {
        p.on_calling_thread = true;
        return p;
    }
    ReadAheadTrees trees(p.prefetched);
    {
        // The trees read ahead answer every read and charge nothing: the
        // calling thread charges the message's own counts when it replays them.
        SubnodeCounts uncharged;
        const ScopedSubnodeTreeReader scope(trees);
        p.message = scan_message(ctx, node, remap, SubnodeBudget(uncharged));
    }
    if (trees.missed) {
        p.on_calling_thread = true;
        p.message = ScannedMessage{};
    }
    p.reads = std::move(trees.reads);
    if (summary_file) count_attachments_ahead(*summary_file, node.nid, p.counted);
    if (digest_names && !p.on_calling_thread && is_recoverable(p.message.status))
        p.digest = digest_beside_scan(ctx, node.nid, *digest_names, p.prefetched, p.reads);
    if (keep_trees && !p.on_calling_thread && is_recoverable(p.message.status)) keep_trees_ahead(node.bid_sub, p);
    return p;
}

// The most a run's read ahead takes: as much as one node's read ahead, so
// that each worker's read windows (each as large as its largest fill, kept
// while the worker lives) stay as small as the node reads make them.
constexpr uint64_t kMessageRunBytes = kNodeReadAheadBytes;

// The run of the scan's messages from `at` whose own blocks follow one
// another in the file (node_run), at most kMessageRunBytes in all.
NodeRun message_run(const PstFile& file, std::span<const NodeEntry* const> nodes, std::size_t at) {
    return node_run(
        at, nodes.size(), [&](std::size_t i) { return node_blocks_span(file, *nodes[i]); }, kMessageRunBytes);
}

// The summary takes the message (and, before it, any message of its own
// file that the scan does not reach), in node order on the calling thread:
// the worker's count stands when the summary's file answers its subnode
// reads as it answered them there, else the count is made here.
void summarize_message(SourceSummarySteps& summary, NodeId nid, CountedAhead* ahead) {
    const NodeEntry* entry = summary.reach(nid);
    if (!entry) return;
    const PstFile& file = *summary.file();
    const auto here = [&] {
        SourceSummary counted;
        summarize_message_attachments(file, *entry, counted);
        return counted;
    };
    summary.take(!ahead || !ahead->made ? here()
                                        : replay_tree_reads(file, ahead->reads, ahead->prefetched, here,
                                                            [&]() -> SourceSummary { return std::move(ahead->count); }));
}

// Each message is proven with a subnode budget of its own, but the recovered
// file is read under one file-wide budget, as this file is by every other
// reader: the entries of the recoverable messages are added up in NID order,
// and a message that would take the sum past the file's budget cannot be
// recovered (its copy would make the recovered file fail inspection).
//
// With workers, each message is read and re-encoded on a worker over its
// subnode trees read ahead; the calling thread takes the messages in NID
// order and asks the file for the trees each one read (proofs, remembered
// failures and charges, under the message's own counts), so that every
// record is the one this thread alone makes.
void scan_messages(const ReadContext& ctx, ScanRecords records, unsigned workers, SourceSummarySteps* summary,
                   std::vector<TakenOutputDigest>* digests, LoadedSubnodeTrees* trees, DamageScan& scan) {
    const NamedIdRemap remap = require_named_property(defined_named_ids(scan.name_map));
    std::optional<NamedPropertyIndex> digest_names;
    if (digests) digest_names.emplace(scan.name_map);
    if (trees) trees->complete = true;
    const uint64_t file_budget = subnode_entry_budget(ctx.file);
    uint64_t file_total = ctx.file.subnode_entries_read;
    uint64_t reached = 0;
    std::vector<const NodeEntry*> nodes;
    for (const NodeEntry& node : ctx.file.node_map) {
        if (node_type(node.nid) == nid::kTypeNormalMessage) nodes.push_back(&node);
    }
    const auto take = [&](const NodeEntry& node, ScannedAhead* ahead) {
        report_progress("scan messages", ++reached, 0);
        const HeldBlocks held(ctx.file, summary ? summary->file() : nullptr, kMessageHeldBytes);
        SubnodeCounts counts;
        const SubnodeBudget budget(counts);
        const auto here = [&] { return scan_message(ctx, node, remap, budget); };
        bool stood = false;
        ScannedMessage message = !ahead || ahead->on_calling_thread
                                     ? here()
                                     : replay_tree_reads(ctx.file, budget, ahead->reads, ahead->prefetched, here,
                                                         [&]() -> ScannedMessage {
                                                             stood = true;
                                                             return std::move(ahead->message);
                                                         });
        if (is_recoverable(message.status)) {
            const uint64_t charged = counts.entries_read;
            if (charged > file_budget || file_total > file_budget - charged)
                message.status = Unrecoverable{
                    problem_of(FormatError::too_many(file_budget, "subnode entries read in this file"))};
            else
                file_total += charged;
        }
        if (digests && stood && ahead->digest && is_recoverable(message.status)) digests->push_back(*ahead->digest);
        if (trees && is_recoverable(message.status)) hand_over_trees(ctx.file, node, stood ? ahead : nullptr, *trees);
        if (records == ScanRecords::all || !is_recoverable(message.status)) scan.messages.push_back(std::move(message));
        if (summary) summarize_message(*summary, node.nid, ahead ? &ahead->counted : nullptr);
    };
    if (workers == 0) {
        for (const NodeEntry* node : nodes) take(*node, nullptr);
        return;
    }
    // Taken once: the workers keep counting over the summary's file even
    // after the summary has ended (their counts are then left unused).
    const PstFile* const summary_file = summary ? summary->file() : nullptr;
    // A claim is a run of messages whose blocks touch: the worker reads the
    // run in one read and scans its messages from it, and its reads ahead
    // end with the run, so that no worker reads the messages of another.
    // Only each run's first message is kept here; the worker that claims the
    // run finds the rest of it again.
    std::vector<std::size_t> runs;
    for (std::size_t at = 0; at < nodes.size(); at = message_run(ctx.file, nodes, at).end) runs.push_back(at);
    // A fault met on a worker reaches this thread when the message it was
    // met in comes, after the run's messages before it are taken.
    struct RunScanned {
        std::vector<ScannedAhead> scanned;
        std::exception_ptr fault;
    };
    OrderedPool pool(workers, 1);
    pool.run<RunScanned>(
        runs.size(),
        [&](std::size_t r) {
            const NodeRun run = message_run(ctx.file, nodes, runs[r]);
            // Bytes the run before read (a block its messages share with this
            // run's first, written before them) are left to it.
            NodeRun read = run;
            if (read.span && r > 0) {
                const NodeRun before = message_run(ctx.file, nodes, runs[r - 1]);
                if (before.span && before.span->end > read.span->first && before.span->end < read.span->end)
                    read.span->first = before.span->end;
            }
            read_node_run(ctx.file, read);
            RunScanned out;
            out.scanned.reserve(run.end - run.first);
            try {
                for (std::size_t i = run.first; i < run.end; ++i) {
                    out.scanned.push_back(scan_message_ahead(ctx, *nodes[i], remap, summary_file,
                                                             digest_names ? &*digest_names : nullptr,
                                                             trees != nullptr));
                }
            } catch (...) {
                out.fault = std::current_exception();
            }
            return out;
        },
        [&](std::size_t r, RunScanned& out) {
            for (std::size_t k = 0; k < out.scanned.size(); ++k) take(*nodes[runs[r] + k], &out.scanned[k]);
            if (out.fault) std::rethrow_exception(out.fault);
            return true;
        });
}

std::optional<std::string> text_cell(const PstFile& file, const NodeTable& table, const TableRow& row,
                                     const TableColumn* column) {
    if (!column) return std::nullopt;
    const auto cell = read_table_cell(table.table, row, *column);
    if (!cell) return std::nullopt;
    if (cell->is_inline()) return decode_utf16le_lossy(cell->bytes());
    const SubnodeBinding binding{table.heap.subnodes, file};
    auto bytes = read_hnid_value(table.heap.heap, cell->hnid(),
                                 [&binding](uint32_t nid) { return read_subnode_data(binding, nid); });
    if (!bytes) return std::nullopt;
    if (!*bytes) return std::string();
    return decode_utf16le_lossy(**bytes);
}

std::optional<uint32_t> long_cell(const NodeTable& table, const TableRow& row, const TableColumn* column) {
    if (!column) return std::nullopt;
    const auto cell = read_table_cell(table.table, row, *column);
    if (!cell || !cell->is_inline() || cell->bytes().size() != 4) return std::nullopt;
    return read_u32_le(cell->bytes(), 0);
}

// Calls `absent` for every row of the table `table_nid` whose row ID is of
// `row_type` and names no node of the file, in table order. A table that is
// not there or does not open lists nothing.
template <class Absent>
void for_each_absent_row(const ReadContext& ctx, NodeId table_nid, uint32_t row_type, Absent absent) {
    auto opened = open_node_table_with_heap(ctx, table_nid);
    if (!opened || !*opened) return;
    const NodeTable& table = **opened;
    for (const TableRow row : table.table) {
        if (node_type(row.row_id) != row_type || ctx.file.node_map.find(row.row_id)) continue;
        absent(table, row);
    }
}

void missing_messages_of(const ReadContext& ctx, NodeId folder, std::vector<MissingMessage>& out) {
    for_each_absent_row(ctx, nid::contents_table(folder), nid::kTypeNormalMessage,
                        [&](const NodeTable& table, const TableRow& row) {
                            const TableColumn* subject = find_property(table.table, kSubjectTag);
                            out.push_back(MissingMessage{row.row_id, folder, text_cell(ctx.file, table, row, subject)});
                        });
}

// Folders a readable hierarchy table lists that the node B-tree lacks, as
// contents-table rows name the messages.
void missing_folders_of(const ReadContext& ctx, NodeId folder, std::vector<MissingFolder>& out) {
    for_each_absent_row(ctx, nid::hierarchy_table(folder), nid::kTypeNormalFolder,
                        [&](const NodeTable& table, const TableRow& row) {
                            const TableColumn* name = find_property(table.table, kTagDisplayNameUnicode);
                            const TableColumn* count = find_property(table.table, kContentCountTag);
                            out.push_back(MissingFolder{row.row_id, folder, text_cell(ctx.file, table, row, name),
                                                        long_cell(table, row, count)});
                        });
}

// Folder by folder: the rows checked beside the proof of the table's trees,
// else the table read now.
template <class Missing, class Check>
void collect_missing(const ReadContext& ctx, const DamageScan& scan, std::map<NodeId, std::vector<Missing>>& early,
                     std::vector<Missing>& out, Check check) {
    for (const ScannedFolder& folder : scan.folders) {
        if (const auto found = early.find(folder.nid); found != early.end()) {
            std::move(found->second.begin(), found->second.end(), std::back_inserter(out));
        } else {
            check(ctx, folder.nid, out);
        }
    }
}

// The NIDs of every node B-tree page the open skipped: from the lowest key
// its parent gave it to the one below the next key, or to the last NID.
void scan_lost_node_ranges(const PstFile& file, DamageScan& scan) {
    for (const SkippedBTreePage& page : file.skipped_btree_pages) {
        if (page.page_type != kPageTypeNodeBTree) continue;
        const auto first = static_cast<NodeId>(page.lower);
        const NodeId last = page.upper ? static_cast<NodeId>(*page.upper - 1) : std::numeric_limits<NodeId>::max();
        scan.lost_node_ranges.push_back(LostNodeRange{page.ib, first, last, page.entries});
    }
}

}  // namespace

DamageScan scan_store_damage(const ReadContext& ctx, const ProblemList& open_problems, ScanRecords records,
                             Workers workers_given, const CheckedBlocks* blocks, SourceSummarySteps* summary,
                             std::vector<TakenOutputDigest>* digests, LoadedSubnodeTrees* trees) {
    const unsigned workers =
        ctx.file.byte_source.concurrent_reads() ? workers_given.value_or(pool_workers_for(ctx.file)) : 0;
    DamageScan scan;
    collect_structural_problems(open_problems, scan.structural);
    scan_message_store(ctx.file, scan);
    if (scan.refusal) return scan;
    scan_name_map(ctx.file, scan);
    scan_blocks(ctx.file, workers, blocks, scan);
    AbsentRows absent;
    scan_other_nodes(ctx, scan, absent);
    scan_folders(ctx, scan);
    scan_folder_tree(scan);
    scan_messages(ctx, records, workers, summary, digests, trees, scan);
    collect_missing(ctx, scan, absent.messages, scan.missing, missing_messages_of);
    collect_missing(ctx, scan, absent.folders, scan.missing_folders, missing_folders_of);
    scan_lost_node_ranges(ctx.file, scan);
    return scan;
}

}  // namespace kelvane
