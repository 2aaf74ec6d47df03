// Proof of one node's data tree and nested subnode trees. The walk keeps its
// own work list (no recursion), refuses nesting deeper than 32 levels and a
// tree that contains itself, proves a tree met twice only once, and holds the
// entries walked for one node to the file's subnode entry budget, so that a
// node whose trees refer back to each other ends with an error, never a
// stack overflow or a hang.
#include <fmt/format.h>

#include <set>
#include <vector>

#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-repair/scan/damage_scan.hpp"

namespace kelvane {
namespace {

constexpr uint32_t kMaxSubnodeNesting = 32;

struct PendingTree {
    BlockId bid = 0;
    uint32_t depth = 0;
    std::vector<BlockId> path;  // the trees above it, outermost first
};

}  // namespace

FormatStatus read_node_trees(const PstFile& file, BlockId data_bid, BlockId subnode_bid) {
    if (data_bid != 0) {
        KV_TRY(read_data_tree_blocks(file, data_bid));
    }
    if (subnode_bid == 0) return {};
    const uint64_t budget = subnode_entry_budget(file);
    uint64_t walked = 0;
    std::set<BlockId> proven;
    std::vector<PendingTree> pending;
    pending.push_back(PendingTree{subnode_bid, 1, {}});
    while (!pending.empty()) {
        PendingTree tree = std::move(pending.back());
        pending.pop_back();
        for (BlockId above : tree.path)
            if (above == tree.bid)
                return std::unexpected(FormatError::bad_subnode_block(tree.bid, "subnode tree contains itself"));
        if (!proven.insert(tree.bid).second) continue;
        if (tree.depth > kMaxSubnodeNesting)
            return std::unexpected(FormatError::bad_subnode_block(
                tree.bid, fmt::format("subnode trees nested more than {} levels", kMaxSubnodeNesting)));
        KV_TRY_ASSIGN(const auto map, read_subnode_tree(file, tree.bid));
        walked += map.size();
        if (walked > budget) return std::unexpected(FormatError::too_many(budget, "subnode entries walked for one node"));
        std::vector<PendingTree> nested;
        for (const SubnodeEntry& entry : map) {
            if (entry.bid_data != 0) KV_TRY(read_data_tree_blocks(file, entry.bid_data));

            if (entry.bid_sub != 0) {
                std::vector<BlockId> path = tree.path;
                path.push_back(tree.bid);
                nested.push_back(PendingTree{entry.bid_sub, tree.depth + 1, std::move(path)});
            }
        }
        // Taken from the back: keep ascending subnode NID order.
        for (auto it = nested.rbegin(); it != nested.rend(); ++it) pending.push_back(std::move(*it));
    }
    return {};
}

}  // namespace kelvane
