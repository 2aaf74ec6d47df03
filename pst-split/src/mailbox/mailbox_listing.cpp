/*
 * Walks a loaded folder tree depth first, to list its messages with their folder paths or to count
 * messages or folders. The listing hands path and IPM state down the recursion and appends to one
 * vector. Its entries point into the mailbox, which must outlive them unchanged.
 */
#include "kelvane/pst-split/mailbox_listing.hpp"

#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/catalog/nids.hpp"

namespace kelvane {
namespace {

// A tree from the walk is at most 65 levels deep; a hand-built one deeper
// than that is a caller's fault, not a reason to exhaust the stack.
constexpr uint64_t kMaxTreeLevels = kMaxFolderDepth + 1;

// A folder's own messages precede its children's; once the IPM subtree is entered, the flag stays
// true below it.
void collect(const MailboxFolder& folder, std::string path, NodeId ipm_subtree_nid, bool in_ipm_subtree,
             std::vector<ListedMessage>& out, uint64_t level) {
    internal_check(level < kMaxTreeLevels, "mailbox folder tree deeper than a walk builds");
    out.reserve(out.size() + folder.messages.size());
    for (const MessageSummary& message : folder.messages) {
        out.push_back(ListedMessage{path, &message, folder.nid, in_ipm_subtree});
    }
    for (const MailboxFolder& child : folder.children) {
        collect(child, child_folder_path(path, child, ipm_subtree_nid), ipm_subtree_nid,
                in_ipm_subtree || child.nid == ipm_subtree_nid, out, level + 1);
    }
}

// Counts the folder itself, so a leaf gives 1 and a folder with two leaves 3.
uint64_t count_below(const MailboxFolder& folder, uint64_t level) {
    internal_check(level < kMaxTreeLevels, "mailbox folder tree deeper than a walk builds");
    uint64_t count = 1;
    for (const MailboxFolder& child : folder.children) count += count_below(child, level + 1);
    return count;
}

uint64_t count_messages(const MailboxFolder& folder, uint64_t level) {
    internal_check(level < kMaxTreeLevels, "mailbox folder tree deeper than a walk builds");
    uint64_t count = folder.messages.size();
    for (const MailboxFolder& child : folder.children) count += count_messages(child, level + 1);
    return count;
}

}  // namespace

// Under "//" a child "A" becomes "//A", and its child "B" "//A/B". The IPM subtree restarts at
// "/", so an "A" in it is "/A", distinct from the one outside.
std::string child_folder_path(const std::string& parent_path, const MailboxFolder& child, NodeId ipm_subtree_nid) {
    if (child.nid == ipm_subtree_nid) return "/";
    if (!parent_path.empty() && parent_path.back() == '/') return parent_path + child.name;
    return parent_path + "/" + child.name;
}

std::vector<ListedMessage> list_mailbox_messages(const Mailbox& mailbox) {
    std::vector<ListedMessage> out;
    // The root's flag is set here because collect tests only children; its path stays "//" even
    // when it is the IPM subtree.
    collect(mailbox.root_folder, "//", mailbox.ipm_subtree_nid, mailbox.root_folder.nid == mailbox.ipm_subtree_nid,
            out, 0);
    return out;
}

// Counted directly: the same number as the listing's length, without it.
uint64_t count_mailbox_messages(const Mailbox& mailbox) { return count_messages(mailbox.root_folder, 0); }

uint64_t count_folders(const MailboxFolder& folder) { return count_below(folder, 0); }

}  // namespace kelvane
