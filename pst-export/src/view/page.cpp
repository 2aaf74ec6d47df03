/*
 * Serves one page of a folder's message list, with or without a text query, and writes it as JSON.
 * list_folder_page takes the cached rows, already in row order, and copies out just those inside
 * the window. With a query it tests every row, so matched counts all hits and not only those on
 * the page.
 */
#include "kelvane/pst-export/view/page.hpp"

#include "kelvane/pst-export/view/query.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {

std::expected<FolderPage, ViewError> list_folder_page(OpenFile& file, uint32_t folder, uint64_t offset,
                                                      uint64_t limit, std::string_view query) {
    const std::string normalised = normalise_query(query);
    // Checked here because cached_folder_rows does not turn away an unknown nid.
    if (!file.folder_index.contains(folder)) return std::unexpected(ViewError::no_folder(folder));
    OrderedPool pool(file.row_workers);
    KV_TRY_ASSIGN(FolderRows* const cached, cached_folder_rows(file, folder, &pool));
    FolderRows& rows = *cached;

    FolderPage page;
    page.folder = folder;
    page.total = rows.size();
    page.offset = offset;
    if (normalised.empty()) {
        page.matched = rows.size();
        // An offset at or past the end gives an empty page with its counts set, and the
        // subtraction cannot wrap. Of 10 rows, offset 8 and limit 5 take 2.
        if (offset < rows.size()) {
            const uint64_t take = std::min<uint64_t>(limit, rows.size() - offset);
            page.items.reserve(take);
            for (uint64_t i = offset; i < offset + take; ++i) page.items.push_back(rows.row(i));
        }
        return page;
    }
    rows.prepare_query_forms();
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!rows.matches(i, normalised)) continue;
        // Passing rows before `offset` are only counted; those after the
        // page's end as well.
        if (page.matched >= offset && page.matched - offset < limit) page.items.push_back(rows.row(i));
        // Raised after the test, so there it is the hit's position from 0: offset 2 and limit 2
        // keep hits 2 and 3. Comparing the difference with limit avoids a sum that could overflow.
        ++page.matched;
    }
    return page;
}

void write_row_json(const FolderRow& row, JsonWriter& out) {
    out.begin_object();
    out.member_u64("nid", row.nid);
    out.member_string("subject", row.subject);
    out.member_string("from", row.from);
    out.member("date", row.date);
    out.member_u64("size", row.size);
    out.member_bool("read", row.read);
    out.member_bool("attachments", row.attachments);
    out.member_bool("damaged", row.damaged);
    out.end_object();
}

void write_page_json(const FolderPage& page, JsonWriter& out) {
    out.begin_object();
    out.member_u64("folder", page.folder);
    out.member_u64("total", page.total);
    out.member_u64("matched", page.matched);
    out.member_u64("offset", page.offset);
    out.member("items", page.items);
    out.end_object();
}

std::string page_json(const FolderPage& page) {
    JsonWriter out(JsonStyle::compact);
    write_page_json(page, out);
    return out.take();
}

}  // namespace kelvane
