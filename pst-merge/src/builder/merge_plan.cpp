/*
 * Plans a merge: it turns the base's folders into a flat entry list, then walks folders of later
 * inputs into it, matching or adding child entries and giving each placed message a new NID. The
 * constructor lists the base and raises the two index counters; reserve_embedded_nids has to run
 * next, because NIDs handed out before it are not tested against the embedded ones. The counters
 * and the NID sets are shared by all the methods that take NIDs, so the result depends on the
 * order in which inputs are merged. The free functions read what the plan and its warnings need
 * from an input.
 */
#include "merge_plan.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-format/le/text_case.hpp"
#include "kelvane/pst-format/le/utf16.hpp"
#include "kelvane/pst-format/messaging/name_to_id_map_reader.hpp"
#include "kelvane/pst-format/messaging/node_access.hpp"
#include "kelvane/pst-format/messaging/store_message.hpp"
#include "kelvane/pst-writer/ltp/writer_error.hpp"
#include "embedded_nids.hpp"

namespace kelvane::merge_plan {
namespace {

// The seven NIDs that share a folder's index: its tables and the rest of the
// types a folder may own.
constexpr uint32_t kFolderCompanionTypes[] = {
    nid::kTypeNormalFolder,          nid::kTypeHierarchyTable, nid::kTypeContentsTable,
    nid::kTypeAssociatedContentsTable, nid::kTypeSearchFolder, 0x06,
    0x07,                            nid::kTypeSearchContentsTable,
};

WriterError nid_space_error(std::string_view what) {
    return WriterError::invalid_input(fmt::format("no {} NID left: the index would pass 0x{:X}", what, kMaxNidIndex));
}

// Wraps the error for the methods that return a MergeResult; take_attached_message_nid returns the
// WriterError itself.
MergeError nid_space_exhausted(std::string_view what) { return MergeError(nid_space_error(what)); }

void index_folders(const MailboxFolder& folder, std::unordered_map<NodeId, const MailboxFolder*>& out) {
    // The parent goes in before its children and emplace leaves an existing key alone, so a
    // repeated NID keeps its first folder. The map points into the loaded tree, which must outlive
    // the index and stay in place.
    out.emplace(folder.nid, &folder);
    for (const MailboxFolder& child : folder.children) index_folders(child, out);
}

void list_outside(const MailboxFolder& folder, NodeId ipm_subtree, const std::string& path,
                  std::vector<OutsideMessage>& out) {
    // Stops the whole branch, so the folders below the IPM subtree are not visited either. When
    // the root itself is the IPM subtree, the list stays empty.
    if (folder.nid == ipm_subtree) return;
    for (const MessageSummary& m : folder.messages) out.push_back(OutsideMessage{&m, path});
    for (const MailboxFolder& child : folder.children) {
        // The root's own name stays out of the path: a child "A" of the root gets "A", and its
        // child "B" gets "A/B".
        list_outside(child, ipm_subtree, path.empty() ? child.name : fmt::format("{}/{}", path, child.name), out);
    }
}

}  // namespace

std::string lower_name(std::string_view name) {
    auto lowered = to_lower_full(name);
    return lowered ? std::move(*lowered) : std::string(name);
}

FolderIndex::FolderIndex(const MailboxFolder& root) { index_folders(root, by_nid_); }

const MailboxFolder* FolderIndex::find(NodeId nid) const {
    const auto it = by_nid_.find(nid);
    return it == by_nid_.end() ? nullptr : it->second;
}

// The base is inputs.front(), read already in the initializer list, so the span must hold at least
// one input. The span and the base's folder index only refer to the inputs, which must outlive the
// plan.
MergePlan::MergePlan(std::span<const MergeInput> in) : inputs(in), base_folders(in.front().mailbox.root_folder) {
    for (const NodeEntry& node : inputs.front().file.node_map) {
        const uint32_t type = nid::type_of(node.nid);
        const uint32_t index = nid::index_of(node.nid);
        // Internal NIDs raise neither counter, so a high index among them uses up no space for
        // folders or messages.
        if (type == nid::kTypeInternal) continue;
        uint32_t& counter = (type == nid::kTypeNormalMessage || type == 0x08) ? next_message_index : next_folder_index;
        // The counter ends one above the highest index seen: a base message with index 0x10005
        // moves next_message_index from 0x10001 to 0x10006. An index of 0x7FFFFFF moves it to
        // 0x8000000, and the next request for a NID then fails.
        if (index + 1 > counter) counter = index + 1;
    }
    plan_base_folders(inputs.front().mailbox.root_folder);
}

// The counters were raised over the base's nodes only. A NID inside a message's subnode tree may
// lie above them, which is why candidates are still tested here.
bool MergePlan::nid_taken(NodeId nid) const {
    return inputs.front().file.node_map.find(nid) != nullptr || new_nids_.contains(nid) ||
           embedded_nids_.contains(nid);
}

MergeStatus MergePlan::reserve_embedded_nids() {
    const MergeInput& base = inputs.front();
    for (const NodeEntry& node : base.file.node_map) {
        const uint32_t type = nid::type_of(node.nid);
        if (type == nid::kTypeNormalMessage) {
            KV_TRY(reserve_loaded(base, node, base_embedded_nids_));
        } else if (type == 0x08) {  // associated messages: the load reads none
            KV_TRY(collect_embedded_nids(base.file, node, base_embedded_nids_));
        }
    }
    // From here on base_embedded_nids_ stays as it is and the later inputs add to embedded_nids_
    // alone. nid_used_beside_copies depends on this split to tell the base's subnodes from those
    // of the copies.
    embedded_nids_ = base_embedded_nids_;
    for (uint64_t i = 1; i < inputs.size(); ++i) {
        const MergeInput& input = inputs[i];
        const MailboxFolder* ipm = find_ipm_subtree_folder(input);
        if (!ipm) continue;  // the planning of this input reports it
        // The visiting order is free here, since the NIDs end up in a set.
        std::vector<const MailboxFolder*> pending{ipm};
        while (!pending.empty()) {
            const MailboxFolder* folder = pending.back();
            pending.pop_back();
            for (const MessageSummary& m : folder->messages) {
                // A message gone from the node B-tree is reported when it is copied.
                if (const NodeEntry* node = find_node(input.file, m.nid)) KV_TRY(reserve_loaded(input, *node, embedded_nids_));
            }
            // merge_folder_tree passes over search folders in the same way, so their messages get
            // no placement and need no reservation. The two walks must keep the same rule.
            for (const MailboxFolder& child : folder->children)
                if (!child.is_search_folder) pending.push_back(&child);
        }
    }
    return {};
}

MergeStatus MergePlan::reserve_loaded(const MergeInput& input, const NodeEntry& node, std::set<NodeId>& out) {
    const LoadedSubnodeTrees& trees = input.subnode_trees;
    // Only a complete load lets a missing top tree mean that there is nothing to take. After an
    // incomplete one, the tree is read from the file.
    if (!trees.complete || node.bid_sub == 0) return collect_embedded_nids(input.file, node, out);
    // The load proved this tree and handed it out, so reading it again
    // would give the same map and charge nothing: what the walk takes of it
    // is what the load kept (nothing kept: nothing to take).
    const auto top = trees.tops.find(node.nid);
    if (top == trees.tops.end()) return {};
    // The kept entries stand for one particular tree. If the node names another block, they do not
    // describe it, and the node's own tree is read.
    if (top->second.bid_sub != node.bid_sub) return collect_embedded_nids(input.file, node, out);
    return collect_embedded_nids(input.file, node, top->second.entries, top->second.nested, out);
}

// The counter moves on before the test, so a rejected candidate is not tried again. Index 0x10001
// gives NID 0x200024 (the index shifted up five bits, plus type 0x04); if a message carries that
// NID inside, the next try is 0x200044. Once the counter has passed kMaxNidIndex, every later call
// fails too.
MergeResult<NodeId> MergePlan::take_message_nid() {
    for (;;) {
        const uint32_t candidate = next_message_index;
        if (candidate > kMaxNidIndex) return std::unexpected(nid_space_exhausted("message"));
        ++next_message_index;
        const NodeId nid = nid::make(candidate, nid::kTypeNormalMessage);
        if (nid_taken(nid)) continue;
        new_nids_.insert(nid);
        return nid;
    }
}

// Differs from nid_taken in the last set: a NID found only inside a later input's message is taken
// there but gives false here.
bool MergePlan::nid_used_beside_copies(NodeId nid) const {
    return inputs.front().file.node_map.find(nid) != nullptr || new_nids_.contains(nid) ||
           base_embedded_nids_.contains(nid);
}

// Draws on the same counter as take_message_nid, so an index given to an attached message is not
// given to a top-level one as well, even when the types differ.
WriterResult<NodeId> MergePlan::take_attached_message_nid(uint32_t type) {
    for (;;) {
        const uint32_t candidate = next_message_index;
        if (candidate > kMaxNidIndex) return std::unexpected(nid_space_error("attached message"));
        ++next_message_index;
        const NodeId nid = nid::make(candidate, type);
        if (nid_taken(nid)) continue;
        new_nids_.insert(nid);
        return nid;
    }
}

MergeResult<size_t> MergePlan::allocate_folder_nid(size_t parent, std::string name, FolderOrigin origin) {
    uint32_t index = 0;
    for (;;) {
        const uint32_t candidate = next_folder_index;
        if (candidate > kMaxNidIndex) return std::unexpected(nid_space_exhausted("folder"));
        ++next_folder_index;
        // One taken companion rules out the whole index, because the folder's tables have the
        // folder's index with another type.
        const bool free = std::none_of(std::begin(kFolderCompanionTypes), std::end(kFolderCompanionTypes),
                                       [&](uint32_t t) { return nid_taken(nid::make(candidate, t)); });
        if (free) {
            index = candidate;
            break;
        }
    }
    // Records the companions along with the folder's own NID, so that nid_taken also answers for
    // tables that have no node yet.
    for (uint32_t t : kFolderCompanionTypes) new_nids_.insert(nid::make(index, t));
    FolderPlanEntry entry;
    entry.name = std::move(name);
    entry.origin = origin;
    entry.nid = nid::make(index, nid::kTypeNormalFolder);
    return append_entry(std::move(entry), parent);
}

size_t MergePlan::append_entry(FolderPlanEntry entry, std::optional<size_t> parent) {
    const size_t index = entries.size();
    // The name and the search flag are read before the entry is moved into the list, after which
    // its name can no longer be relied on.
    std::string lowered = lower_name(entry.name);
    const bool search = entry.is_search_folder;
    entry_by_nid_.emplace(entry.nid, index);
    entries.push_back(std::move(entry));
    // child_names_ runs parallel to entries: both grow here together, and one index serves both.
    child_names_.emplace_back();
    if (parent) {
        entries[*parent].children.push_back(index);
        ChildNames& names = child_names_[*parent];
        // emplace keeps the first child of a name. A search folder is left out here but still
        // enters `all`, so an input folder of the same name is not merged into it and gets a new
        // name instead.
        if (!search) names.matchable.emplace(lowered, index);
        names.all.insert(std::move(lowered));
    }
    return index;
}

void MergePlan::plan_base_folders(const MailboxFolder& root) {
    // Pre-order with an explicit list: a folder, then its children in order.
    std::vector<std::pair<const MailboxFolder*, std::optional<size_t>>> pending{{&root, std::nullopt}};
    while (!pending.empty()) {
        auto [folder, parent] = pending.back();
        pending.pop_back();
        // The origin keeps its default, Base, which merge_folder_tree tests later. The folder's
        // messages get no placements, as those are for later inputs.
        FolderPlanEntry entry;
        entry.name = folder->name;
        entry.nid = folder->nid;
        entry.is_search_folder = folder->is_search_folder;
        const size_t index = append_entry(std::move(entry), parent);
        // The list is taken from its end, so children go on in reverse: for A and B, B is pushed
        // first, and A with all below it is listed before B.
        for (auto it = folder->children.rbegin(); it != folder->children.rend(); ++it) pending.push_back({&*it, index});
    }
}

std::string MergePlan::make_unique_sibling_name(size_t parent, std::string_view name) const {
    const auto& taken = child_names_[parent].all;
    std::string candidate(name);
    // With "Inbox" and "inbox (2)" present, "INBOX" becomes "INBOX (3)": the comparison ignores
    // case, while the result keeps the spelling given.
    for (uint64_t n = 2; taken.contains(lower_name(candidate)); ++n) candidate = fmt::format("{} ({})", name, n);
    return candidate;
}

std::optional<size_t> MergePlan::find_matching_child(size_t parent, std::string_view name) const {
    const auto& matchable = child_names_[parent].matchable;
    const auto it = matchable.find(lower_name(name));
    if (it == matchable.end()) return std::nullopt;
    return it->second;
}

std::optional<size_t> MergePlan::find_entry_by_nid(NodeId nid) const {
    const auto it = entry_by_nid_.find(nid);
    if (it == entry_by_nid_.end()) return std::nullopt;
    return it->second;
}

// Works depth first: the folder's messages get their NIDs before those of its subfolders. An error
// ends the walk at once and leaves in the plan what was added up to then.
MergeStatus MergePlan::merge_folder_tree(uint64_t i, const MailboxFolder& folder, size_t target, FolderMode mode) {
    const MergeInput& input = inputs[i];
    entries[target].sources.emplace_back(i, folder.nid);
    for (const MessageSummary& m : folder.messages) {
        KV_TRY_ASSIGN(const NodeId nid, take_message_nid());
        // The entry is looked up by index each time, since the recursion below can grow `entries`
        // and move its elements.
        entries[target].placements.push_back(MessagePlacement{i, m.nid, nid, m.read});
    }
    for (const MailboxFolder& child : folder.children) {
        if (child.is_search_folder) {
            notes.push_back(MergeNote{
                i, kNoteSearchFolder,
                fmt::format("search folder \"{}\" not merged (its criteria refer to its own store)", child.name)});
            continue;
        }
        const bool wastebasket = child.nid == input.store.wastebasket_nid;
        std::optional<size_t> match;
        if (mode == FolderMode::merge) {
            if (wastebasket) {
                // Wastebaskets are paired by their role, not their name, so "Trash" can go into
                // "Deleted Items". The base's entry is found wherever it lies, not only below
                // `target`; without one, the folder is added as a new one.
                match = find_entry_by_nid(inputs.front().store.wastebasket_nid);
            } else {
                match = find_matching_child(target, child.name);
            }
        }
        if (match) {
            // This reference holds only until the recursive call, which may append entries; use it
            // before that.
            const FolderPlanEntry& e = entries[*match];
            // A match by name can differ only in case, so unequal names are enough for this note.
            // A wastebasket was matched by NID, and its name may differ altogether.
            if (e.name != child.name && !wastebasket) {
                notes.push_back(MergeNote{i, kNoteCaseOnly,
                                          fmt::format("folder \"{}\" merged into \"{}\" (names differ only in case)",
                                                      child.name, e.name)});
            }
            // Only a base entry's NID can be looked up in the base file; an entry made from an
            // earlier input has no node there.
            if (e.origin.kind == OriginKind::Base) {
                // A class that is absent or unreadable counts as IPF.Note on both sides, so a
                // folder without one and a folder that states IPF.Note raise no note.
                const std::string base_class =
                    read_container_class(inputs.front(), e.nid).value_or(std::string("IPF.Note"));
                const std::string input_class = read_container_class(input, child.nid).value_or(std::string("IPF.Note"));
                if (base_class != input_class) {
                    notes.push_back(MergeNote{i, kNoteClassKept,
                                              fmt::format("folder \"{}\": container class {} kept, {} of this input ignored",
                                                          child.name, base_class, input_class)});
                }
            }
            KV_TRY(merge_folder_tree(i, child, *match, mode));
            continue;
        }
        // A clash is possible even in merge mode, for instance with a search folder. In the other
        // modes no match is sought, so an equal name always leads to a new one.
        std::string name = make_unique_sibling_name(target, child.name);
        if (name != child.name) {
            notes.push_back(
                MergeNote{i, kNoteFolderRenamed, fmt::format("folder \"{}\" added as \"{}\"", child.name, name)});
        }
        // The new entry can be matched at once: in merge mode, if an input has siblings "A" and
        // "a", the first is added here and the second is then merged into it.
        KV_TRY_ASSIGN(const size_t added,
                      allocate_folder_nid(target, std::move(name), FolderOrigin{OriginKind::Input, child.nid, i}));
        KV_TRY(merge_folder_tree(i, child, added, mode));
    }
    return {};
}

std::optional<std::string> read_container_class(const MergeInput& input, NodeId folder) {
    auto node = open_node_property_context(input.file, folder, node_label::kFolder);
    if (!node || !node->properties.find(kPidTagContainerClass)) return std::nullopt;
    auto value = read_pc_property_value(*node, kPidTagContainerClass);
    if (!value) return std::nullopt;
    return decode_utf16le_lossy(*value);
}

// The results point at message summaries inside `mailbox`, so it must outlive them.
std::vector<OutsideMessage> list_messages_outside_ipm_subtree(const Mailbox& mailbox) {
    std::vector<OutsideMessage> out;
    list_outside(mailbox.root_folder, mailbox.ipm_subtree_nid, std::string(), out);
    return out;
}

std::string outside_message_note(const OutsideMessage& outside, std::string_view subject) {
    const std::string where =
        outside.folder_path.empty() ? std::string("the root folder") : fmt::format("folder \"{}\"", outside.folder_path);
    return fmt::format("message 0x{:X} \"{}\" in {} left out: it lies outside the mailbox folder tree (IPM subtree)",
                       outside.message->nid, subject, where);
}

std::string read_summary_subject(const MergeInput& input, NodeId message, const ReaderLimits& limits) {
    auto opened = StoreMessage::open(ReadContext(input.file, limits), message);
    if (!opened) return std::string();
    auto subject = opened->subject();
    return subject ? std::move(*subject) : std::string();
}

const MailboxFolder* find_ipm_subtree_folder(const MergeInput& input) {
    const MailboxFolder& root = input.mailbox.root_folder;
    const NodeId ipm = input.store.ipm_subtree_nid;
    // The loop below searches only the children's trees, so the root needs its own test.
    if (root.nid == ipm) return &root;
    for (const MailboxFolder& child : root.children) {
        // The index is a temporary, but the pointer it gives leads into the input's folder tree
        // and stays valid after the index is gone.
        if (const MailboxFolder* found = FolderIndex(child).find(ipm)) return found;
    }
    return nullptr;
}

}  // namespace kelvane::merge_plan
