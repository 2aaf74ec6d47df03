#pragma once
// The damage scan of a store opened leniently: every block read, the trees of
// every node that is neither a folder nor a message proven, every folder
// read whole as a copy reads it and its parent chain followed (a parent that
// is no folder node, or parents in a cycle, cut folders off the tree), every
// message loaded and re-encoded for another store (the subnode entries of the
// recoverable ones held together to the file's budget), every contents-table
// and hierarchy-table row checked against the node map, and the NIDs lost
// with every node B-tree page the open skipped. Nothing stops the scan: each
// failure is recorded with the item it concerns.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/header.hpp"
#include "kelvane/pst-format/messaging/name_to_id_map.hpp"
#include "kelvane/pst-format/workers.hpp"
#include "kelvane/pst-format/messaging/node_access.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/read_context.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-merge/merge_input.hpp"
#include "kelvane/pst-merge/reconcile.hpp"
#include "kelvane/pst-report/source_summary.hpp"
#include "kelvane/pst-writer/logical/named_id_remap.hpp"

namespace kelvane {

class CheckedBlocks;

// One problem: the error's code (a constant text) and its display text.
struct Problem {
    std::string code;
    std::string message;

    friend bool operator==(const Problem&, const Problem&) = default;
};

struct Recoverable {
    friend bool operator==(const Recoverable&, const Recoverable&) = default;
};
struct Unrecoverable {
    Problem problem;
    friend bool operator==(const Unrecoverable&, const Unrecoverable&) = default;
};
using ItemStatus = std::variant<Recoverable, Unrecoverable>;

inline bool is_recoverable(const ItemStatus& status) { return std::holds_alternative<Recoverable>(status); }

struct ScannedFolder {
    NodeId nid = 0;
    NodeId parent = 0;  // nidParent of the node B-tree entry
    std::optional<std::string> name;
    std::optional<std::string> container_class;
    ItemStatus status;
};

struct ScannedMessage {
    NodeId nid = 0;
    NodeId parent = 0;  // nidParent of the node B-tree entry
    std::optional<std::string> subject;  // as stored, prefix marker kept
    bool read = false;
    ItemStatus status;
};

// A contents-table row whose message is not in the node B-tree.
struct MissingMessage {
    NodeId nid = 0;
    NodeId folder = 0;
    std::optional<std::string> subject;
};

// A hierarchy-table row whose folder is not in the node B-tree.
struct MissingFolder {
    NodeId nid = 0;
    NodeId parent = 0;                 // the folder whose hierarchy table lists it
    std::optional<std::string> name;   // the row's PidTagDisplayName
    std::optional<uint32_t> messages;  // the row's PidTagContentCount

    friend bool operator==(const MissingFolder&, const MissingFolder&) = default;
};

// The node B-tree entries lost with a page the lenient open skipped: the NIDs
// its parent page gave it, and how many entries it held when the damaged
// page still tells.
struct LostNodeRange {
    uint64_t page_offset = 0;
    NodeId first = 0;
    NodeId last = 0;  // inclusive
    std::optional<uint32_t> entries;

    friend bool operator==(const LostNodeRange&, const LostNodeRange&) = default;
};

struct DamageScan {
    std::vector<Problem> structural;
    std::vector<ScannedFolder> folders;    // ascending NID
    std::vector<ScannedMessage> messages;  // ascending NID
    std::vector<MissingMessage> missing;   // by folder, rows in table order
    std::vector<MissingFolder> missing_folders;   // by parent folder, rows in table order
    std::vector<LostNodeRange> lost_node_ranges;  // in node B-tree order
    NameToIdMap name_map;
    std::optional<std::string> store_name;
    std::optional<NodeId> ipm_subtree;
    std::optional<NodeId> wastebasket;
    // Set when the store is password-protected: the scan stops after the
    // message store and nothing of the store may be recovered.
    std::optional<Problem> refusal;
};

// True when the scan found anything wrong (structural problems, missing
// messages or folders, lost node ranges, unrecoverable folders or messages).
[[nodiscard]] bool shows_damage(const DamageScan& scan);

[[nodiscard]] Problem problem_of(const FormatError& error);
void collect_structural_problems(const ProblemList& errors, std::vector<Problem>& target);

// A PT_UNICODE property decoded leniently; absent or unreadable gives none.
[[nodiscard]] std::optional<std::string> read_unicode_property(const NodePropertyContext& context, uint16_t prop_id);

// Proves a node's data tree and its subnode trees, nested to at most 32
// levels, each tree walked once; the entries walked for one node are held to
// the file's subnode entry budget.
[[nodiscard]] FormatStatus read_node_trees(const PstFile& file, BlockId data_bid, BlockId subnode_bid);

// The remap that accepts exactly the named property IDs `defined` holds and
// refuses any other with PST-X008.
[[nodiscard]] NamedIdRemap require_named_property(std::set<uint16_t> defined);
[[nodiscard]] std::set<uint16_t> defined_named_ids(const NameToIdMap& map);

// What a scan keeps of the messages it proves.
enum class ScanRecords : uint8_t {
    all,          // every message
    damage_only,  // the unrecoverable ones: enough for shows_damage and the problems
};
// The blocks are checked and the messages read and re-encoded on `workers`
// threads (0: all on the calling thread; unset: pool_workers_for(file); a
// file that does not allow concurrent reads is always scanned on the calling
// thread). The scan, its order and its progress are the same for every
// number of workers.
//
// With `blocks` (a check beside a hash of the file, block_check.hpp), every
// block it checked is taken from it rather than read again.
//
// With `summary` (over the same bytes: its file's source shares the
// scan's, PstSource::sharing_windows), the summary of the file takes each
// message as the scan reaches it, its attachments counted where the scan has
// just read them (on the message's worker, from the blocks that worker
// holds), in node order; the caller finishes it.
//
// With `digests`, each recoverable message read on a worker is digested
// there too, from the blocks the worker holds and the trees the scan read
// (digest_message under the scan's name map and the context's limits), with
// its attachments counted as a summary counts them: kept in `digests`
// (ascending NID) where the worker's record of the message stands and the
// digest read no tree the scan did not. A message scanned on the calling
// thread is left out. What the scan records is the same with or without.
//
// With `trees`, the subnode tree of every message the scan records as
// recoverable is handed over there as the mailbox load hands it to a merge
// (LoadedSubnodeTrees::take), from the maps the scan read, so that the
// builder's reservation of the NIDs the messages carry does not read the
// trees again; a tree that cannot be handed over leaves `trees` incomplete.
[[nodiscard]] DamageScan scan_store_damage(const ReadContext& ctx, const ProblemList& open_problems,
                                           ScanRecords records = ScanRecords::all, Workers workers = {},
                                           const CheckedBlocks* blocks = nullptr,
                                           SourceSummarySteps* summary = nullptr,
                                           std::vector<TakenOutputDigest>* digests = nullptr,
                                           LoadedSubnodeTrees* trees = nullptr);

}  // namespace kelvane
