#pragma once
// The op "search": the rows of every folder of the overview's tree except
// search folders (whose subfolders are searched), filtered by the query, in
// row order across folders.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-export/view/open_file.hpp"
#include "kelvane/pst-export/view/view_error.hpp"

namespace kelvane {

// The folders a search reads, in its order: the top folder (the IPM subtree
// folder itself, with the messages filed in it), then a stack seeded with the
// top-level folders in tree order, so the last top-level folder comes next and
// every folder before its subfolders, later siblings before earlier ones;
// search folders are left out, their subfolders are not.
[[nodiscard]] std::vector<const ViewFolder*> search_folder_order(const ViewOverview& overview);

// The result JSON: {"items":[hits],"matched":n}, keys in ascending byte
// order, each hit {"attachments","damaged","date","folder","folder_name",
// "from","nid","read","size","subject"}; at most `limit` hits, all of them
// counted. The first folder whose rows cannot be read fails the search; rows
// read before stay cached.
[[nodiscard]] std::expected<std::string, ViewError> search_all_folders(OpenFile& file, std::string_view query,
                                                                       uint64_t limit);

}  // namespace kelvane
