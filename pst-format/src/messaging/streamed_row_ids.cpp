#include "kelvane/pst-format/messaging/streamed_row_ids.hpp"

#include <fmt/format.h>

#include <span>

#include "kelvane/pst-format/ltp/heap.hpp"
#include "kelvane/pst-format/ltp/heap_page_map.hpp"
#include "kelvane/pst-format/ltp/subnode_data.hpp"
#include "kelvane/pst-format/ltp/table_context.hpp"
#include "kelvane/pst-format/messaging/node_access.hpp"
#include "kelvane/pst-format/ndb/block.hpp"
#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {
namespace {

// A heap on node whose blocks were checked as open_heap checks them, of which
// only the page maps and the first block are held; any other block is read
// again from the file when one of its items is asked for, and then held.
class SparseHeap {
public:
    SparseHeap(const PstFile& file, BlockId root, OrderedPool* pool) : file_(file), root_(root), pool_(pool) {}

    // Reads the node's data tree block by block: the tree's first error, else
    // open_heap's first error over the same blocks.
    [[nodiscard]] FormatStatus read() {
        std::optional<FormatError> heap_error;
        uint64_t index = 0;
        map_start_.push_back(0);
        KV_TRY(visit_data_tree_blocks(file_, root_, [&](std::span<const uint8_t> block) {
            const uint64_t b = index++;
            if (heap_error) return;
            if (b == 0) {
                if (block.size() < 12) {
                    heap_error = FormatError::bad_heap(fmt::format("first block is only {} bytes", block.size()));
                    return;
                }
                if (block[2] != 0xEC) {
                    heap_error = FormatError::bad_heap(fmt::format("signature 0x{:02X}, expected 0xEC", block[2]));
                    return;
                }
                client_signature_ = block[3];
                user_root_ = load_u32_le(block.data() + 4);
            }
            if (auto mapped = append_heap_page_map(b, block, offsets_); !mapped) {
                heap_error = std::move(mapped).error();
                return;
            }
            map_start_.push_back(offsets_.size());
            if (b == 0) first_.assign(block.begin(), block.end());
        }, pool_));
        if (index == 0) return std::unexpected(FormatError::bad_heap("no data blocks"));
        if (heap_error) return std::unexpected(std::move(*heap_error));
        held_.resize(map_start_.size() - 1);
        return {};
    }

    HeapItems items() {
        return HeapItems{client_signature_, user_root_, file_.geometry().max_block_data,
                         [this](uint32_t hid) { return resolve(hid); }};
    }

private:
    // resolve_heap_id over the held page maps, the block read if need be.
    [[nodiscard]] FormatResult<std::span<const uint8_t>> resolve(uint32_t hid) {
        const bool wide = file_.geometry().wide_hids;
        if (heap_id_type(hid) != 0) {
            return std::unexpected(
                FormatError::bad_heap_id(hid, fmt::format("type {} is not a heap ID", heap_id_type(hid))));
        }
        const uint32_t item = heap_id_item_index(hid, wide);
        const uint32_t block = heap_id_block_index(hid, wide);
        if (block >= held_.size()) {
            return std::unexpected(FormatError::bad_heap_id(
                hid, fmt::format("block {} does not exist ({} blocks)", block, held_.size())));
        }
        const std::span<const uint16_t> map =
            std::span<const uint16_t>(offsets_).subspan(map_start_[block], map_start_[block + 1] - map_start_[block]);
        const size_t c_alloc = map.size() - 1;
        if (item == 0 || item > c_alloc) {
            return std::unexpected(FormatError::bad_heap_id(hid, fmt::format("index {} outside 1..{}", item, c_alloc)));
        }
        KV_TRY_ASSIGN(const std::span<const uint8_t> bytes, block_bytes(block));
        return bytes.subspan(map[item - 1], map[item] - map[item - 1]);
    }

    // The data of block `b` (< the block count). The tree was read whole
    // before, so reading a block again finds what the first read found.
    [[nodiscard]] FormatResult<std::span<const uint8_t>> block_bytes(uint32_t b) {
        if (b == 0) return std::span<const uint8_t>(first_);
        if (!held_[b]) {
            KV_TRY(list_blocks());
            KV_TRY_ASSIGN(held_[b], read_block(file_, bids_.at(b)));
        }
        return std::span<const uint8_t>(*held_[b]);
    }

    // The data blocks' BIDs in stream order (only an internal root has more
    // than one block).
    [[nodiscard]] FormatStatus list_blocks() {
        if (!bids_.empty()) return {};
        KV_TRY_ASSIGN(const XBlock top, read_xblock(file_, root_, false));
        if (top.level == 1) {
            bids_ = top.bids;
        } else {
            for (const BlockId entry : top.bids) {
                KV_TRY_ASSIGN(const XBlock middle, read_xblock(file_, entry, true));
                bids_.insert(bids_.end(), middle.bids.begin(), middle.bids.end());
            }
        }
        return {};
    }

    const PstFile& file_;
    BlockId root_;
    OrderedPool* pool_;
    uint8_t client_signature_ = 0;
    uint32_t user_root_ = 0;
    std::vector<uint16_t> offsets_;
    std::vector<size_t> map_start_;
    std::vector<uint8_t> first_;
    // Blocks after the first, held once read again (the outer vector is not
    // resized after the read, so the bytes handed out stay put).
    std::vector<std::optional<std::vector<uint8_t>>> held_;
    std::vector<BlockId> bids_;
};

}  // namespace

FormatResult<std::optional<std::vector<uint32_t>>> stream_node_table_row_ids(const ReadContext& ctx, uint32_t nid) {
    const NodeEntry* entry = find_node(ctx.file, nid);
    if (!entry) return std::optional<std::vector<uint32_t>>{};
    SparseHeap heap(ctx.file, entry->bid_data, ctx.pool);
    if (auto read = heap.read(); !read) return std::unexpected(wrap_in_node(std::move(read).error(), nid));
    SubnodeMap subnodes;
    if (entry->bid_sub != 0) {
        auto tree = read_subnode_tree(ctx.file, entry->bid_sub);
        if (!tree) return std::unexpected(wrap_in_node(std::move(tree).error(), nid));
        subnodes = std::move(*tree);
    }
    auto ids = read_table_row_ids(heap.items(), ctx.limits.max_table_rows,
                                  bind_subnode_block_visitor(subnodes, ctx.file, ctx.pool));
    if (!ids) return std::unexpected(wrap_in_node(std::move(ids).error(), nid));
    return std::optional<std::vector<uint32_t>>{std::move(*ids)};
}

}  // namespace kelvane
