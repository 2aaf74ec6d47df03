#pragma once
// A new store from a plan: its standard nodes (message store, name-to-ID map,
// root folder, the four special folders, template tables, receive folder
// table, empty search nodes), the plan's folders and messages, and the file.
#include <cstdint>
#include <span>
#include <vector>

#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-writer/ltp/logical_values.hpp"
#include "kelvane/pst-writer/ltp/writer_error.hpp"
#include "kelvane/pst-writer/output_node.hpp"
#include "kelvane/pst-writer/store/store_plan.hpp"

namespace kelvane {

// The streaming builder (store_node_stream.hpp) makes and writes a store's
// nodes; here are the standard nodes it adds after the plan's folders, the
// fixed nodes' encoders and the image built with the machine's workers.

struct StoreBuildContext;

// Everything of the store but the plan's folders and messages, appended to
// the context after them: "Deleted Items" (its hierarchy row after
// `ipm_rows`, the rows of the plan's top folders), the IPM subtree, "Search
// Root", "IPM_COMMON_VIEWS", the root folder, the message store, the
// name-to-ID map, the template tables, the receive folder table and the
// empty nodes. Row versions continue from the context's counter.
[[nodiscard]] WriterStatus write_standard_nodes(StoreBuildContext& context, const StorePlan& plan,
                                                std::vector<LogicalRow>&& ipm_rows);

// The whole file written into memory (at most 2,147,483,648 bytes) through
// the streaming builder (store_node_stream.hpp) with the machine's pool
// workers: the file's bytes, the same for any number of workers.
[[nodiscard]] WriterResult<std::vector<uint8_t>> build_store_image(const StorePlan& plan);

// The receive folder table 0x62B over its four columns (parent 0).
[[nodiscard]] WriterResult<OutputNode> encode_receive_folder_table(std::span<const LogicalRow> rows);

// The name-to-ID map node 0x61 of a new store: one named property, LID
// 0x8205 of {00062002-0000-0000-C000-000000000046}, as ID 0x8000.
[[nodiscard]] WriterResult<OutputNode> encode_new_store_name_map();

}  // namespace kelvane
