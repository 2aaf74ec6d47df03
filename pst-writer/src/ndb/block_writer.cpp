// Blocks: BIDs, slots, trailers, encoding of data blocks and the reuse of
// equal internal blocks.
#include <cstring>

#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/crc.hpp"
#include "kelvane/pst-format/internal_fault.hpp"
#include "ndb_writer.hpp"

namespace kelvane {
// Values other than 0 and 1 all come out as cyclic; nothing is rejected here.
CryptMethod crypt_method_of_byte(uint8_t value) {
    if (value == 0) return CryptMethod::none;
    if (value == 1) return CryptMethod::permute;
    return CryptMethod::cyclic;
}

// Inverts bid_of. The shift drops the two low bits, so the internal flag makes no difference: BID
// 4 gives index 0, BID 0xA gives (10 >> 2) - 1 = 1. A BID below 4 would wrap the subtraction and
// is stopped by the check.
size_t NdbWriter::index_of(BlockId bid) const {
    const uint64_t index = (bid >> 2) - 1;
    internal_check((bid >> 2) != 0 && index < blocks_.size(), "BID was never handed out by this writer");
    return static_cast<size_t>(index);
}

NdbWriteStatus NdbWriter::read_block_bytes(size_t index, std::span<uint8_t> out) {
    return sink_->read_at(blocks_[index].offset(), out);
}

// Counts up to 65,534 live in the record itself. The next reference sets refs to the marker 65,535
// and starts the exact count in ref_overflow_ at the same number; from then on only the map entry
// changes.
void NdbWriter::add_ref(BlockId bid) {
    const size_t index = index_of(bid);
    uint16_t& refs = blocks_[index].refs;
    if (refs < kRefsInRecord - 1) {
        ++refs;
    } else if (refs == kRefsInRecord - 1) {
        refs = kRefsInRecord;
        ref_overflow_[static_cast<uint32_t>(index)] = kRefsInRecord;
    } else {
        ++ref_overflow_.at(static_cast<uint32_t>(index));
    }
}

// Mirrors add_ref. When an overflowed count falls from 65,535 to 65,534 it moves back into the
// record and its map entry goes, so the marker and the map entry exist only together, as refs_at
// relies on.
void NdbWriter::drop_ref(BlockId bid) {
    const size_t index = index_of(bid);
    uint16_t& refs = blocks_[index].refs;
    internal_check(refs != 0, "reference dropped from a block without references");
    if (refs != kRefsInRecord) {
        --refs;
        return;
    }
    const auto it = ref_overflow_.find(static_cast<uint32_t>(index));
    if (--it->second < kRefsInRecord) {
        refs = static_cast<uint16_t>(it->second);
        ref_overflow_.erase(it);
    }
}

size_t NdbWriter::bookkeeping_bytes() const {
    return blocks_.held_bytes() + nbt_.held_bytes() + block_digests_.held_bytes() + stream_digests_.held_bytes() +
           page_offsets_.capacity() * sizeof(uint64_t);
}

// Tries the cheapest proof first: the size, then the sink's own view, then the cache, and only
// then a read from the sink, whose result is cached for later comparisons.
NdbWriteResult<bool> NdbWriter::block_equals(size_t index, std::span<const uint8_t> bytes) {
    const BlockRecord record = blocks_[index];
    if (record.data_size() != bytes.size()) return false;
    if (bytes.empty()) return true;
    const bool internal = record.internal();
    const uint64_t offset = record.offset();
    // Internal blocks are stored unencoded whatever the crypt method, so their stored bytes can be
    // compared directly. An empty view means the sink offers none here, and the slower path takes
    // over.
    if (internal || crypt_ == CryptMethod::none) {
        auto stored = sink_->view(offset, bytes.size());
        if (!stored.empty()) return std::memcmp(stored.data(), bytes.data(), bytes.size()) == 0;
    }
    const auto key = static_cast<uint32_t>(index);
    // Cached bytes are already decoded and have the block's full data size, which was found equal
    // to bytes.size() above, so memcmp stays within both.
    if (const auto cached = compare_cache_.find(key); cached != compare_cache_.end()) {
        return std::memcmp(cached->second.data(), bytes.data(), bytes.size()) == 0;
    }
    compare_buffer_.resize(bytes.size());
    KV_TRY(sink_->read_at(offset, compare_buffer_));
    if (!internal) decode_block_data(crypt_, bid_at(index), compare_buffer_);
    const bool equal = std::memcmp(compare_buffer_.data(), bytes.data(), bytes.size()) == 0;
    compare_cache_bytes_ += compare_buffer_.size();
    compare_cache_order_.push_back(key);
    compare_cache_.emplace(key, compare_buffer_);
    // Eviction goes by insertion order, and a hit does not renew an entry. The deque and the map
    // must hold the same keys, or the find for the front key would miss.
    while (compare_cache_bytes_ > kCompareCacheBytes) {
        const auto oldest = compare_cache_.find(compare_cache_order_.front());
        compare_cache_order_.pop_front();
        compare_cache_bytes_ -= oldest->second.size();
        compare_cache_.erase(oldest);
    }
    return equal;
}

// Stores one block and returns its BID. Only internal blocks are looked up for reuse; a data block
// is written anew each time, since its reuse happens for whole streams in write_data_tree. No
// reference is added here, neither for a new block nor for a reused one.
NdbWriteResult<WrittenBlockRef> NdbWriter::write_block(std::span<const uint8_t> data, bool internal) {
    const size_t n = data.size();
    if (n > size_t{kGeometryV23.max_block_data}) return std::unexpected(NdbWriteError::block_too_large(n));

    Sha256Digest digest{};
    if (internal) {
        digest = sha_.digest(data);
        const uint32_t first = block_digests_.first(digest);
        if (first != DigestIndex::kNone) {
            auto try_candidate = [&](uint32_t candidate) -> NdbWriteResult<bool> {
                // A block with 65,533 extra references may gain one more, reaching a cRef of
                // 65,535. Beyond that it is passed over, and a fresh copy is written that later
                // calls can find as a further candidate.
                if (refs_at(candidate) > kReuseLimit) return false;
                return block_equals(candidate, data);
            };
            KV_TRY_ASSIGN(bool equal, try_candidate(first));
            if (equal) return WrittenBlockRef{bid_at(first), false};
            for (uint32_t candidate : block_digests_.more(first)) {
                KV_TRY_ASSIGN(bool same, try_candidate(candidate));
                if (same) return WrittenBlockRef{bid_at(candidate), false};
            }
        }
    }

    const size_t index = blocks_.size();
    const uint64_t v = next_bid_;
    next_bid_ += 4;
    const BlockId bid = v | (internal ? kBidInternalBit : 0);
    internal_check(bid_of(index, internal) == bid, "block IDs out of step with the block list");

    // Room for the data and a 16-byte trailer, rounded up to 64: 48 bytes give a slot of 64, 49
    // bytes one of 128. write_allocation_maps repeats this formula and must change with it.
    const size_t slot = (n + 79) & ~size_t(63);
    KV_TRY_ASSIGN(const uint64_t offset, allocate_file_space(slot, 64));

    slot_buffer_.resize(slot);
    uint8_t* p = slot_buffer_.data();
    if (n > 0) std::memcpy(p, data.data(), n);
    if (!internal) encode_block_data(crypt_, v, std::span<uint8_t>(p, n));
    // The buffer is reused, so the gap between data and trailer would otherwise carry bytes of an
    // earlier block into the file.
    std::memset(p + n, 0, slot - 16 - n);
    uint8_t* trailer = p + slot - 16;
    store_u16_le(trailer, static_cast<uint16_t>(n));
    // The signature depends on the offset and the BID, so space has to be allocated before the
    // trailer can be built.
    store_u16_le(trailer + 2, compute_signature(offset, bid));
    // Taken after encoding, so the CRC covers the data as stored, without the padding.
    store_u32_le(trailer + 4, update_crc32(0, std::span<const uint8_t>(p, n)));
    store_u64_le(trailer + 8, bid);
    KV_TRY(sink_->write_at(offset, slot_buffer_));

    internal_check((offset >> 6) <= UINT32_MAX, "block offset beyond the record's range");
    blocks_.push_back({static_cast<uint32_t>(offset >> 6), static_cast<uint16_t>(n | (internal ? kInternalFlag : 0)), 0});
    if (internal) block_digests_.append(digest, static_cast<uint32_t>(index));
    return WrittenBlockRef{bid, true};
}

// Returns the data as it was handed to write_block. Decoding takes the same BID that encoding
// used, rebuilt from the index.
NdbWriteResult<std::vector<uint8_t>> NdbWriter::read_back_block(BlockId bid) {
    const size_t index = index_of(bid & ~kBidReservedBit);
    std::vector<uint8_t> bytes(blocks_[index].data_size());
    KV_TRY(read_block_bytes(index, bytes));
    if (!blocks_[index].internal()) decode_block_data(crypt_, bid_at(index), bytes);
    return bytes;
}

}  // namespace kelvane
