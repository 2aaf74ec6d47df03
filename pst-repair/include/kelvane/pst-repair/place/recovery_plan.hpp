#pragma once
// Where the recoverable folders and messages of a damaged store go: a
// recovery mailbox for the merge builder, in place of the store's own folder
// tree, and the placement the report shows. Folders whose chain of usable
// parents reaches the IPM subtree keep their place; a usable folder cut off
// from it (its parent unusable, a parent cycle, nesting past the depth the
// tree allows) goes with its subtree below "Recovered folders"; recoverable
// messages of folders left out go into "Recovered items".
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-reader/report/json_writer.hpp"
#include "kelvane/pst-repair/scan/damage_scan.hpp"
#include "kelvane/pst-split/mailbox.hpp"

namespace kelvane {

inline constexpr const char* kRecoveredFoldersName = "Recovered folders";
inline constexpr const char* kRecoveredItemsName = "Recovered items";
// The parent walk of one folder takes at most this many steps.
inline constexpr uint32_t kMaxPlannedFolderDepth = 64;
// The recovered tree holds folders at most this many levels below the IPM
// node (64 below the root folder, the deepest a store may nest); deeper ones
// continue below "Recovered folders".
inline constexpr uint32_t kMaxRecoveredFolderDepth = 63;

struct Placement {
    std::vector<NodeId> detached_folders;
    std::vector<NodeId> orphaned_messages;
    std::vector<NodeId> special_folders;

    friend bool operator==(const Placement&, const Placement&) = default;
};

struct RecoveryPlan {
    Mailbox mailbox;
    Placement placement;
};

// A normal-folder NID that no node of `used` has; slot 0 the IPM node, 1
// "Recovered folders", 2 "Recovered items".
[[nodiscard]] NodeId allocate_recovery_folder_nid(const std::set<NodeId>& used, uint32_t slot);

[[nodiscard]] RecoveryPlan plan_recovery_placement(const PstFile& file, const DamageScan& scan);

// {"detached_folders", "orphaned_messages", "special_folders"}: arrays of NIDs.
[[nodiscard]] JsonValue serialize_placement(const Placement& placement);

}  // namespace kelvane
