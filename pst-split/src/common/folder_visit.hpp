#pragma once
// Depth-first pre-order visits of a loaded folder tree (a folder, then each
// child's subtree in the loaded order): the tree order of split.
#include <cstdint>
#include <vector>

#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-split/mailbox.hpp"

namespace kelvane::folder_visit {

// A loaded tree is at most kMaxFolderDepth + 1 levels deep; a deeper one was
// not built by the loader.
inline constexpr uint64_t kMaxTreeLevels = kMaxFolderDepth + 1;

// Calls `visit(folder)` for every folder of the subtree; a visit that returns
// false leaves that folder's children out.
template <class Visit>
void visit_folders(const MailboxFolder& folder, Visit&& visit, uint64_t level = 0) {
    internal_check(level < kMaxTreeLevels, "mailbox folder tree deeper than a walk builds");
    if (!visit(folder)) return;
    for (const MailboxFolder& child : folder.children) visit_folders(child, visit, level + 1);
}

// Every message of the subtree in tree order.
inline std::vector<const MessageSummary*> tree_messages(const MailboxFolder& folder) {
    std::vector<const MessageSummary*> out;
    visit_folders(folder, [&](const MailboxFolder& f) {
        for (const MessageSummary& m : f.messages) out.push_back(&m);
        return true;
    });
    return out;
}

}  // namespace kelvane::folder_visit
