#include "kelvane/pst-format/ndb/data_tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "kelvane/pst-format/flat_id_map.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/ndb/block.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {
namespace {

FormatError bad_tree(BlockId bid, std::string detail) {
    return FormatError::bad_data_tree_block(bid, std::move(detail));
}

// Every BID met below one root, bit 0x1 cleared (0, which the map cannot
// hold, apart): a BID met twice is an error that names the root.
class ListedBlocks {
public:
    ListedBlocks(BlockId root, std::size_t expected) : root_(root) { seen_.reserve(expected); }

    [[nodiscard]] FormatStatus note(BlockId bid) {
        const BlockId key = block_key(bid);
        const bool fresh = key == 0 ? !std::exchange(seen_zero_, true) : seen_.emplace(key, 0).second;
        if (!fresh) return std::unexpected(bad_tree(root_, fmt::format("block 0x{:X} listed twice", bid)));
        return {};
    }

private:
    BlockId root_;
    FlatIdMap<BlockId, uint8_t> seen_;
    bool seen_zero_ = false;
};

// The data bytes found below an internal block against the total it declares.
[[nodiscard]] FormatStatus check_children_total(BlockId bid, uint64_t held, uint64_t declared) {
    if (held != declared) {
        return std::unexpected(bad_tree(bid, fmt::format("children hold {} bytes, header says {}", held, declared)));
    }
    return {};
}

// Walks the tree under an internal root: `on_root(root)` once the root is
// checked, then `on_block(buffer)` for every data block in stream order (the
// buffer is reused for the next block unless the callee takes it).
//
// A data block that `proven` names (only in files without compressed blocks,
// where a block's data is exactly cb bytes) is counted from the block map
// without being read.
template <class OnRoot, class OnBlock>
[[nodiscard]] FormatStatus walk_internal_tree(const PstFile& file, BlockId root, OnRoot&& on_root, OnBlock&& on_block,
                                const ProvenBlockSizes* sizes = nullptr) {
    KV_TRY_ASSIGN(const XBlock top, read_xblock(file, root, false));
    on_root(top);

    uint64_t total = 0;
    ListedBlocks listed(root, top.bids.size());
    std::vector<uint8_t> buffer;
    const bool skip_proven = sizes && *sizes;
    auto read_data = [&](BlockId bid) -> FormatStatus {
        KV_TRY(listed.note(bid));
        if (skip_proven && !is_internal_bid(bid)) {
            if (const auto size = (*sizes)(bid)) return count_tree_data_bytes(root, top.total, total, *size);
        }
        KV_TRY(read_tree_data_block_into(file, root, bid, top.total, total, buffer));
        on_block(buffer);
        return {};
    };

    for (const BlockId entry : top.bids) {
        if (top.level == 1) {
            KV_TRY(read_data(entry));
            continue;
        }
        KV_TRY(listed.note(entry));
        const uint64_t before = total;
        KV_TRY_ASSIGN(const XBlock middle, read_xblock(file, entry, true));
        for (const BlockId data : middle.bids) KV_TRY(read_data(data));
        KV_TRY(check_children_total(entry, total - before, middle.total));
    }
    return check_children_total(root, total, top.total);
}

// How many claims of blocks a pooled walk lets the workers read ahead of the
// consumer: about 4 MiB of blocks however many workers there are, but at
// least one claim a worker, and never more than the pool's own window.
std::size_t blocks_window(const PstFile& file, const OrderedPool& pool) {
    constexpr uint64_t kBytesAhead = uint64_t{4} << 20;
    const FormatGeometry& g = file.geometry();
    const uint64_t per_block = g.compressed_blocks ? 0xFFFF : g.max_block_data;
    const uint64_t claims = kBytesAhead / (pool.chunk() * std::max<uint64_t>(per_block, 1));
    const std::size_t workers = pool.workers();
    return std::min<std::size_t>(std::size_t{4} * workers, std::max<uint64_t>(workers, claims));
}

// The tree under an internal root as walk_internal_tree walks it, its data
// blocks read and checked on the pool's workers and handed to `on_block` on
// the calling thread in stream order. The XBLOCKs of an XXBLOCK are read
// first, up to the first that fails (a read changes nothing in the file);
// each is then noted and checked in its turn, where the one-thread walk
// reads it. Every check is made in the same order, so the blocks handed over
// and the first error are the same; only blocks past an error may be read
// for nothing.
[[nodiscard]] FormatStatus walk_internal_tree_pooled(const PstFile& file, BlockId root, OrderedPool& pool,
                                                     const std::function<void(std::span<const uint8_t>)>& on_block) {
    KV_TRY_ASSIGN(const XBlock top, read_xblock(file, root, false));

    struct Middle {
        BlockId bid = 0;
        std::size_t first = 0;  // its first data block's place in `data`
        uint32_t total = 0;
        std::optional<FormatError> error;  // its read failed; nothing follows
    };
    std::vector<BlockId> data;
    std::vector<Middle> middles;
    if (top.level == 1) {
        data = top.bids;
    } else {
        for (const BlockId entry : top.bids) {
            auto middle = read_xblock(file, entry, true);
            if (!middle) {
                middles.push_back(Middle{entry, data.size(), 0, std::move(middle).error()});
                break;
            }
            middles.push_back(Middle{entry, data.size(), middle->total, std::nullopt});
            data.insert(data.end(), middle->bids.begin(), middle->bids.end());
        }
    }

    uint64_t total = 0;
    ListedBlocks listed(root, top.bids.size());
    // The XBLOCKs up to and including the one whose data blocks start at
    // `at`: the one before closed (its total checked), the next noted.
    std::size_t next_middle = 0;
    uint64_t middle_start = 0;
    auto close_middle = [&]() -> FormatStatus {
        if (next_middle == 0) return {};
        const Middle& m = middles[next_middle - 1];
        return check_children_total(m.bid, total - middle_start, m.total);
    };
    auto enter_middles = [&](std::size_t at) -> FormatStatus {
        while (next_middle < middles.size() && middles[next_middle].first == at) {
            KV_TRY(close_middle());
            const Middle& m = middles[next_middle++];
            KV_TRY(listed.note(m.bid));
            if (m.error) return std::unexpected(*m.error);
            middle_start = total;
        }
        return {};
    };

    struct Read {
        FormatStatus status;
        std::vector<uint8_t> bytes;
    };
    std::optional<FormatError> failure;
    const auto fail = [&](FormatStatus status) {
        if (status) return false;
        failure = std::move(status).error();
        return true;
    };
    const bool done = pool.run<Read>(
        data.size(),
        [&](std::size_t i) {
            Read r;
            if (!is_internal_bid(data[i])) r.status = read_block_into(file, data[i], r.bytes);
            return r;
        },
        [&](std::size_t i, Read& r) {
            if (fail(enter_middles(i)) || fail(listed.note(data[i]))) return false;
            if (is_internal_bid(data[i])) {
                // Refused before anything is read or counted.
                std::vector<uint8_t> none;
                uint64_t unchanged = total;
                return !fail(read_tree_data_block_into(file, root, data[i], top.total, unchanged, none));
            }
            if (fail(std::move(r.status)) || fail(count_tree_data_bytes(root, top.total, total, r.bytes.size()))) {
                return false;
            }
            on_block(r.bytes);
            return true;
        },
        blocks_window(file, pool));
    if (!done) return std::unexpected(std::move(*failure));
    KV_TRY(enter_middles(data.size()));
    KV_TRY(close_middle());
    return check_children_total(root, total, top.total);
}

// What to reserve for the stream under `top`: its declared total, but no
// more than an XBLOCK's entries can hold (each block at most the largest
// block, or the largest inflated block) and no more than one such block per
// alignment unit of the file. Only the reservation is capped: should a damaged
// file hold more, the buffer grows as usual, up to the declared total.
uint64_t reservation_for(const PstFile& file, const XBlock& top) {
    const FormatGeometry& g = file.geometry();
    const uint64_t per_block = g.compressed_blocks ? 0xFFFF : g.max_block_data;
    const uint64_t blocks_in_file = file.byte_source.len() / g.block_alignment;
    uint64_t cap = blocks_in_file > UINT64_MAX / per_block ? UINT64_MAX : blocks_in_file * per_block;
    if (top.level == 1) cap = std::min<uint64_t>(cap, top.bids.size() * per_block);
    return std::min<uint64_t>(cap, top.total);
}

}  // namespace

