#pragma once
// A builder of PST file images for tests and benchmarks: the Unicode header
// with both CRCs, node and block B-trees of any depth (pages with signatures,
// CRCs and trailers), block slots with trailers, and the allocation map pages
// (with the legacy PMap/FMap/FPMap pages of the 512-byte variant).
//
// Version 23 images have 512-byte pages and 64-byte block alignment, version
// 36 images 4 KiB pages, 512-byte alignment and 24-byte block trailers.
//
// Typical use:
//   PstImageBuilder b({.version = 23});
//   BlockId data = b.add_data_block(bytes);
//   b.add_node({.nid = 0x21, .bid_data = data});
//   PstImage image = b.build();
//   image.put_u8(image.nbt_root().ib + 3, 0x77); image.reseal_page(image.nbt_root().ib);
//
// Header-only so that benchmarks can use it without the test libraries.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <array>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvane/pst-format/crc.hpp"
#include "kelvane/pst-format/encoding.hpp"
#include "kelvane/pst-format/header.hpp"
#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-format/ndb/btree_maps.hpp"
#include "byte_patch.hpp"

namespace kelvane::testing {

inline const FormatGeometry& geometry_of_version(uint16_t version) {
    return version == 36 ? kGeometryV36 : kGeometryV23;
}

// ---- header ----------------------------------------------------------------

inline constexpr std::size_t kHdrFileEof = 184;
inline constexpr std::size_t kHdrAMapLast = 192;
inline constexpr std::size_t kHdrNbtBid = 216;
inline constexpr std::size_t kHdrNbtIb = 224;
inline constexpr std::size_t kHdrBbtBid = 232;
inline constexpr std::size_t kHdrBbtIb = 240;
inline constexpr std::size_t kHdrAMapValid = 248;
inline constexpr std::size_t kHdrSentinel = 512;
inline constexpr std::size_t kHdrCryptMethod = 513;

// Recomputes dwCRCPartial and dwCRCFull of a header in place.
inline void reseal_header(std::span<uint8_t> header) {
    put_u32(header, 4, update_crc32(0, header.subspan(8, 471)));
    put_u32(header, 524, update_crc32(0, header.subspan(8, 516)));
}

// ---- pages -----------------------------------------------------------------

// Recomputes the page CRC (B-tree, allocation map and legacy map pages).
inline void reseal_page(std::span<uint8_t> page, const FormatGeometry& g) {
    put_u32(page, g.page_data_size + 4, update_crc32(0, page.first(g.page_data_size)));
}

// Fills one page: trailer (type, signature, CRC, BID), counts and entries.
// `signature` 0 is written as is for map pages; B-tree pages pass the computed
// signature.
inline void write_page_trailer(std::span<uint8_t> page, const FormatGeometry& g, uint8_t type, uint16_t signature,
                               uint64_t bid) {
    const std::size_t t = g.page_data_size;
    put_u8(page, t, type);
    put_u8(page, t + 1, type);
    put_u16(page, t + 2, signature);
    put_u64(page, t + 8, bid);
    reseal_page(page, g);
}

// Writes a B-tree page: `entries` holds entry_count entries of entry_size
// bytes, laid out from offset 0.
inline void write_btree_page(std::span<uint8_t> page, const FormatGeometry& g, uint64_t ib, uint64_t bid,
                             uint8_t type, uint8_t level, uint32_t entry_count, uint32_t entry_max,
                             uint8_t entry_size, std::span<const uint8_t> entries) {
    std::fill(page.begin(), page.end(), uint8_t{0});
    if (entries.size() > g.btree_entry_area) throw std::length_error("B-tree entries do not fit the page");
    std::copy(entries.begin(), entries.end(), page.begin());
    const std::size_t a = g.btree_entry_area;
    if (g.wide_btree_counts) {
        put_u16(page, a, static_cast<uint16_t>(entry_count));
        put_u16(page, a + 2, static_cast<uint16_t>(entry_max));
        put_u8(page, a + 4, entry_size);
        put_u8(page, a + 5, level);
    } else {
        put_u8(page, a, static_cast<uint8_t>(entry_count));
        put_u8(page, a + 1, static_cast<uint8_t>(entry_max));
        put_u8(page, a + 2, entry_size);
        put_u8(page, a + 3, level);
    }
    write_page_trailer(page, g, type, compute_signature(ib, bid), bid);
}

// ---- blocks ----------------------------------------------------------------

// Writes a block slot: the stored bytes, zero fill and the trailer. `inflated`
// is written at trailer offset 18 where the variant has it.
inline void write_block_slot(std::span<uint8_t> slot, const FormatGeometry& g, uint64_t ib, BlockId bid,
                             std::span<const uint8_t> stored, uint16_t inflated) {
    std::fill(slot.begin(), slot.end(), uint8_t{0});
    std::copy(stored.begin(), stored.end(), slot.begin());
    const std::size_t t = slot.size() - g.block_trailer_size;
    put_u16(slot, t, static_cast<uint16_t>(stored.size()));
    put_u16(slot, t + 2, compute_signature(ib, bid));
    put_u32(slot, t + 4, update_crc32(0, stored));
    put_u64(slot, t + 8, bid);
    if (g.compressed_blocks) put_u16(slot, t + 18, inflated);
}

// ---- allocation map placement ---------------------------------------------

// The legacy map pages (type, fill) that follow AMap page i of a 512-byte file.
inline std::vector<std::pair<uint8_t, uint8_t>> legacy_pages_after_amap(uint64_t i) {
    std::vector<std::pair<uint8_t, uint8_t>> pages;
    if (i % 8 == 0) pages.push_back({0x83, 0xFF});
    if (i >= 128 && (i - 128) % 496 == 0) pages.push_back({0x82, 0x00});
    if (i >= 8192 && (i - 8192) % 31744 == 0) pages.push_back({0x85, 0xFF});
    return pages;
}

// ---- output sinks ------------------------------------------------------------

class ImageSink {
public:
    virtual ~ImageSink() = default;
    // Called once before any write with the final length of the image.
    virtual void begin(uint64_t length) = 0;
    virtual void write(uint64_t offset, std::span<const uint8_t> bytes) = 0;
    virtual void finish() = 0;
};

class MemorySink final : public ImageSink {
public:
    std::vector<uint8_t> bytes;
    void begin(uint64_t length) override { bytes.assign(length, 0); }
    void write(uint64_t offset, std::span<const uint8_t> b) override {
        if (offset > bytes.size() || b.size() > bytes.size() - offset) throw std::out_of_range("image write");
        std::copy(b.begin(), b.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    void finish() override {}
};

// ---- the image -----------------------------------------------------------------

// One B-tree page of a built image.
struct ImagePage {
    uint64_t ib = 0;
    BlockId bid = 0;
    uint8_t type = 0;   // 0x81 node B-tree, 0x80 block B-tree
    uint8_t level = 0;  // 0 leaf
    std::vector<uint64_t> keys;  // the keys of its entries, as stored
};

struct PstImage {
    std::vector<uint8_t> bytes;
    FormatGeometry geometry = kGeometryV23;
    // Pages of each tree, leaves first, each level in key order; the root last.
    std::vector<ImagePage> nbt_pages;
    std::vector<ImagePage> bbt_pages;
    std::vector<BlockEntry> blocks;             // written blocks (BID as given, ib, cb), ascending BID
    std::vector<uint64_t> amap_offsets;         // allocation map pages written
    uint64_t file_eof = 0;                      // ibFileEof (before any trailing bytes)

    std::span<uint8_t> span() { return bytes; }
    const ImagePage& nbt_root() const { return nbt_pages.back(); }
    const ImagePage& bbt_root() const { return bbt_pages.back(); }
    // The pages of one level of a tree, in key order.
    std::vector<const ImagePage*> level_pages(uint8_t type, uint8_t level) const {
        std::vector<const ImagePage*> out;
        for (const ImagePage& p : type == 0x81 ? nbt_pages : bbt_pages)
            if (p.level == level) out.push_back(&p);
        return out;
    }
    // The written block with exactly this BID.
    const BlockEntry& block(BlockId bid) const {
        auto it = std::lower_bound(blocks.begin(), blocks.end(), bid,
                                   [](const BlockEntry& e, BlockId b) { return e.bid < b; });
        if (it == blocks.end() || it->bid != bid) throw std::out_of_range("no such block in the image");
        return *it;
    }
    uint64_t block_offset(BlockId bid) const { return block(bid).ib; }

    void put_u8(uint64_t off, uint8_t v) { testing::put_u8(bytes, off, v); }
    void put_u16(uint64_t off, uint16_t v) { testing::put_u16(bytes, off, v); }
    void put_u32(uint64_t off, uint32_t v) { testing::put_u32(bytes, off, v); }
    void put_u64(uint64_t off, uint64_t v) { testing::put_u64(bytes, off, v); }
    uint8_t get_u8(uint64_t off) const { return bytes.at(off); }
    uint64_t get_le(uint64_t off, std::size_t width) const {
        uint64_t v = 0;
        for (std::size_t i = width; i-- > 0;) v = (v << 8) | bytes.at(off + i);
        return v;
    }

    std::span<uint8_t> page(uint64_t ib) { return span().subspan(ib, geometry.page_size); }
    // Header CRCs after patching the header.
    void reseal_header() { testing::reseal_header(span().first(kPstHeaderSize)); }
    // The page CRC after patching a page.
    void reseal_page(uint64_t ib) { testing::reseal_page(page(ib), geometry); }
    // The block CRC after patching the stored bytes of a block.
    void reseal_block(BlockId bid) {
        const BlockEntry& b = block(bid);
        put_u32(block_trailer_offset(bid) + 4, update_crc32(0, span().subspan(b.ib, b.cb)));
    }
    // Offset of the trailer of a written block.
    uint64_t block_trailer_offset(BlockId bid) const {
        const BlockEntry& b = block(bid);
        return b.ib + block_slot_size(b.cb, geometry) - geometry.block_trailer_size;
    }
    // Offset of the i-th entry of a page.
    uint64_t entry_offset(const ImagePage& p, uint32_t i) const {
        const uint32_t size = p.type == 0x81 && p.level == 0 ? 32 : 24;
        return p.ib + uint64_t{i} * size;
    }
};

struct ImageOptions {
    uint16_t version = 23;
    CryptMethod crypt = CryptMethod::none;
    bool ost = false;
    // Entries per page; 0 means as many as fit. Small values give deep trees.
    uint32_t max_leaf_entries = 0;
    uint32_t max_branch_entries = 0;
    uint8_t amap_valid = 2;
    // Zero bytes written after ibFileEof.
    uint64_t trailing_bytes = 0;
    // End the file at the end of its last allocation map interval, as real
    // files do (0x4400 + k x 0x3E000 or 0x22000 + k x 0xFE8000 bytes). Off, the
    // file ends right after its last page or block, which keeps version-36
    // images small.
    bool whole_amap_intervals = true;
    // Lay the B-tree pages out before the blocks (default: after them).
    bool pages_first = false;
};

class PstImageBuilder {
public:
    explicit PstImageBuilder(ImageOptions options = {})
        : options_(options), g_(geometry_of_version(options.version)) {}

    const FormatGeometry& geometry() const { return g_; }
    const ImageOptions& options() const { return options_; }

    // A fresh BID, external or internal (bit 0x2).
    BlockId next_bid(bool internal = false) {
        const BlockId bid = next_block_index_ * 4 + (internal ? 2 : 0);
        ++next_block_index_;
        return bid;
    }

    // A data block holding `plain`, encoded by the image's method; returns its
    // BID.
    BlockId add_data_block(std::span<const uint8_t> plain, uint16_t cref = 2) {
        const BlockId bid = next_bid(false);
        std::vector<uint8_t> stored(plain.begin(), plain.end());
        encode_block_data(options_.crypt, bid, stored);
        add_block(bid, std::move(stored), std::nullopt, cref);
        return bid;
    }
    // An internal block (XBLOCK, SLBLOCK, ...) holding `data` as stored.
    BlockId add_internal_block(std::span<const uint8_t> data, uint16_t cref = 2) {
        const BlockId bid = next_bid(true);
        add_block(bid, std::vector<uint8_t>(data.begin(), data.end()), std::nullopt, cref);
        return bid;
    }
    // Any block under any BID, its bytes exactly as stored (already encoded or
    // compressed); `inflated` is the inflated size of a version-36 trailer
    // (default: the stored size).
    void add_block(BlockId bid, std::vector<uint8_t> stored, std::optional<uint16_t> inflated = std::nullopt,
                   uint16_t cref = 2) {
        if (stored.size() > g_.max_block_data) throw std::length_error("block too large");
        const uint16_t cb = static_cast<uint16_t>(stored.size());
        blocks_.push_back(Block{bid, std::move(stored), inflated.value_or(cb), cref});
    }
    // An empty (cb 0) data block with a fresh BID, the cheapest block there is.
    BlockId add_empty_block() {
        const BlockId bid = next_bid(false);
        blocks_.push_back(Block{bid, {}, 0, 1});
        return bid;
    }
    // A block B-tree entry with no block written for it (for entries that
    // point anywhere).
    void add_bbt_entry(const BlockEntry& entry) { raw_bbt_.push_back(entry); }
    // A node B-tree entry.
    void add_node(const NodeEntry& node) { nodes_.push_back(node); }
    // The 32 rgnid counters of the header; by default each node type's
    // counter is one above the highest NID index of that type in the image.
    void set_nid_counters(const std::array<uint32_t, 32>& counters) { nid_counters_ = counters; }

    std::size_t block_count() const { return blocks_.size(); }

    PstImage build() const {
        MemorySink sink;
        PstImage image = build_into(sink);
        image.bytes = std::move(sink.bytes);
        return image;
    }

    // Lays the image out and writes it into `sink`; the returned image has no
    // bytes (they went to the sink).
    PstImage build_into(ImageSink& sink) const {
        PstImage image;
        image.geometry = g_;
        Layout layout(g_);

        uint64_t page_bid_index = next_block_index_ + 1;
        auto next_page_bid = [&] { return (page_bid_index++) * 4; };
        std::vector<PlannedPage> nbt_plan, bbt_plan;
        const std::size_t bbt_count = blocks_.size() + raw_bbt_.size();
        if (options_.pages_first) {
            nbt_plan = plan_tree(nodes_.size(), 32, layout, next_page_bid);
            bbt_plan = plan_tree(bbt_count, 24, layout, next_page_bid);
        }
        // Blocks, in the order added.
        std::vector<uint64_t> block_ib(blocks_.size());
        for (std::size_t i = 0; i < blocks_.size(); ++i)
            block_ib[i] = layout.allocate(block_slot_size(blocks_[i].stored.size(), g_), g_.block_alignment);
        if (!options_.pages_first) {
            nbt_plan = plan_tree(nodes_.size(), 32, layout, next_page_bid);
            bbt_plan = plan_tree(bbt_count, 24, layout, next_page_bid);
        }

        // Leaf entries of both trees, sorted by key.
        std::vector<NodeEntry> nodes = nodes_;
        std::stable_sort(nodes.begin(), nodes.end(), [](const NodeEntry& a, const NodeEntry& b) { return a.nid < b.nid; });
        std::vector<BlockEntry> bbt;
        bbt.reserve(blocks_.size() + raw_bbt_.size());
        for (std::size_t i = 0; i < blocks_.size(); ++i)
            bbt.push_back({blocks_[i].bid, block_ib[i], static_cast<uint16_t>(blocks_[i].stored.size()), blocks_[i].cref});
        bbt.insert(bbt.end(), raw_bbt_.begin(), raw_bbt_.end());
        std::stable_sort(bbt.begin(), bbt.end(), [](const BlockEntry& a, const BlockEntry& b) { return a.bid < b.bid; });


        const uint64_t eof =
            options_.whole_amap_intervals ? layout.amap_offset(layout.last_interval() + 1) : layout.end();
        image.file_eof = eof;
        sink.begin(eof + options_.trailing_bytes);

        // Blocks.
        std::vector<uint8_t> slot;
        for (std::size_t i = 0; i < blocks_.size(); ++i) {
            const Block& b = blocks_[i];
            slot.assign(block_slot_size(b.stored.size(), g_), 0);
            write_block_slot(slot, g_, block_ib[i], b.bid, b.stored, b.inflated);
            sink.write(block_ib[i], slot);
        }
        image.blocks.reserve(blocks_.size());
        for (std::size_t i = 0; i < blocks_.size(); ++i)
            image.blocks.push_back({blocks_[i].bid, block_ib[i], static_cast<uint16_t>(blocks_[i].stored.size()),
                                    blocks_[i].cref});
        std::stable_sort(image.blocks.begin(), image.blocks.end(),
                         [](const BlockEntry& a, const BlockEntry& b) { return a.bid < b.bid; });

        // B-tree pages.
        auto node_entry_bytes = [&](std::size_t i, std::span<uint8_t> out) {
            const NodeEntry& n = nodes[i];
            put_u64(out, 0, n.nid);
            put_u64(out, 8, n.bid_data);
            put_u64(out, 16, n.bid_sub);
            put_u32(out, 24, n.nid_parent);
        };
        auto node_key = [&](std::size_t i) -> uint64_t { return nodes[i].nid; };
        auto block_entry_bytes = [&](std::size_t i, std::span<uint8_t> out) {
            const BlockEntry& e = bbt[i];
            put_u64(out, 0, e.bid);
            put_u64(out, 8, e.ib);
            put_u16(out, 16, e.cb);
            put_u16(out, 18, e.cref);
        };
        auto block_key_of = [&](std::size_t i) -> uint64_t { return bbt[i].bid; };
        write_tree(nbt_plan, 0x81, 32, node_entry_bytes, node_key, sink, image.nbt_pages);
        write_tree(bbt_plan, 0x80, 24, block_entry_bytes, block_key_of, sink, image.bbt_pages);

        // Allocation maps.
        uint64_t free_bytes = 0;
        std::vector<uint8_t> page(g_.page_size);
        for (uint64_t k = 0; k <= layout.last_interval(); ++k) {
            const uint64_t at = layout.amap_offset(k);
            std::fill(page.begin(), page.end(), uint8_t{0});
            const std::vector<uint8_t>& bits = layout.bits(k);
            std::copy(bits.begin(), bits.end(), page.begin());
            for (uint8_t byte : bits) free_bytes += (8 - static_cast<uint64_t>(__builtin_popcount(byte))) * g_.amap_unit;
            write_page_trailer(page, g_, 0x84, 0, at);
            sink.write(at, page);
            image.amap_offsets.push_back(at);
            if (g_.has_legacy_maps) {
                uint64_t legacy_at = at + g_.page_size;
                for (auto [type, fill] : legacy_pages_after_amap(k)) {
                    std::fill(page.begin(), page.end(), uint8_t{0});
                    std::fill(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(g_.page_data_size), fill);
                    write_page_trailer(page, g_, type, 0, legacy_at);
                    sink.write(legacy_at, page);
                    legacy_at += g_.page_size;
                }
            }
        }

        // Header.
        std::vector<uint8_t> h(kPstHeaderSize, 0);
        std::span<uint8_t> hs(h);
        h[0] = 0x21, h[1] = 0x42, h[2] = 0x44, h[3] = 0x4E;
        put_u16(hs, 8, options_.ost ? 0x4F53 : 0x4D53);
        put_u16(hs, 10, options_.version);
        put_u16(hs, 12, 19);
        put_u8(hs, 14, 1);
        put_u8(hs, 15, 1);
        put_u64(hs, 32, page_bid_index * 4);  // bidNextP
        put_u32(hs, 40, 1);                   // dwUnique
        std::array<uint32_t, 32> counters{};
        if (nid_counters_) {
            counters = *nid_counters_;
        } else {
            for (const NodeEntry& n : nodes_) counters[n.nid & 0x1F] = std::max(counters[n.nid & 0x1F], (n.nid >> 5) + 1);
        }
        for (std::size_t i = 0; i < 32; ++i) put_u32(hs, 44 + 4 * i, counters[i]);
        put_u64(hs, kHdrFileEof, eof);
        put_u64(hs, kHdrAMapLast, layout.amap_offset(layout.last_interval()));
        put_u64(hs, 200, free_bytes);
        put_u64(hs, kHdrNbtBid, nbt_plan.back().bid);
        put_u64(hs, kHdrNbtIb, nbt_plan.back().ib);
        put_u64(hs, kHdrBbtBid, bbt_plan.back().bid);
        put_u64(hs, kHdrBbtIb, bbt_plan.back().ib);
        put_u8(hs, kHdrAMapValid, options_.amap_valid);
        std::fill(h.begin() + 256, h.begin() + 512, uint8_t{0xFF});  // rgbFM, rgbFP
        put_u8(hs, kHdrSentinel, 0x80);
        put_u8(hs, kHdrCryptMethod, static_cast<uint8_t>(options_.crypt));
        put_u64(hs, 516, next_block_index_ * 4);  // bidNextB
        testing::reseal_header(hs);
        sink.write(0, h);
        sink.finish();
        return image;
    }

private:
    struct Block {
        BlockId bid;
        std::vector<uint8_t> stored;
        uint16_t inflated;
        uint16_t cref;
    };

    // File layout: the allocation map intervals, each starting with its AMap
    // page (and legacy map pages), filled from the front.
    class Layout {
    public:
        explicit Layout(const FormatGeometry& g) : g_(g) { open_interval(0); }

        uint64_t amap_offset(uint64_t k) const { return g_.first_amap_offset + k * g_.amap_coverage; }
        uint64_t last_interval() const { return interval_; }
        uint64_t end() const { return cursor_; }
        const std::vector<uint8_t>& bits(uint64_t k) const { return bits_[k]; }

        uint64_t allocate(uint64_t size, uint64_t alignment) {
            for (;;) {
                const uint64_t at = (cursor_ + alignment - 1) / alignment * alignment;
                if (at + size <= amap_offset(interval_ + 1)) {
                    mark(at, size);
                    cursor_ = at + size;
                    return at;
                }
                open_interval(interval_ + 1);
            }
        }

    private:
        void open_interval(uint64_t k) {
            interval_ = k;
            bits_.emplace_back(g_.page_data_size, 0);
            uint64_t reserved = g_.page_size;
            if (g_.has_legacy_maps) reserved += g_.page_size * legacy_pages_after_amap(k).size();
            cursor_ = amap_offset(k);
            mark(cursor_, reserved);
            cursor_ += reserved;
        }
        void mark(uint64_t at, uint64_t size) {
            std::vector<uint8_t>& bits = bits_[interval_];
            const uint64_t first = (at - amap_offset(interval_)) / g_.amap_unit;
            const uint64_t last = (at + size - amap_offset(interval_) + g_.amap_unit - 1) / g_.amap_unit;
            for (uint64_t u = first; u < last; ++u) bits[u / 8] |= static_cast<uint8_t>(0x80 >> (u % 8));
        }
        const FormatGeometry& g_;
        uint64_t interval_ = 0;
        uint64_t cursor_ = 0;
        std::vector<std::vector<uint8_t>> bits_;
    };

    struct PlannedPage {
        uint64_t ib;
        BlockId bid;
        uint8_t level;
        std::size_t first;  // first entry (level 0) or first child page index (level > 0)
        std::size_t count;
    };

    uint32_t capacity(uint8_t entry_size, bool leaf) const {
        const uint32_t fit = static_cast<uint32_t>(g_.btree_entry_area / entry_size);
        const uint32_t wanted = leaf ? options_.max_leaf_entries : options_.max_branch_entries;
        return wanted == 0 ? fit : std::min(fit, wanted);
    }

    template <class NextBid>
    std::vector<PlannedPage> plan_tree(std::size_t entries, uint8_t leaf_entry_size, Layout& layout,
                                       NextBid& next_bid) const {
        std::vector<PlannedPage> plan;
        const uint32_t leaf_cap = capacity(leaf_entry_size, true);
        const uint32_t branch_cap = capacity(24, false);
        if (leaf_cap == 0 || branch_cap < 2) throw std::invalid_argument("page capacity too small");
        std::size_t level_begin = 0;
        for (std::size_t i = 0; i < entries || plan.empty(); i += leaf_cap) {
            const std::size_t n = std::min<std::size_t>(leaf_cap, entries - std::min(entries, i));
            plan.push_back({layout.allocate(g_.page_size, g_.page_size), next_bid(), 0, i, n});
            if (entries == 0) break;
        }
        std::size_t level_end = plan.size();
        uint8_t level = 0;
        while (level_end - level_begin > 1) {
            ++level;
            for (std::size_t c = level_begin; c < level_end; c += branch_cap) {
                const std::size_t n = std::min<std::size_t>(branch_cap, level_end - c);
                plan.push_back({layout.allocate(g_.page_size, g_.page_size), next_bid(), level, c, n});
            }
            level_begin = level_end;
            level_end = plan.size();
        }
        return plan;
    }

    template <class EntryBytes, class KeyOf>
    void write_tree(const std::vector<PlannedPage>& plan, uint8_t type, uint8_t leaf_entry_size,
                    EntryBytes entry_bytes, KeyOf key_of, ImageSink& sink, std::vector<ImagePage>& pages) const {
        std::vector<uint64_t> first_key(plan.size(), 0);
        std::vector<uint8_t> page(g_.page_size);
        std::vector<uint8_t> entries;
        for (std::size_t p = 0; p < plan.size(); ++p) {
            const PlannedPage& pp = plan[p];
            const uint8_t entry_size = pp.level == 0 ? leaf_entry_size : 24;
            entries.assign(pp.count * entry_size, 0);
            ImagePage info{pp.ib, pp.bid, type, pp.level, {}};
            for (std::size_t i = 0; i < pp.count; ++i) {
                std::span<uint8_t> e = std::span<uint8_t>(entries).subspan(i * entry_size, entry_size);
                uint64_t key;
                if (pp.level == 0) {
                    entry_bytes(pp.first + i, e);
                    key = key_of(pp.first + i);
                } else {
                    const PlannedPage& child = plan[pp.first + i];
                    key = first_key[pp.first + i];
                    put_u64(e, 0, key);
                    put_u64(e, 8, child.bid);
                    put_u64(e, 16, child.ib);
                }
                if (i == 0) first_key[p] = key;
                info.keys.push_back(key);
            }
            write_btree_page(page, g_, pp.ib, pp.bid, type, pp.level, static_cast<uint32_t>(pp.count),
                             static_cast<uint32_t>(g_.btree_entry_area / entry_size), entry_size, entries);
            sink.write(pp.ib, page);
            pages.push_back(std::move(info));
        }
    }

    ImageOptions options_;
    const FormatGeometry& g_;
    uint64_t next_block_index_ = 1;
    std::vector<Block> blocks_;
    std::vector<BlockEntry> raw_bbt_;
    std::vector<NodeEntry> nodes_;
    std::optional<std::array<uint32_t, 32>> nid_counters_;
};

}  // namespace kelvane::testing
