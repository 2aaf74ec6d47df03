#pragma once
// Node access: a node of an opened file, looked up by NID and opened as a
// heap (with its subnode map), a property context or a table context. Every
// failure of the two context openers names the node it was opening, once.
#include <cstdint>
#include <optional>

#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/ltp/heap.hpp"
#include "kelvane/pst-format/ltp/property_context.hpp"
#include "kelvane/pst-format/ltp/table_context.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/read_context.hpp"
#include "kelvane/pst-format/ndb/subnode_budget.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"

namespace kelvane {

// Labels naming what was looked for in a "{} node 0x{} not found" error. They
// are static texts; the error refers to them without copying.
namespace node_label {
inline constexpr const char* kMessageStore = "message store";
inline constexpr const char* kFolder = "folder";
inline constexpr const char* kMessage = "message";
inline constexpr const char* kTable = "table";
}  // namespace node_label

// A node opened as a heap, with its subnode map (empty when it has none).
struct NodeHeap {
    HeapOnNode heap;
    SubnodeMap subnodes;
};

// A node opened as a property context. Refers to its file, which must
// outlive it.
struct NodePropertyContext {
    HeapOnNode heap;
    const PstFile* file = nullptr;
    SubnodeMap subnodes;
    PropertyContext properties;
    uint32_t nid = 0;
};

// A table node opened as a table context, with the heap and subnode map kept
// beside it for resolving the values its cells reference.
struct NodeTable {
    TableContext table;
    NodeHeap heap;
};

// Wraps `error` in the node-context variant naming `nid`, unless it already
// names a node: the innermost node stays and `nid` is dropped.
FormatError wrap_in_node(FormatError error, uint32_t nid);

// A node's heap before its subnode tree is read, and the BID of that tree
// (0 when the node has none).
struct NodeDataHeap {
    HeapOnNode heap;
    BlockId bid_sub = 0;
};

// The steps of open_node_heap that read nothing but the node's data tree:
// lookup, data tree and heap, with the same errors (unwrapped). They change
// nothing in the file, so they may run on a thread of their own when the
// file's byte source allows concurrent reads.
[[nodiscard]] FormatResult<NodeDataHeap> open_node_data_heap(const PstFile& file, uint32_t nid, const char* label);

// The property context over a heap opened by open_node_data_heap and the
// node's subnode map; failures are wrapped with `nid` as
// open_node_property_context wraps them.
[[nodiscard]] FormatResult<NodePropertyContext> open_property_context_of(const PstFile& file, uint32_t nid,
                                                                         HeapOnNode heap, SubnodeMap subnodes);

// The node as a heap with its subnode map. A NID not in the node map fails
// with PST-M001 under `label`; other failures are passed on unwrapped.
[[nodiscard]] FormatResult<NodeHeap> open_node_heap(const PstFile& file, uint32_t nid, const char* label);

// The node as a property context; every failure is wrapped with `nid`.
[[nodiscard]] FormatResult<NodePropertyContext> open_node_property_context(const PstFile& file, uint32_t nid,
                                                                           const char* label);
// The same, its subnode tree read under `budget` (subnode_budget.hpp).
[[nodiscard]] FormatResult<NodePropertyContext> open_node_property_context(const PstFile& file, uint32_t nid,
                                                                           const char* label,
                                                                           const SubnodeBudget& budget);

// The node as a table context, or nothing when the node map has no such node
// (nothing is read then). Failures are wrapped with `nid`. Only
// limits.max_table_rows is read. The heap is released before returning.
[[nodiscard]] FormatResult<std::optional<TableContext>> open_node_table_context(const ReadContext& ctx, uint32_t nid);

// The row IDs of a table node in row order (those of open_node_table_context's
// rows, with the same checks and the same first error), or nothing when the
// node map has no such node; the rows themselves are not kept.
[[nodiscard]] FormatResult<std::optional<std::vector<uint32_t>>> open_node_table_row_ids(const ReadContext& ctx,
                                                                                         uint32_t nid);

// As open_node_table_context, but keeps the table node's heap and subnode map
// for later value reads, so that the node is read once.
[[nodiscard]] FormatResult<std::optional<NodeTable>> open_node_table_with_heap(const ReadContext& ctx, uint32_t nid);

}  // namespace kelvane
