#pragma once
// The viewer state of one open store: the opened file, the overview computed
// once at open (store name, size, wastebasket, the folder tree below the IPM
// subtree with its counts, the IPM subtree folder itself with its own
// counts), the index of the folders that "page" accepts, the
// rows of every folder read so far, and the reader limits every later read
// uses. One request at a time works on it (the caller serialises).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelvane/pst-export/view/folder_rows.hpp"
#include "kelvane/pst-export/view/view_error.hpp"
#include "kelvane/pst-format/messaging/folder_tree.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-format/ndb/subnode_map.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"

namespace kelvane {

class OrderedPool;

struct ViewFolder {
    std::string name;
    std::vector<ViewFolder> folders;  // by name bytes, then NID
    uint64_t count = 0;               // PidTagContentCount, proven against the contents table
    uint64_t unread = 0;              // PidTagContentUnreadCount
    uint32_t nid = 0;
    bool search = false;              // NID type 3
};

struct ViewOverview {
    std::string store_name;
    uint64_t size_bytes = 0;           // the input file's size at open
    uint32_t wastebasket = 0;          // Deleted Items; 0 when the store names none
    std::vector<ViewFolder> folders;   // directly below the IPM subtree
    // The IPM subtree folder itself, the top of the tree, with the messages
    // filed in it ("folders" empty: its subfolders are the list above).
    ViewFolder top_folder;
};

struct OpenFile {
    PstFile store;
    ViewOverview overview;
    // Every folder of the overview's tree, at any depth, and its top folder:
    // NID -> search folder.
    std::unordered_map<uint32_t, bool> folder_index;
    // Rows of the folders read so far; an entry never changes once made.
    std::unordered_map<uint32_t, std::unique_ptr<FolderRows>> row_cache;
    ReaderLimits limits;
    // The attachment objects of the message whose attachment list was read
    // last (by "message" or kv_attachment): entry k is the object of the
    // list's index k. kv_attachment on that message reads that one object.
    struct AttachmentObjects {
        uint32_t message = 0;
        std::vector<SubnodeEntry> objects;
    };
    std::optional<AttachmentObjects> attachment_objects = std::nullopt;
    // Worker threads that read a folder's messages while a request loads its
    // rows (0: all on the calling thread): one a core when the file allows
    // concurrent reads. The threads live for one request.
    unsigned row_workers = 0;
};

// Opens the store over `file` (taken over, closed on failure) and builds the
// overview and the folder index. A reading failure is kind CannotOpen with
// the reading error's display text.
[[nodiscard]] std::expected<std::unique_ptr<OpenFile>, ViewError> open_viewer(InputFile file,
                                                                             const ReaderLimits& limits);

// The ViewFolder of a verified folder and, recursively, of its subfolders;
// each one is entered in `folder_index`.
[[nodiscard]] ViewFolder build_view_folder(const CheckedFolder& folder,
                                           std::unordered_map<uint32_t, bool>& folder_index);

// The rows of `folder` (a key of folder_index), read and cached on first use.
// A search folder has no rows and nothing is read for it. A contents table
// that cannot be opened fails with CannotOpen "folder 0x{}: {}" and nothing
// is cached. The messages are read on `pool`'s workers when one is given.
[[nodiscard]] std::expected<FolderRows*, ViewError> cached_folder_rows(OpenFile& file, uint32_t folder,
                                                                       OrderedPool* pool = nullptr);

}  // namespace kelvane
