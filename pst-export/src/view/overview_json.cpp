#include "kelvane/pst-export/view/overview.hpp"

namespace kelvane {

void write_folder_json(const ViewFolder& folder, JsonWriter& out) {
    out.begin_object();
    out.member_u64("nid", folder.nid);
    out.member_string("name", folder.name);
    out.member_u64("count", folder.count);
    out.member_u64("unread", folder.unread);
    out.member_bool("search", folder.search);
    // At most 64 levels: the tree was verified at open.
    out.member("folders", folder.folders);
    out.end_object();
}

void write_overview_json(const ViewOverview& overview, JsonWriter& out) {
    out.begin_object();
    out.member_string("store_name", overview.store_name);
    out.member_u64("size_bytes", overview.size_bytes);
    out.member_u64("wastebasket", overview.wastebasket);
    out.member("folders", overview.folders);
    out.end_object();
}

std::string overview_json(const ViewOverview& overview) {
    JsonWriter out(JsonStyle::compact);
    write_overview_json(overview, out);
    return out.take();
}

}  // namespace kelvane