[[nodiscard]] FormatResult<XBlock> read_xblock(const PstFile& file, BlockId bid, bool level_one_only) {
    if (!is_internal_bid(bid)) return std::unexpected(bad_tree(bid, "expected an internal block"));
    KV_TRY_ASSIGN(const std::vector<uint8_t> data, read_block(file, bid));
    const std::span<const uint8_t> bytes(data);
    if (bytes.size() < 8) return std::unexpected(bad_tree(bid, fmt::format("{} bytes is too short", bytes.size())));
    const uint8_t btype = bytes[0];
    if (btype != 0x01) {
        return std::unexpected(bad_tree(bid, fmt::format("block type 0x{:02X}, expected 0x01", btype)));
    }
    const uint8_t level = bytes[1];
    if (level != 1 && (level != 2 || level_one_only)) {
        return std::unexpected(bad_tree(bid, fmt::format("level {} not allowed here", level)));
    }
    const uint16_t count = read_u16_le(bytes, 2);
    if (count == 0 || bytes.size() != 8 + 8 * uint64_t{count}) {
        return std::unexpected(
            bad_tree(bid, fmt::format("{} entries do not match block size {}", count, bytes.size())));
    }
    const uint32_t total = read_u32_le(bytes, 4);
    if (total > file.limits.max_node_bytes) {
        return std::unexpected(FormatError::size_limit_exceeded("node data", total, file.limits.max_node_bytes));
    }
    XBlock x;
    x.level = level;
    x.total = total;
    x.bids.resize(count);
    for (uint16_t i = 0; i < count; ++i) x.bids[i] = read_u64_le(bytes, 8 + 8 * size_t{i});
    return x;
}

