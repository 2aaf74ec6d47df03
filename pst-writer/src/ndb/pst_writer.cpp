// The node loop, the layout phase (B-trees, maps) and the header.
#include <cstring>

#include <fmt/format.h>

#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/crc.hpp"
#include "kelvane/pst-format/internal_fault.hpp"
#include "ndb_writer.hpp"

namespace kelvane {
NidCounters::NidCounters() {
    rgnid_.fill(0x400);
    rgnid_[3] = 0x4000;
    rgnid_[4] = 0x10000;
    rgnid_[8] = 0x8000;
}

// The raw byte is kept beside the decoded method because the header stores it as it was given.
NdbWriter::NdbWriter(uint8_t crypt_method, std::unique_ptr<WriterSink> sink)
    : sink_(std::move(sink)), crypt_byte_(crypt_method), crypt_(crypt_method_of_byte(crypt_method)) {
    slot_buffer_.reserve(size_t{kGeometryV23.max_block_data} + 16);
    compare_buffer_.reserve(size_t{kGeometryV23.max_block_data});
}

// Nodes must come in strictly ascending NID order, since nbt_ is filled in call order and finish
// builds the tree from it without sorting. After NID 0x41, both 0x41 and 0x21 are refused. An
// error ends the whole write, as blocks of the failed node may already be out.
NdbWriteStatus NdbWriter::write_node(const OutputNode& node) {
    internal_check(!failed_ && !finished_, "node written after the write ended");
    known_digests_ = node.stream_digests.empty() ? nullptr : &node.stream_digests;
    // The body is a lambda so that an early return from the KV_TRY macros still reaches the lines
    // after it, which drop the pointer into the caller's node and record the failure.
    auto status = [&]() -> NdbWriteStatus {
        if (node.nid == 0 || (have_previous_ && previous_nid_ >= node.nid)) {
            return std::unexpected(NdbWriteError::invalid_input(
                fmt::format("NID 0x{:X} is zero, duplicated or out of order", node.nid)));
        }
        nids_.note(node.nid);
        // The NBT entry's references count from the moment each root is
        // known, so that the node's own subnodes see them (see the subnode
        // tree writer).
        KV_TRY_ASSIGN(const BlockId data, write_data_tree(node.data));
        add_ref_if(data);
        KV_TRY_ASSIGN(const BlockId sub, write_subnode_tree(node.subnodes, 1));
        add_ref_if(sub);
        // NbtEntry keeps both BIDs in 32 bits, so a larger one would be cut by the casts below.
        internal_check(data <= UINT32_MAX && sub <= UINT32_MAX, "BID beyond the node entry's range");
        nbt_.push_back({node.nid, node.parent_nid, static_cast<uint32_t>(data), static_cast<uint32_t>(sub)});
        have_previous_ = true;
        previous_nid_ = node.nid;
        return {};
    }();
    known_digests_ = nullptr;
    if (!status) failed_ = true;
    return status;
}

NdbWriteStatus NdbWriter::check_reference_counts() const {
    for (size_t i = 0; i < blocks_.size(); ++i) {
        // refs leaves out one reference, which finish adds when it stores the count; the limit
        // therefore applies to refs + 1. The sum is made in 64 bits so that it cannot wrap.
        if (uint64_t(refs_at(i)) + 1 > kMaxCRef) {
            return std::unexpected(NdbWriteError::invalid_input(
                fmt::format("block 0x{:X} has more than {} references", bid_at(i), kMaxCRef - 1)));
        }
    }
    return {};
}

NdbWriteStatus NdbWriter::write_header(const PageRef& nbt, const PageRef& bbt, uint64_t amap_last,
                                       uint64_t free_bytes) {
    std::array<uint8_t, kHeaderSize> h{};
    std::memcpy(h.data(), "!BDN", 4);
    store_u16_le(&h[8], 0x4D53);
    store_u16_le(&h[10], 23);
    store_u16_le(&h[12], 19);
    h[14] = 1;
    h[15] = 1;
    store_u64_le(&h[32], next_page_bid_);
    store_u32_le(&h[40], 1);
    for (size_t t = 0; t < 32; ++t) store_u32_le(&h[44 + 4 * t], nids_.rgnid()[t]);
    store_u64_le(&h[184], file_length_);
    store_u64_le(&h[192], amap_last);
    store_u64_le(&h[200], free_bytes);
    store_u64_le(&h[208], 0);
    store_u64_le(&h[216], nbt.bid);
    store_u64_le(&h[224], nbt.ib);
    store_u64_le(&h[232], bbt.bid);
    store_u64_le(&h[240], bbt.ib);
    h[248] = 2;
    std::memset(&h[256], 0xFF, 128);
    std::memset(&h[384], 0xFF, 128);
    h[512] = 0x80;
    h[513] = crypt_byte_;
    store_u64_le(&h[516], next_bid_);
    // Both checksums come last because they cover the fields set above. The second spans bytes 8
    // to 523 and is stored right behind them at 524; the first sits at 4, outside both ranges.
    store_u32_le(&h[4], update_crc32(0, std::span<const uint8_t>(&h[8], 471)));
    store_u32_le(&h[524], update_crc32(0, std::span<const uint8_t>(&h[8], 516)));
    return sink_->write_at(0, h);
}

// The order matters: the B-tree pages take space themselves, so the file's length and its maps can
// be settled only once both trees are written. The header comes last, as it needs the tree roots,
// the final counters and the free space.
NdbWriteStatus NdbWriter::finish() {
    internal_check(!failed_ && !finished_, "write finished twice or after a failure");
    auto status = [&]() -> NdbWriteStatus {
        KV_TRY(check_reference_counts());

        KV_TRY_ASSIGN(const PageRef nbt,
                      write_btree_pages(kPageTypeNodeBTree, 32, nbt_.size(), [&](size_t i, uint8_t* e) -> uint64_t {
                          const NbtEntry& n = nbt_[i];
                          store_u64_le(e, n.nid);
                          store_u64_le(e + 8, n.data);
                          store_u64_le(e + 16, n.sub);
                          store_u32_le(e + 24, n.parent);
                          return n.nid;
                      }));
        KV_TRY_ASSIGN(const PageRef bbt,
                      write_btree_pages(kPageTypeBlockBTree, 24, blocks_.size(), [&](size_t i, uint8_t* e) -> uint64_t {
                          const BlockId bid = bid_at(i);
                          store_u64_le(e, bid);
                          const BlockRecord& b = blocks_[i];
                          store_u64_le(e + 8, b.offset());
                          store_u16_le(e + 16, b.data_size());
                          // This is the sum check_reference_counts has already held to the limit.
                          store_u16_le(e + 18, static_cast<uint16_t>(b.refs + 1));
                          return bid;
                      }));

        // k is the index of the last mapped interval. With first offset F and coverage C, a cursor
        // at F + 2C + 100 gives k = 2 and a length of F + 3C. A cursor at exactly F + 2C also
        // gives 2, but falls back to 1 if F + 3C passes the limit.
        uint64_t k = (space_cursor_ - kGeometryV23.first_amap_offset) / kGeometryV23.amap_coverage;
        // A last allocation that ends exactly at an interval's end leaves the
        // cursor on the next interval, which holds nothing. It is mapped like
        // any other, unless it would take the file past the sink's limit:
        // then the file ends with the last interval that holds data.
        if (kGeometryV23.first_amap_offset + (k + 1) * kGeometryV23.amap_coverage > sink_->limit() && space_cursor_ == kGeometryV23.first_amap_offset + k * kGeometryV23.amap_coverage) {
            --k;
        }
        file_length_ = kGeometryV23.first_amap_offset + (k + 1) * kGeometryV23.amap_coverage;
        internal_check(file_length_ <= sink_->limit(), "file passes the sink's limit");

        KV_TRY_ASSIGN(const std::vector<uint64_t> free_counts, write_allocation_maps(k));
        KV_TRY(write_density_list(free_counts));
        uint64_t free_slots = 0;
        for (uint64_t c : free_counts) free_slots += c;
        // The maps count free space in slots of 64 bytes and the header wants bytes: 3 free slots
        // are stored as 192.
        KV_TRY(write_header(nbt, bbt, kGeometryV23.first_amap_offset + k * kGeometryV23.amap_coverage, 64 * free_slots));
        return {};
    }();
    if (status) {
        finished_ = true;
    } else {
        failed_ = true;
    }
    return status;
}

}  // namespace kelvane
