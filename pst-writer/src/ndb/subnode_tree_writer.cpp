// Subnode trees: SLBLOCKs of up to 340 entries and, above two or more of
// them, one SIBLOCK; nested trees for subnodes with children.
//
// References are counted as soon as they are promised: an entry's bidData and
// bidSub count from the moment the subnode's data and nested tree are written,
// before the SLBLOCK that holds them exists, and an SLBLOCK counts for its
// SIBLOCK as soon as it is written. A reused stream or block is therefore
// always seen with every reference it will get, and no list can push a block
// past the 65,535 references cRef holds; equal subnodes beyond that get a
// fresh copy. When an SLBLOCK or SIBLOCK turns out to be a block already
// stored, the promises its entries made are withdrawn, since the stored copy
// counted them when it was written.
#include <algorithm>

#include <fmt/format.h>

#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/internal_fault.hpp"
#include "ndb_writer.hpp"

namespace kelvane {
namespace {

struct Triple {
    NodeId nid;
    BlockId data;
    BlockId sub;
};


}  // namespace

NdbWriteResult<BlockId> NdbWriter::write_subnode_tree(const std::vector<SubnodeSpec>& subnodes, uint32_t level) {
    if (subnodes.empty()) return BlockId{0};
    if (level > kMaxSubnodeLevel) {
        return std::unexpected(
            NdbWriteError::invalid_input(fmt::format("subnodes nested more than {} levels deep", kMaxSubnodeLevel)));
    }

    std::vector<const SubnodeSpec*> order;
    order.reserve(subnodes.size());
    for (const auto& s : subnodes) order.push_back(&s);
    std::sort(order.begin(), order.end(), [](const SubnodeSpec* a, const SubnodeSpec* b) { return a->nid < b->nid; });
    for (size_t i = 1; i < order.size(); ++i) {
        if (order[i - 1]->nid == order[i]->nid) {
            return std::unexpected(NdbWriteError::invalid_input("duplicate subnode NID"));
        }
    }

    std::vector<Triple> triples;
    triples.reserve(order.size());
    for (const SubnodeSpec* s : order) {
        nids_.note(s->nid);
        KV_TRY_ASSIGN(const BlockId data, write_data_tree(s->data));
        add_ref_if(data);
        KV_TRY_ASSIGN(const BlockId sub, write_subnode_tree(s->children, level + 1));
        add_ref_if(sub);
        triples.push_back({s->nid, data, sub});
    }
    if (triples.size() > kMaxSubnodesPerList) {
        return std::unexpected(NdbWriteError::too_many_subnodes(triples.size()));
    }

    const bool two_levels = triples.size() > slblock_capacity(kGeometryV23);
    std::vector<std::pair<NodeId, BlockId>> leaves;
    std::vector<uint8_t> bytes;
    for (size_t run = 0; run < triples.size(); run += slblock_capacity(kGeometryV23)) {
        const size_t count = std::min(slblock_capacity(kGeometryV23), triples.size() - run);
        bytes.assign(8 + 24 * count, 0);
        bytes[0] = 0x02;
        bytes[1] = 0x00;
        bytes[2] = uint8_t(count);
        bytes[3] = uint8_t(count >> 8);
        for (size_t i = 0; i < count; ++i) {
            const Triple& t = triples[run + i];
            uint8_t* e = bytes.data() + 8 + 24 * i;
            store_u64_le(e, t.nid);
            store_u64_le(e + 8, t.data);
            store_u64_le(e + 16, t.sub);
        }
        KV_TRY_ASSIGN(const WrittenBlockRef written, write_block(bytes, true));
        if (!written.newly_written) {
            for (size_t i = 0; i < count; ++i) {
                drop_ref_if(triples[run + i].data);
                drop_ref_if(triples[run + i].sub);
            }
        }
        if (two_levels) add_ref(written.bid);
        leaves.emplace_back(triples[run].nid, written.bid);
    }
    if (!two_levels) return leaves.front().second;

    bytes.assign(8 + 16 * leaves.size(), 0);
    bytes[0] = 0x02;
    bytes[1] = 0x01;
    bytes[2] = uint8_t(leaves.size());
    bytes[3] = uint8_t(leaves.size() >> 8);
    for (size_t i = 0; i < leaves.size(); ++i) {
        uint8_t* e = bytes.data() + 8 + 16 * i;
        store_u64_le(e, leaves[i].first);
        store_u64_le(e + 8, leaves[i].second);
    }
    KV_TRY_ASSIGN(const WrittenBlockRef written, write_block(bytes, true));
    if (!written.newly_written) {
        for (const auto& leaf : leaves) drop_ref(leaf.second);
    }
    return written.bid;
}

}  // namespace kelvane
