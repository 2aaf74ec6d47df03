/*
 * Writes the store overview as compact JSON, with the folder tree under "folders" and the top
 * folder as an object of its own. Both kinds of folder object share the same leading members, but
 * only those of the tree carry their subfolders.
 */
#include "kelvane/pst-export/view/overview.hpp"

namespace kelvane {

namespace {

// A folder's own members; the top folder has no others.
void write_folder_counts(const ViewFolder& folder, JsonWriter& out) {
    out.member_u64("nid", folder.nid);
    out.member_string("name", folder.name);
    out.member_u64("count", folder.count);
    out.member_u64("unread", folder.unread);
    out.member_bool("search", folder.search);
}

}  // namespace

void write_folder_json(const ViewFolder& folder, JsonWriter& out) {
    out.begin_object();
    write_folder_counts(folder, out);
    // At most 64 levels: the tree was verified at open.
    out.member("folders", folder.folders);
    out.end_object();
}

// build_view_folder fills the children of this folder as well; they are not written here.
void write_top_folder_json(const ViewFolder& folder, JsonWriter& out) {
    out.begin_object();
    write_folder_counts(folder, out);
    out.end_object();
}

void write_overview_json(const ViewOverview& overview, JsonWriter& out) {
    out.begin_object();
    out.member_string("store_name", overview.store_name);
    out.member_u64("size_bytes", overview.size_bytes);
    out.member_u64("wastebasket", overview.wastebasket);
    out.member("folders", overview.folders);
    // The top folder has the same type as the folders of the tree, so its shorter form is chosen
    // by calling its writer directly after the key.
    out.key("top_folder");
    write_top_folder_json(overview.top_folder, out);
    out.end_object();
}

std::string overview_json(const ViewOverview& overview) {
    JsonWriter out(JsonStyle::compact);
    write_overview_json(overview, out);
    return out.take();
}

}  // namespace kelvane
