#pragma once
// The message store of an opened PST or OST: store node 0x21 read, a
// password-protected PST refused, the IPM subtree found through the store's
// entry IDs (or, in an OST without them, by folder names) and the whole
// folder tree below it verified before the store is handed out.
#include <cstdint>
#include <string>
#include <vector>

#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/messaging/folder_tree.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/read_context.hpp"

namespace kelvane {


// Owns all its data; keeps no reference to the file.
struct MessageStore {
    std::string display_name;
    std::vector<CheckedFolder> folders;  // the verified folders directly below the IPM subtree
    std::vector<FolderProblem> problems;
    uint32_t ipm_subtree_nid = 0;
    uint32_t wastebasket_nid = 0;  // 0 when the IPM subtree was found by folder names
    CryptMethod crypt_method{};
    // The IPM subtree folder itself ("Top of Outlook data file"), which may
    // hold messages of its own: its name, content and unread counts as the
    // tree check verified them, and ipm_subtree_nid. Its subfolders are
    // `folders`; `children` is left empty.
    CheckedFolder ipm_subtree;
};

// `kept_row_ids`, when given, receives the row IDs of the contents tables the
// folder check read (see FolderCheckState). Their blocks are read on the
// workers of the context's pool, or without one of a pool of
// pool_workers_for(file) workers, with the same result.
[[nodiscard]] FormatResult<MessageStore> open_message_store(const ReadContext& ctx, KeptRowIds* kept_row_ids = nullptr);

}  // namespace kelvane
