#pragma once
// The folder and message plan of a merge: the output's folder tree as a flat
// list of entries (entry 0 is the base's root folder), the placement of every
// message of the later inputs, the NIDs taken, and the warnings raised.
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-merge/merge_error.hpp"
#include "kelvane/pst-merge/merge_input.hpp"
#include "kelvane/pst-merge/reconcile.hpp"
#include "kelvane/pst-split/mailbox.hpp"

namespace kelvane::merge_plan {

enum class OriginKind : uint8_t {
    Base = 0,            // a folder of the base; its node and NID stay
    Input = 1,           // a new folder made from a folder of a later input
    InputContainer = 2,  // a new folder holding one later input (separate mode)
};

struct FolderOrigin {
    OriginKind kind = OriginKind::Base;
    NodeId input_folder = 0;  // Input: the folder's NID in its input
    uint64_t input = 0;       // Input: the input's index
};

struct MessagePlacement {
    uint64_t input = 0;
    NodeId source_nid = 0;
    NodeId output_nid = 0;
    bool read = false;
};

struct FolderPlanEntry {
    std::string name;
    std::vector<size_t> children;
    std::vector<MessagePlacement> placements;
    std::vector<std::pair<uint64_t, NodeId>> sources;  // (input, folder NID) merged here, in order
    FolderOrigin origin;
    NodeId nid = 0;
    bool is_search_folder = false;
};

// The NIDs at and above which a new NID's index may not go: NIDs hold 27 bits
// of index above their five type bits.
inline constexpr uint32_t kMaxNidIndex = 0x7FFFFFF;
inline constexpr uint32_t kFirstFolderIndex = 0x401;
inline constexpr uint32_t kFirstMessageIndex = 0x10001;

// The folders of one loaded tree by NID (pre-order, first wins).
class FolderIndex {
public:
    explicit FolderIndex(const MailboxFolder& root);
    const MailboxFolder* find(NodeId nid) const;

private:
    std::unordered_map<NodeId, const MailboxFolder*> by_nid_;
};

class MergePlan {
public:
    // The base's NIDs taken, the counters raised over them, and the base's
    // folders as entries (pre-order, entry 0 the root).
    explicit MergePlan(std::span<const MergeInput> inputs);

    std::vector<FolderPlanEntry> entries;
    std::vector<MergeNote> notes;
    std::vector<LeftOutMessage> left_out;  // messages of later inputs not planned, in input order
    std::span<const MergeInput> inputs;
    uint32_t next_folder_index = kFirstFolderIndex;
    uint32_t next_message_index = kFirstMessageIndex;
    FolderIndex base_folders;

    // Taken: a NID of the base's node B-tree, one handed out, or one that a
    // message of the output carries in its subnode tree (reserved below).
    bool nid_taken(NodeId nid) const;
    // Reserves the NIDs of the attached messages (and any other subnode of
    // a type the builder hands out) of the base's messages and of the
    // messages of every later input that the plan copies: what lies in its
    // IPM subtree, search folders and what is below them excepted. Call it
    // before the first NID is handed out. Reading errors keep their codes.
    [[nodiscard]] MergeStatus reserve_embedded_nids();
    // A fresh message NID (type 0x04); PST-X004 when the index would pass
    // kMaxNidIndex.
    [[nodiscard]] MergeResult<NodeId> take_message_nid();
    // True when a node of the output other than the copied messages' own
    // subnodes has the NID: a node of the base's node B-tree, a node the
    // plan made, or a subnode of a type the builder hands out below one of
    // the base's messages (these stay as they are).
    [[nodiscard]] bool nid_used_beside_copies(NodeId nid) const;
    // A fresh NID of `type` from the message counter for an attached message
    // of a copied message that must leave its NID: free by nid_taken, and
    // taken from then on. PST-X004 when the index would pass kMaxNidIndex.
    [[nodiscard]] WriterResult<NodeId> take_attached_message_nid(uint32_t type);
    // A new entry below `parent` with a fresh folder NID whose seven
    // companions are free too; PST-X004 when the index would pass
    // kMaxNidIndex.
    [[nodiscard]] MergeResult<size_t> allocate_folder_nid(size_t parent, std::string name, FolderOrigin origin);
    // `name`, or "{name} ({n})" with the smallest n from 2 on, so that no
    // child of `parent` has it ignoring case.
    [[nodiscard]] std::string make_unique_sibling_name(size_t parent, std::string_view name) const;
    // The first child of `parent` that is no search folder and whose name
    // equals `name` ignoring case.
    [[nodiscard]] std::optional<size_t> find_matching_child(size_t parent, std::string_view name) const;
    // The entry of a base folder NID (the lowest index).
    [[nodiscard]] std::optional<size_t> find_entry_by_nid(NodeId nid) const;

    // Merges folder F of input i with its subtree into entry `target`.
    [[nodiscard]] MergeStatus merge_folder_tree(uint64_t i, const MailboxFolder& folder, size_t target,
                                                FolderMode mode);

private:
    struct ChildNames {
        std::unordered_set<std::string> all;                // lower-cased names of every child
        std::unordered_map<std::string, size_t> matchable;  // first non-search child by lower-cased name
    };
    size_t append_entry(FolderPlanEntry entry, std::optional<size_t> parent);
    // The reservation of one message of the input's mailbox: its top tree
    // as the input's load kept it where it did, else read.
    [[nodiscard]] static MergeStatus reserve_loaded(const MergeInput& input, const NodeEntry& node,
                                                    std::set<NodeId>& out);
    void plan_base_folders(const MailboxFolder& root);

    std::set<NodeId> new_nids_;
    std::set<NodeId> embedded_nids_;
    std::set<NodeId> base_embedded_nids_;
    std::vector<ChildNames> child_names_;
    std::unordered_map<NodeId, size_t> entry_by_nid_;
};

// The full Unicode lower-case mapping (the text itself when it is not UTF-8).
[[nodiscard]] std::string lower_name(std::string_view name);

// The folder's container class (PidTagContainerClass, decoded lossily), or
// nothing when it is absent or cannot be read.
[[nodiscard]] std::optional<std::string> read_container_class(const MergeInput& input, NodeId folder);

// A message in the root folder or in a folder that is neither the IPM subtree
// nor below it (free/busy data, reminders, views: items the mail client keeps
// beside the mailbox folders), with the path of its folder from the root
// ("/" between names; empty for the root folder itself).
struct OutsideMessage {
    const MessageSummary* message = nullptr;
    std::string folder_path;
};

// Every such message of the mailbox, in tree order (a folder's own messages,
// then its children in turn).
[[nodiscard]] std::vector<OutsideMessage> list_messages_outside_ipm_subtree(const Mailbox& mailbox);

// The warning that leaves one of them out of the output, with `subject`.
[[nodiscard]] std::string outside_message_note(const OutsideMessage& outside, std::string_view subject);

// A message's subject as its summary gives it (without the prefix marker),
// read again for an input whose loaded summaries keep none; empty when it
// cannot be read.
[[nodiscard]] std::string read_summary_subject(const MergeInput& input, NodeId message, const ReaderLimits& limits);

// The input's IPM subtree folder: the root when it is the IPM subtree, else
// the first folder below the root with its NID.
[[nodiscard]] const MailboxFolder* find_ipm_subtree_folder(const MergeInput& input);

}  // namespace kelvane::merge_plan
