#include "kelvane/pst-export/view/search.hpp"

#include <algorithm>

#include "kelvane/pst-export/view/folder_rows.hpp"
#include "kelvane/pst-export/view/page.hpp"
#include "kelvane/pst-export/view/query.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-reader/report/json_writer.hpp"

namespace kelvane {
namespace {

struct SearchedFolder {
    const ViewFolder* folder;
    const FolderRows* rows;
};

// One hit: a row of one searched folder, by index. The hit list is sorted as
// these small references; rows are copied only into the result.
struct Hit {
    uint32_t folder;  // index into the searched folders
    uint32_t row;
};

void write_hit(const SearchedFolder& searched, size_t index, JsonWriter& out) {
    const FolderRow row = searched.rows->row(index);
    // A value object: keys in ascending byte order.
    out.begin_object();
    out.member_bool("attachments", row.attachments);
    out.member_bool("damaged", row.damaged);
    out.member("date", row.date);
    out.member_u64("folder", searched.folder->nid);
    out.member_string("folder_name", searched.folder->name);
    out.member_string("from", row.from);
    out.member_u64("nid", row.nid);
    out.member_bool("read", row.read);
    out.member_u64("size", row.size);
    out.member_string("subject", row.subject);
    out.end_object();
}

}  // namespace

std::vector<const ViewFolder*> search_folder_order(const ViewOverview& overview) {
    std::vector<const ViewFolder*> order;
    // The top folder first: it comes before every folder below it.
    if (!overview.top_folder.search) order.push_back(&overview.top_folder);
    std::vector<const ViewFolder*> stack;
    for (const ViewFolder& top : overview.folders) stack.push_back(&top);
    while (!stack.empty()) {
        const ViewFolder* folder = stack.back();
        stack.pop_back();
        if (!folder->search) order.push_back(folder);
        for (const ViewFolder& child : folder->folders) stack.push_back(&child);
    }
    return order;
}

std::expected<std::string, ViewError> search_all_folders(OpenFile& file, std::string_view query, uint64_t limit) {
    const std::string normalised = normalise_query(query);
    std::vector<SearchedFolder> searched;
    std::vector<Hit> hits;
    // One pool for the whole search: its threads start with the first folder
    // large enough to share out, and end with the search.
    OrderedPool pool(file.row_workers);
    for (const ViewFolder* folder : search_folder_order(file.overview)) {
        KV_TRY_ASSIGN(FolderRows* const cached, cached_folder_rows(file, folder->nid, &pool));
        FolderRows& rows = *cached;

        const auto slot = static_cast<uint32_t>(searched.size());
        searched.push_back({folder, &rows});
        if (!normalised.empty()) rows.prepare_query_forms();
        for (size_t i = 0; i < rows.size(); ++i) {
            if (normalised.empty() || rows.matches(i, normalised)) hits.push_back({slot, static_cast<uint32_t>(i)});
        }
    }
    // Each folder's rows are already in row order; the stable sort merges the
    // folders and keeps hits that compare equal in collection order.
    std::stable_sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) {
        return searched[a.folder].rows->before(a.row, *searched[b.folder].rows, b.row);
    });

    JsonWriter out(JsonStyle::compact);
    out.begin_object();
    out.key("items").begin_array();
    const uint64_t kept = std::min<uint64_t>(limit, hits.size());
    for (uint64_t i = 0; i < kept; ++i) write_hit(searched[hits[i].folder], hits[i].row, out);
    out.end_array();
    out.member_u64("matched", hits.size());
    out.end_object();
    return out.take();
}

}  // namespace kelvane
