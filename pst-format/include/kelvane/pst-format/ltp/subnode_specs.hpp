#pragma once
// A node's subnodes read whole, each with its data blocks and, recursively,
// its own subnodes, in ascending NID order at every level: the form in which
// the node-database writer takes them when a node is copied.
//
// Subnodes that name one data tree (the writer de-duplicates identical
// blocks, so attachments with the same bytes share their stream) get the same
// shared blocks: each distinct data tree is read, held and counted once per
// collection.
//
// Two bounds hold for one collection:
// - nesting: a subnode tree more than 32 levels below the given map is
//   refused (PST-N017), whatever the reader of subnode trees let through;
// - memory: the data of the distinct data trees read may total at most the
//   larger of max_node_bytes and twice the length of the file (PST-N018
//   "subnode data of one node"). A data tree named again costs nothing, so a
//   sound store whose subnodes share streams never meets the bound; distinct
//   data trees of a small crafted file that all name the same large blocks
//   cannot demand more than it.
//
// The record type is the writer's: any type with `data` (a list of byte
// lists, or a type that takes SharedDataBlocks and then holds them without
// copying), `children` (a list of its own type) and `nid`.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/subnode_block.hpp"
#include "kelvane/pst-format/ndb/subnode_budget.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {

inline constexpr const char* kSubnodeDataLabel = "subnode data of one node";

// The data blocks of one data tree, held once for every subnode that names it.
using SharedDataBlocks = std::shared_ptr<const std::vector<std::vector<uint8_t>>>;

// Where the collection reads from: the data tree under a data BID, and the
// subnode map under a subnode BID (neither 0 when called).
class SubnodeSource {
public:
    virtual ~SubnodeSource() = default;
    [[nodiscard]] virtual FormatResult<std::vector<std::vector<uint8_t>>> read_data_blocks(BlockId bid_data) const = 0;
    [[nodiscard]] virtual FormatResult<SubnodeMap> read_subnodes(BlockId bid_sub) const = 0;
};

// The opened file as a source: read_data_tree_blocks and read_subnode_tree,
// the subnode trees charged to the file's own budget or to `budget`.
class FileSubnodeSource final : public SubnodeSource {
public:
    explicit FileSubnodeSource(const PstFile& file) : FileSubnodeSource(file, SubnodeBudget(file)) {}
    FileSubnodeSource(const PstFile& file, const SubnodeBudget& budget) : file_(file), budget_(budget) {}
    [[nodiscard]] FormatResult<std::vector<std::vector<uint8_t>>> read_data_blocks(BlockId bid_data) const override;
    [[nodiscard]] FormatResult<SubnodeMap> read_subnodes(BlockId bid_sub) const override;

private:
    const PstFile& file_;
    SubnodeBudget budget_;
};

// The memory bound of one collection over `file`.
uint64_t subnode_copy_limit(const PstFile& file);

// The state of one collection: its source, the bytes copied and the bound.
class SubnodeCollector {
public:
    SubnodeCollector(const SubnodeSource& source, uint64_t copy_limit) : source_(source), copy_limit_(copy_limit) {}

    // The data blocks of an entry (none for bidData 0). A data tree met
    // before in this collection is handed out again, neither read nor
    // counted; one read now is counted.
    [[nodiscard]] FormatResult<SharedDataBlocks> data_of(const SubnodeEntry& entry);
    // The subnode map of an entry whose own map lies at `level` (the given
    // map being level 1); empty for bidSub 0.
    [[nodiscard]] FormatResult<SubnodeMap> children_of(const SubnodeEntry& entry, uint32_t level);

    // The bytes of the distinct data trees read so far.
    uint64_t copied_bytes() const { return copied_; }
    uint64_t copy_limit() const { return copy_limit_; }

private:
    const SubnodeSource& source_;
    uint64_t copy_limit_;
    uint64_t copied_ = 0;
    std::unordered_map<BlockId, SharedDataBlocks> held_;  // by data BID
};

// The records of every entry of `subnodes`, whose map lies at `level`.
template <class Spec>
[[nodiscard]] FormatResult<std::vector<Spec>> collect_subnode_records(SubnodeCollector& collector, const SubnodeMap& subnodes,
                                                        uint32_t level = 1) {
    std::vector<Spec> out;
    out.reserve(subnodes.size());
    for (const SubnodeEntry& entry : subnodes) {
        KV_TRY_ASSIGN(SharedDataBlocks data, collector.data_of(entry));
        KV_TRY_ASSIGN(const SubnodeMap own, collector.children_of(entry, level + 1));
        KV_TRY_ASSIGN(auto children, collect_subnode_records<Spec>(collector, own, level + 1));
        Spec spec;
        if constexpr (std::is_assignable_v<decltype((spec.data)), SharedDataBlocks>) {
            spec.data = std::move(data);
        } else {
            spec.data = *data;  // a record type of plain lists: a copy of its own
        }
        spec.children = std::move(children);
        spec.nid = entry.nid;
        out.push_back(std::move(spec));
    }
    return out;
}

// All subnodes of a node's map (borrowed, unchanged) as writer records, their
// subnode trees read under `budget`.
template <class Spec>
[[nodiscard]] FormatResult<std::vector<Spec>> collect_subnode_specs(const PstFile& file, const SubnodeMap& subnodes,
                                                                    const SubnodeBudget& budget) {
    const FileSubnodeSource source(file, budget);
    SubnodeCollector collector(source, subnode_copy_limit(file));
    return collect_subnode_records<Spec>(collector, subnodes);
}

// The same under the file's own budget.
template <class Spec>
[[nodiscard]] FormatResult<std::vector<Spec>> collect_subnode_specs(const PstFile& file, const SubnodeMap& subnodes) {
    return collect_subnode_specs<Spec>(file, subnodes, SubnodeBudget(file));
}

// The same, consuming the map.
template <class Spec>
[[nodiscard]] FormatResult<std::vector<Spec>> read_subnode_specs(const PstFile& file, SubnodeMap subnodes) {
    return collect_subnode_specs<Spec>(file, subnodes);
}

}  // namespace kelvane
