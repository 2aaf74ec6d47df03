/*
 * Opens a store for viewing and keeps what later requests share. open_viewer reads the folder tree
 * and copies it into the overview, while build_view_folder notes for every folder it visits
 * whether it is a search folder. cached_folder_rows consults those notes and loads a folder's rows
 * on the first request; later requests get the same rows from the cache.
 */
#include <utility>

#include "kelvane/pst-export/view/open_file.hpp"
#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/messaging/message_store.hpp"
#include "kelvane/pst-format/ndb/pst_source.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {

ViewFolder build_view_folder(const CheckedFolder& folder, std::unordered_map<uint32_t, bool>& folder_index) {
    ViewFolder view;
    view.name = folder.name;
    view.count = folder.content_count;
    view.unread = folder.unread_count;
    view.nid = folder.nid;
    view.search = nid::type_of(folder.nid) == nid::kTypeSearchFolder;
    folder_index[folder.nid] = view.search;
    view.folders.reserve(folder.children.size());
    // The verified tree is at most 64 levels deep, so recursion is bounded.
    for (const CheckedFolder& child : folder.children) view.folders.push_back(build_view_folder(child, folder_index));
    return view;
}

std::expected<std::unique_ptr<OpenFile>, ViewError> open_viewer(InputFile file, const ReaderLimits& limits) {
    // Read first, because the file is moved into the source on the next line.
    const uint64_t size = file.size();
    auto pst = open_pst(PstSource(make_file_source(std::move(file))), limits);
    if (!pst) return std::unexpected(ViewError::cannot_open(pst.error().to_string()));
    auto store = open_message_store(ReadContext(*pst, limits));
    if (!store) return std::unexpected(ViewError::cannot_open(store.error().to_string()));

    auto open = std::make_unique<OpenFile>(OpenFile{std::move(*pst), {}, {}, {}, limits});
    // Asks the store inside the new object, since *pst has been moved from.
    open->row_workers = pool_workers_for(open->store);
    open->overview.store_name = std::move(store->display_name);
    open->overview.size_bytes = size;
    open->overview.wastebasket = store->wastebasket_nid;
    open->overview.folders.reserve(store->folders.size());
    for (const CheckedFolder& folder : store->folders)
        open->overview.folders.push_back(build_view_folder(folder, open->folder_index));
    // The top folder's own messages are paged and searched like any folder's.
    open->overview.top_folder = build_view_folder(store->ipm_subtree, open->folder_index);
    return open;
}

// The cache owns the rows. They sit behind a unique_ptr, so the returned pointer stays valid when
// the map grows.
std::expected<FolderRows*, ViewError> cached_folder_rows(OpenFile& file, uint32_t folder, OrderedPool* pool) {
    if (auto cached = file.row_cache.find(folder); cached != file.row_cache.end()) return cached->second.get();
    auto rows = std::make_unique<FolderRows>();
    const auto indexed = file.folder_index.find(folder);
    // A search folder gets an empty list, which is cached too; a nid missing from the index is
    // still loaded. A failed load returns before the emplace, so the next request tries again.
    if (indexed == file.folder_index.end() || !indexed->second) {
        // A folder not read before is read as the file is now.
        drop_read_window();
        KV_TRY_ASSIGN(*rows, load_folder_rows(ReadContext(file.store, file.limits, pool), folder));
    }
    FolderRows* kept = rows.get();
    file.row_cache.emplace(folder, std::move(rows));
    return kept;
}

}  // namespace kelvane
