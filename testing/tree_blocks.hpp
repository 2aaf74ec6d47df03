#pragma once
// Helpers over PstImageBuilder for the blocks that data and subnode trees are
// made of: XBLOCK / XXBLOCK, SLBLOCK / SIBLOCK, zlib-compressed blocks of the
// 4 KiB-page variant, and byte sources that count or fail reads.
//
// Header-only so that benchmarks and the fuzz target's tests can use it.
#include <zlib.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kelvane/pst-format/byte_source.hpp"
#include "kelvane/pst-format/ndb/subnode_block.hpp"
#include "pst_image.hpp"

namespace kelvane::testing {

// The data of an XBLOCK (level 1) or XXBLOCK (level 2).
inline std::vector<uint8_t> xblock_bytes(uint8_t level, uint32_t total, std::span<const BlockId> bids,
                                         uint8_t btype = 0x01) {
    std::vector<uint8_t> d(8 + 8 * bids.size());
    put_u8(d, 0, btype);
    put_u8(d, 1, level);
    put_u16(d, 2, static_cast<uint16_t>(bids.size()));
    put_u32(d, 4, total);
    for (std::size_t i = 0; i < bids.size(); ++i) put_u64(d, 8 + 8 * i, bids[i]);
    return d;
}

// The data of an SLBLOCK.
inline std::vector<uint8_t> slblock_bytes(std::span<const SubnodeEntry> entries) {
    std::vector<uint8_t> d(8 + 24 * entries.size());
    put_u8(d, 0, 0x02);
    put_u8(d, 1, 0);
    put_u16(d, 2, static_cast<uint16_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        put_u64(d, 8 + 24 * i, entries[i].nid);
        put_u64(d, 16 + 24 * i, entries[i].bid_data);
        put_u64(d, 24 + 24 * i, entries[i].bid_sub);
    }
    return d;
}

// The data of an SIBLOCK: (key, SLBLOCK BID) pairs.
inline std::vector<uint8_t> siblock_bytes(std::span<const std::pair<uint64_t, BlockId>> entries) {
    std::vector<uint8_t> d(8 + 16 * entries.size());
    put_u8(d, 0, 0x02);
    put_u8(d, 1, 1);
    put_u16(d, 2, static_cast<uint16_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        put_u64(d, 8 + 16 * i, entries[i].first);
        put_u64(d, 16 + 16 * i, entries[i].second);
    }
    return d;
}

inline BlockId add_slblock(PstImageBuilder& b, std::span<const SubnodeEntry> entries) {
    return b.add_internal_block(slblock_bytes(entries));
}
inline BlockId add_siblock(PstImageBuilder& b, std::span<const std::pair<uint64_t, BlockId>> entries) {
    return b.add_internal_block(siblock_bytes(entries));
}

// A zlib stream of `plain`.
inline std::vector<uint8_t> zlib_compress(std::span<const uint8_t> plain, int level = Z_DEFAULT_COMPRESSION) {
    uLongf size = compressBound(static_cast<uLong>(plain.size()));
    std::vector<uint8_t> out(size);
    if (compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), level) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.resize(size);
    return out;
}

// A compressed block of a version-36 image: `stored` as the block's bytes and
// `inflated` in its trailer (by default: a zlib stream of `plain` and its
// size).
inline BlockId add_compressed_block(PstImageBuilder& b, std::span<const uint8_t> plain, bool internal = false) {
    const BlockId bid = b.next_bid(internal);
    b.add_block(bid, zlib_compress(plain), static_cast<uint16_t>(plain.size()));
    return bid;
}
inline BlockId add_raw_compressed_block(PstImageBuilder& b, std::vector<uint8_t> stored, uint16_t inflated,
                                        bool internal = false) {
    const BlockId bid = b.next_bid(internal);
    b.add_block(bid, std::move(stored), inflated);
    return bid;
}

// `data` as a data tree: one data block when it fits, else an XBLOCK over
// blocks of `chunk` bytes, else an XXBLOCK over XBLOCKs of `per_xblock`
// blocks. Returns the root BID.
inline BlockId add_data_tree(PstImageBuilder& b, std::span<const uint8_t> data, std::size_t chunk,
                             std::size_t per_xblock = 0) {
    if (data.size() <= chunk) return b.add_data_block(data);
    std::vector<BlockId> leaves;
    std::vector<uint32_t> sizes;
    for (std::size_t at = 0; at < data.size(); at += chunk) {
        const std::size_t n = std::min(chunk, data.size() - at);
        leaves.push_back(b.add_data_block(data.subspan(at, n)));
        sizes.push_back(static_cast<uint32_t>(n));
    }
    const uint32_t total = static_cast<uint32_t>(data.size());
    if (per_xblock == 0 || leaves.size() <= per_xblock)
        return b.add_internal_block(xblock_bytes(1, total, leaves));
    std::vector<BlockId> middles;
    for (std::size_t i = 0; i < leaves.size(); i += per_xblock) {
        const std::size_t n = std::min(per_xblock, leaves.size() - i);
        uint32_t sum = 0;
        for (std::size_t k = i; k < i + n; ++k) sum += sizes[k];
        middles.push_back(
            b.add_internal_block(xblock_bytes(1, sum, std::span<const BlockId>(leaves).subspan(i, n))));
    }
    return b.add_internal_block(xblock_bytes(2, total, middles));
}

// A memory image read through ReadAt that counts its reads and can be told to
// fail them, as an operating system's read error would.
class CountingSource final : public ReadAt {
public:
    explicit CountingSource(std::vector<uint8_t> image) : image_(std::move(image)) {}
    uint64_t len() const override { return image_.size(); }
    [[nodiscard]] FormatStatus read_at(uint64_t offset, std::span<uint8_t> destination) const override {
        ++reads;
        if (failing) return std::unexpected(FormatError::read_out_of_range(offset, destination.size(), image_.size()));
        return read_memory_at(image_, offset, destination);
    }
    mutable uint64_t reads = 0;
    bool failing = false;

private:
    std::vector<uint8_t> image_;
};

}  // namespace kelvane::testing
