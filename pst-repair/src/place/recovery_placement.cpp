// The recovery mailbox built from the scan alone: the parent walk of every
// usable folder (at most 64 steps, its own visited set), the kept subtrees,
// then every kept folder that no subtree reached placed below "Recovered
// folders" as a root of its own, so that every usable folder is placed once
// and every recoverable message is either in its folder or an orphan.
#include <fmt/format.h>

#include <algorithm>

#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-repair/place/recovery_plan.hpp"

namespace kelvane {
namespace {

constexpr NodeId kFallbackNid = 0x8022;
constexpr uint32_t kFirstIndex = 1025;
// A NID holds its index above five type bits, so the index must stay below 2^27 to fit 32 bits.
constexpr uint32_t kIndexEnd = 0x8000000;

// State shared by the steps of one plan. The pointers in usable lead into the scan's folder list,
// so the scan must outlive the planner; placed keeps a folder from being planned twice and later
// tells orphaned messages from housed ones.
struct Planner {
    std::map<NodeId, const ScannedFolder*> usable;
    std::map<NodeId, std::vector<NodeId>> children;
    std::map<NodeId, std::vector<MessageSummary>> messages;
    std::set<NodeId> placed;
};

bool folder_before(const MailboxFolder& a, const MailboxFolder& b) {
    const std::string_view x = a.name, y = b.name;
    if (x != y) return x < y;  // unsigned byte order: char_traits<char> compares as unsigned char
    return a.nid < b.nid;
}

void sort_folders(std::vector<MailboxFolder>& list) {
    if (list.size() >= 2) std::stable_sort(list.begin(), list.end(), folder_before);
}

// One usable folder with the kept folders below it that are not placed yet,
// to the depth limit; recursion is bounded by that limit.
MailboxFolder plan_folder_subtree(Planner& p, NodeId nid, uint32_t depth) {
    // Marked before the children are visited, so a parent cycle leading back here finds it placed
    // and stops.
    p.placed.insert(nid);
    MailboxFolder folder;
    folder.nid = nid;
    const ScannedFolder& scanned = *p.usable.at(nid);
    folder.name = scanned.name ? *scanned.name : fmt::format("(unnamed folder 0x{:X})", nid);
    if (auto it = p.messages.find(nid); it != p.messages.end()) folder.messages = it->second;
    // At the limit the children are neither added nor marked placed, which leaves them for the
    // later pass over unplaced folders.
    if (depth < kMaxRecoveredFolderDepth) {
        if (auto it = p.children.find(nid); it != p.children.end()) {
            for (NodeId child : it->second) {
                if (p.placed.contains(child)) continue;
                folder.children.push_back(plan_folder_subtree(p, child, depth + 1));
            }
        }
        sort_folders(folder.children);
    }
    return folder;
}

}  // namespace

// Takes the index slot + 1 above the highest one in use, and never below 1025. With 1280 as the
// highest, slots 0 and 2 give 1281 and 1283. The result is not recorded in used, so each new
// folder needs a slot of its own.
NodeId allocate_recovery_folder_nid(const std::set<NodeId>& used, uint32_t slot) {
    uint64_t d = 1024;
    for (NodeId n : used) d = std::max<uint64_t>(d, n >> 5);
    const uint64_t e = d + 1 + slot;
    if (e < kIndexEnd) return static_cast<NodeId>((e << 5) | nid::kTypeNormalFolder);
    // With no room above the highest index, the gaps are searched from the bottom, passing over
    // one free NID per slot: with 1025 taken and 1026 and 1027 free, slot 1 gets 1027.
    uint32_t skip = slot;
    for (uint32_t i = kFirstIndex; i < kIndexEnd; ++i) {
        const NodeId candidate = (i << 5) | nid::kTypeNormalFolder;
        if (used.contains(candidate)) continue;
        if (skip == 0) return candidate;
        --skip;
    }
    return kFallbackNid;
}

RecoveryPlan plan_recovery_placement(const PstFile& file, const DamageScan& scan) {
    // Every entry of the node map counts as used, not just the usable folders, so a fresh NID
    // cannot clash with a damaged folder or another kind of node.
    std::set<NodeId> used;
    for (const NodeEntry& e : file.node_map) used.insert(e.nid);
    Planner p;
    for (const ScannedFolder& f : scan.folders)
        if (is_recoverable(f.status)) p.usable.emplace(f.nid, &f);

    // When a fresh NID stands in for an unusable subtree folder, the folders directly below the
    // old one end their walk at a missing parent and become detached.
    const NodeId ipm = scan.ipm_subtree && p.usable.contains(*scan.ipm_subtree) ? *scan.ipm_subtree
                                                                               : allocate_recovery_folder_nid(used, 0);
    std::set<NodeId> kept;
    std::vector<NodeId> detached;
    std::vector<NodeId> special;
    for (const auto& [nid, folder] : p.usable) {
        if (nid == nid::kRootFolder || nid == ipm) continue;
        NodeId h = nid;
        std::set<NodeId> visited;
        bool broken = false;
        bool done = false;
        // Climbs until the chain is decided: reaching the IPM subtree keeps the folder, reaching
        // the root or a self-parent makes it special, and an unusable ancestor, a repeated folder
        // or the step limit breaks the chain.
        for (uint32_t steps = 1;; ++steps) {
            auto it = p.usable.find(h);
            if (it == p.usable.end() || visited.contains(h)) {
                broken = true;
                break;
            }
            visited.insert(h);
            const NodeId parent = it->second->parent;
            if (parent == ipm) {
                kept.insert(nid);
                done = true;
                break;
            }
            if (parent == nid::kRootFolder || parent == h) {
                // Special folders are reported but not placed, so their recoverable messages end
                // up among the orphans.
                special.push_back(nid);
                done = true;
                break;
            }
            h = parent;
            if (steps >= kMaxPlannedFolderDepth) {
                broken = true;
                break;
            }
        }
        if (done || !broken) continue;
        kept.insert(nid);
        // A broken chain keeps the folder, but only one whose own parent is unusable is detached
        // here. If 0x8042 has lost its parent and 0x8062 lies below it, both are kept and 0x8062
        // is placed through the subtree of 0x8042.
        if (!p.usable.contains(folder->parent)) detached.push_back(nid);
    }

    for (const ScannedMessage& m : scan.messages) {
        if (!is_recoverable(m.status)) continue;
        MessageSummary summary;
        summary.nid = m.nid;
        summary.subject = m.subject.value_or(std::string());
        summary.read = m.read;
        p.messages[m.parent].push_back(std::move(summary));
    }
    for (const auto& [nid, folder] : p.usable)
        if (kept.contains(nid) && folder->parent != nid) p.children[folder->parent].push_back(nid);

    std::vector<MailboxFolder> top;
    // Marked now although its node is built last, so that messages directly in it are not taken
    // for orphans.
    p.placed.insert(ipm);
    if (auto it = p.children.find(ipm); it != p.children.end())
        for (NodeId child : it->second)
            if (!p.placed.contains(child)) top.push_back(plan_folder_subtree(p, child, 1));

    // Detached folders first, then every kept folder still unplaced (a parent
    // cycle, or nesting cut at the depth limit), lowest NID first.
    std::vector<MailboxFolder> recovered;
    // Depth starts at 2 because the node for recovered folders takes level 1.
    for (NodeId nid : detached)
        if (!p.placed.contains(nid)) recovered.push_back(plan_folder_subtree(p, nid, 2));
    // If 0x8042 and 0x8062 name each other as parent, 0x8042 is planned first with 0x8062 below
    // it, and the turn of 0x8062 then finds it placed.
    for (NodeId nid : kept) {
        if (p.placed.contains(nid)) continue;
        detached.push_back(nid);
        recovered.push_back(plan_folder_subtree(p, nid, 2));
    }
    std::sort(detached.begin(), detached.end());
    std::sort(recovered.begin(), recovered.end(),
              [](const MailboxFolder& a, const MailboxFolder& b) { return a.nid < b.nid; });
    if (!recovered.empty()) {
        MailboxFolder node;
        node.name = kRecoveredFoldersName;
        node.nid = allocate_recovery_folder_nid(used, 1);
        node.children = std::move(recovered);
        top.push_back(std::move(node));
    }

    std::vector<MessageSummary> orphans;
    std::vector<NodeId> orphan_nids;
    for (const ScannedMessage& m : scan.messages) {
        // Has to run after all folders are placed: a message is an orphan when its parent was not,
        // be it damaged, special or the root.
        if (!is_recoverable(m.status) || p.placed.contains(m.parent)) continue;
        MessageSummary summary;
        summary.nid = m.nid;
        summary.subject = m.subject.value_or(std::string());
        summary.read = m.read;
        orphans.push_back(std::move(summary));
        orphan_nids.push_back(m.nid);
    }
    if (!orphans.empty()) {
        MailboxFolder node;
        node.name = kRecoveredItemsName;
        node.nid = allocate_recovery_folder_nid(used, 2);
        node.messages = std::move(orphans);
        top.push_back(std::move(node));
    }
    sort_folders(top);

    MailboxFolder ipm_node;
    ipm_node.name = "Top of Personal Folders";
    ipm_node.nid = ipm;
    ipm_node.children = std::move(top);
    if (p.usable.contains(ipm))
        if (auto it = p.messages.find(ipm); it != p.messages.end()) ipm_node.messages = it->second;

    RecoveryPlan plan;
    plan.mailbox.store_name = scan.store_name.value_or("Recovered");
    plan.mailbox.root_folder.nid = nid::kRootFolder;
    plan.mailbox.root_folder.children.push_back(std::move(ipm_node));
    plan.mailbox.ipm_subtree_nid = ipm;
    plan.placement = Placement{std::move(detached), std::move(orphan_nids), std::move(special)};
    return plan;
}

namespace {
JsonValue nid_array(const std::vector<NodeId>& nids) {
    JsonValue::Array items;
    for (NodeId n : nids) items.push_back(JsonValue::u64(n));
    return JsonValue::array(std::move(items));
}
}  // namespace

// All three keys are written even when their lists are empty, as empty arrays.
JsonValue serialize_placement(const Placement& placement) {
    JsonValue out = JsonValue::object();
    out.set("detached_folders", nid_array(placement.detached_folders));
    out.set("orphaned_messages", nid_array(placement.orphaned_messages));
    out.set("special_folders", nid_array(placement.special_folders));
    return out;
}

}  // namespace kelvane
