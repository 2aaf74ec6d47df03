#pragma once
// Every message of a loaded mailbox with the folder that lists it, in
// depth-first pre-order, and the counts of messages and folders.
//
// A folder's path ("//" for the root folder, "/" for the IPM subtree, then
// names joined by "/") is for display only: names may contain "/" and repeat,
// so two folders can share a path. Callers tell folders apart by NID and the
// IPM subtree's members by `in_ipm_subtree`, which is decided by position in
// the tree.
#include <cstdint>
#include <string>
#include <vector>

#include "kelvane/pst-split/mailbox.hpp"

namespace kelvane {

struct ListedMessage {
    std::string folder_path;
    const MessageSummary* message = nullptr;  // into the Mailbox
    NodeId folder_nid = 0;
    bool in_ipm_subtree = false;  // the folder is the IPM subtree or lies below it
};

// Valid while the Mailbox lives unchanged.
std::vector<ListedMessage> list_mailbox_messages(const Mailbox& mailbox);

// The path of a child of a folder with path `parent_path`.
std::string child_folder_path(const std::string& parent_path, const MailboxFolder& child, NodeId ipm_subtree_nid);

uint64_t count_mailbox_messages(const Mailbox& mailbox);
// The folders of the subtree, `folder` itself included.
uint64_t count_folders(const MailboxFolder& folder);

}  // namespace kelvane
