#pragma once
// The NIDs that messages carry inside their own subnode trees: an attached
// message ([MS-PST] PidTagAttachDataObject) is a subnode of its attachment,
// and the mail client numbers it from the same counter as top-level
// messages (0x200044, say). Readers that resolve such a NID look in the
// node B-tree first, so a new top-level node may never take one of them.
#include <set>

#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-merge/merge_error.hpp"

namespace kelvane::merge_plan {

// True for the NID types the builder hands out to new nodes: messages,
// folders and a folder's companions.
[[nodiscard]] bool is_allocated_type(uint32_t type);

// Adds to `out` every NID of an allocated type found at any depth below the
// node's subnode tree (nothing when the node has none). Reading errors keep
// their codes.
[[nodiscard]] MergeStatus collect_embedded_nids(const PstFile& file, const NodeEntry& node, std::set<NodeId>& out);

}  // namespace kelvane::merge_plan
