#pragma once
// The overview as compact JSON: what kv_open returns and the op "overview"
// answers, the same bytes every time for one open file.
#include <string>

#include "kelvane/pst-export/view/open_file.hpp"
#include "kelvane/pst-reader/report/json_writer.hpp"

namespace kelvane {

// {"store_name","size_bytes","wastebasket","folders","top_folder"}, in this
// order.
void write_overview_json(const ViewOverview& overview, JsonWriter& out);
// {"nid","name","count","unread","search","folders"}, in this order.
void write_folder_json(const ViewFolder& folder, JsonWriter& out);
// The top folder: {"nid","name","count","unread","search"}, the keys of a
// folder without its "folders" (they are the overview's).
void write_top_folder_json(const ViewFolder& folder, JsonWriter& out);
inline void write_json(JsonWriter& out, const ViewFolder& folder) { write_folder_json(folder, out); }

[[nodiscard]] std::string overview_json(const ViewOverview& overview);

}  // namespace kelvane