[[nodiscard]] FormatResult<std::vector<std::vector<uint8_t>>> read_data_tree_blocks(const PstFile& file, BlockId root) {
    std::vector<std::vector<uint8_t>> blocks;
    if (!is_internal_bid(root)) {
        KV_TRY_ASSIGN(auto block, read_block(file, root));
        blocks.push_back(std::move(block));
        return blocks;
    }
    KV_TRY(walk_internal_tree(
        file, root, [&](const XBlock&) {},
        [&](std::vector<uint8_t>& block) { blocks.push_back(std::move(block)); }));
    return blocks;
}

FormatStatus visit_data_tree_blocks(const PstFile& file, BlockId root,
                                    const std::function<void(std::span<const uint8_t>)>& on_block) {
    if (!is_internal_bid(root)) {
        std::vector<uint8_t> block;
        KV_TRY(read_block_into(file, root, block));
        on_block(block);
        return {};
    }
    return walk_internal_tree(
        file, root, [](const XBlock&) {}, [&](std::vector<uint8_t>& block) { on_block(block); });
}

FormatStatus visit_data_tree_blocks(const PstFile& file, BlockId root,
                                    const std::function<void(std::span<const uint8_t>)>& on_block,
                                    OrderedPool* pool) {
    if (!pool || pool->workers() == 0 || !is_internal_bid(root) || !file.byte_source.concurrent_reads()) {
        return visit_data_tree_blocks(file, root, on_block);
    }
    return walk_internal_tree_pooled(file, root, *pool, on_block);
}

[[nodiscard]] FormatStatus check_data_tree(const PstFile& file, BlockId root, const ProvenBlocks& proven) {
    ProvenBlockSizes sizes;
    if (proven && !file.geometry().compressed_blocks) {
        sizes = [&](BlockId bid) -> std::optional<uint64_t> {
            if (!proven(bid)) return std::nullopt;
            return find_block(file, bid)->cb;
        };
    }
    return check_data_tree_with_sizes(file, root, sizes);
}

[[nodiscard]] FormatStatus check_data_tree_with_sizes(const PstFile& file, BlockId root, const ProvenBlockSizes& sizes) {
    if (!is_internal_bid(root)) {
        if (sizes && sizes(root)) return {};
        std::vector<uint8_t> block;
        return read_block_into(file, root, block);
    }
    return walk_internal_tree(file, root, [](const XBlock&) {}, [](std::vector<uint8_t>&) {}, &sizes);
}

[[nodiscard]] FormatResult<std::vector<uint8_t>> read_data_tree_bytes(const PstFile& file, BlockId root) {
    if (!is_internal_bid(root)) return read_block(file, root);
    std::vector<uint8_t> stream;
    // One allocation at the declared total (within max_node_bytes once the
    // root is checked); no block is appended that would carry the stream past
    // it. The reservation is capped by what the tree could hold at all, so
    // that a damaged root declaring far more than its blocks or the whole
    // file can hold does not reserve memory for it; a sound tree always gets
    // exactly its declared total.
    KV_TRY(walk_internal_tree(
        file, root, [&](const XBlock& top) { stream.reserve(reservation_for(file, top)); },
        [&](std::vector<uint8_t>& block) { stream.insert(stream.end(), block.begin(), block.end()); }));
    return stream;
}

}  // namespace kelvane
