#pragma once
// The op "page": one folder's rows that pass the query, from an offset on, at
// most a limit of them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-export/view/folder_rows.hpp"
#include "kelvane/pst-export/view/open_file.hpp"
#include "kelvane/pst-export/view/view_error.hpp"
#include "kelvane/pst-reader/report/json_writer.hpp"

namespace kelvane {

struct FolderPage {
    uint32_t folder = 0;
    uint64_t total = 0;    // all rows of the folder, damaged ones included
    uint64_t matched = 0;  // rows that pass the query
    uint64_t offset = 0;   // as requested
    std::vector<FolderRow> items;
};

// `query` as the request gave it (normalised here). A NID that is not a
// folder of the overview's tree is NoFolder. Only the rows of the page are
// copied.
[[nodiscard]] std::expected<FolderPage, ViewError> list_folder_page(OpenFile& file, uint32_t folder, uint64_t offset,
                                                                    uint64_t limit, std::string_view query);

// {"folder","total","matched","offset","items"}, in this order.
void write_page_json(const FolderPage& page, JsonWriter& out);
// {"nid","subject","from","date","size","read","attachments","damaged"}, in this order.
void write_row_json(const FolderRow& row, JsonWriter& out);
inline void write_json(JsonWriter& out, const FolderRow& row) { write_row_json(row, out); }

[[nodiscard]] std::string page_json(const FolderPage& page);

}  // namespace kelvane
