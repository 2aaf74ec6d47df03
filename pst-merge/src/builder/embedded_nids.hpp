#pragma once
// The NIDs that messages carry inside their own subnode trees: an attached
// message ([MS-PST] PidTagAttachDataObject) is a subnode of its attachment,
// and the mail client numbers it from the same counter as top-level
// messages (0x200044, say). Readers that resolve such a NID look in the
// node B-tree first, so a new top-level node may never take one of them.
#include <set>
#include <span>

#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-merge/merge_error.hpp"
#include "kelvane/pst-merge/merge_input.hpp"  // is_allocated_type

namespace kelvane::merge_plan {

// Adds to `out` every NID of an allocated type found at any depth below the
// node's subnode tree (nothing when the node has none). Reading errors keep
// their codes.
[[nodiscard]] MergeStatus collect_embedded_nids(const PstFile& file, const NodeEntry& node, std::set<NodeId>& out);
// The same, the node's top tree given as what the mailbox load kept of it
// (LoadedSubnodeTrees::Top) instead of read again; the trees nested below it
// are asked of the file in the same order, their maps taken from `nested`
// where it holds them (the answers, charges and failures are the file's
// either way).
[[nodiscard]] MergeStatus collect_embedded_nids(const PstFile& file, const NodeEntry& node,
                                                std::span<const SubnodeEntry> top,
                                                std::span<const std::pair<BlockId, SubnodeMap>> nested,
                                                std::set<NodeId>& out);

}  // namespace kelvane::merge_plan
