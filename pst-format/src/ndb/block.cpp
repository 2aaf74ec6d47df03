/*
 * Reads blocks by BID, checks them against the block map and their own trailer, and gives back
 * plain bytes. Most entry points meet in one routine that finds the map entry, gets the slot from
 * a HeldBlocks scope or the byte source, and passes it on to be checked, decoded or inflated. The
 * current scope, the slot buffer and the read-ahead switch belong to one thread each. Helpers for
 * data trees add to a running byte total that the caller holds.
 */
#include "kelvane/pst-format/ndb/block.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "kelvane/pst-format/crc.hpp"
#include "kelvane/pst-format/encoding.hpp"
#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/read_buffer.hpp"
#include "kelvane/pst-format/result.hpp"
#include "ndb/inflate.hpp"

namespace kelvane {

FormatError inflate_error(BlockId bid, InflateStatus status, std::vector<uint8_t> partial_output) {
    partial_output.clear();
    return FormatError::compressed_data_damaged(bid, inflate_status_name(status));
}

namespace {

// The slot of a block that no window or image holds is read here, on the
// reading thread, into storage that is never cleared first: only a slot the
// source delivered in full is looked at.
thread_local ReadBuffer t_slot;

// Reads and checks block `bid`; `decode` says whether the data is wanted in
// `out` (decoded by the file's encoding when the block is external): without
// it only the checks run. The stored bytes are checked where the byte source
// holds them (a memory image, a read-ahead window, else the thread's slot
// buffer) and copied or decoded from there into `out`, which is never
// cleared first either.
FormatStatus check_stored_block(const PstFile& file, const BlockEntry* entry, BlockId bid,
                                std::span<const uint8_t> stored, std::vector<uint8_t>& out, bool decode);

FormatStatus read_checked_block(const PstFile& file, BlockId bid, std::vector<uint8_t>& out, bool decode) {
    const BlockEntry* entry = find_block(file, bid);
    if (!entry) return std::unexpected(FormatError::block_not_found(bid));

    // The block map proved cb <= max_block_data and that the slot lies inside
    // the file, so the slot size cannot overflow.
    const uint64_t slot = block_slot_size(entry->cb, file.geometry());
    HeldBlocks* held = HeldBlocks::current();
    if (!held) {
        KV_TRY_ASSIGN(const std::span<const uint8_t> stored, file.byte_source.view_at(entry->ib, slot, t_slot));
        return check_stored_block(file, entry, bid, stored, out, decode);
    }
    // Data gets here only after a read that passed its checks, so nothing is checked again; a
    // check-only call leaves out untouched.
    if (const std::vector<uint8_t>* decoded = held->find_decoded(file, bid)) {
        if (decode) out.assign(decoded->begin(), decoded->end());
        return {};
    }
    FormatStatus checked;
    // Kept slots are raw and may have failed before, so they go through the checks at every use.
    if (const std::vector<uint8_t>* bytes = held->find(file, entry->ib, slot)) {
        checked = check_stored_block(file, entry, bid, *bytes, out, decode);
    } else {
        KV_TRY_ASSIGN(const std::span<const uint8_t> stored, file.byte_source.view_at(entry->ib, slot, t_slot));
        // keep copies the bytes, since a view into t_slot lasts only until this thread's next
        // read. It comes before the checks, so a damaged slot may be kept as well.
        held->keep(file, entry->ib, stored);
        checked = check_stored_block(file, entry, bid, stored, out, decode);
    }
    // Without decode, out was never filled and must not be kept as this block's data.
    if (checked && decode) held->keep_decoded(file, bid, out);
    return checked;
}

// The checks and the decoding of read_checked_block over the slot's bytes.
FormatStatus check_stored_block(const PstFile& file, const BlockEntry* entry, BlockId bid,
                                std::span<const uint8_t> stored, std::vector<uint8_t>& out, bool decode) {
    const FormatGeometry& geometry = file.geometry();
    const uint64_t slot = stored.size();
    const std::span<const uint8_t> trailer = stored.subspan(slot - geometry.block_trailer_size);
    const uint16_t trailer_cb = read_u16_le(trailer, 0);
    const uint16_t trailer_sig = read_u16_le(trailer, 2);
    const uint32_t trailer_crc = read_u32_le(trailer, 4);
    const uint64_t trailer_bid = read_u64_le(trailer, 8);
    // Without compressed blocks this equals trailer_cb, and once the next check has passed it
    // equals entry->cb, so the inflating branch is out of reach.
    const uint16_t inflated_size = geometry.compressed_blocks ? read_u16_le(trailer, 18) : trailer_cb;

    if (trailer_cb != entry->cb) {
        return std::unexpected(FormatError::block_trailer_mismatch(
            bid, fmt::format("size {}, block B-tree says {}", trailer_cb, entry->cb)));
    }
    // XOR leaves the bits in which the two BIDs differ, and the mask drops the reserved bit, so a
    // difference there alone is accepted.
    if (((trailer_bid ^ entry->bid) & ~kBidReservedBit) != 0) {
        return std::unexpected(FormatError::block_trailer_mismatch(bid, fmt::format("BID 0x{:X}", trailer_bid)));
    }
    if (trailer_sig != compute_signature(entry->ib, entry->bid)) {
        return std::unexpected(FormatError::block_trailer_mismatch(bid, "signature"));
    }
    const std::span<const uint8_t> data = stored.first(entry->cb);
    // The CRC covers the first cb bytes as stored, so it comes before any decoding and leaves out
    // the padding.
    if (update_crc32(0, data) != trailer_crc) return std::unexpected(FormatError::block_crc_mismatch(bid));

    // Equal sizes mean the data is stored uncompressed. With cb 4000, an inflated size of 4000 is
    // copied, while 9000 goes on to be inflated.
    if (inflated_size == entry->cb) {
        if (!decode) return {};
        out.assign(data.begin(), data.end());
        // Decoding works in place on the copy, leaving the stored bytes as they were for a later
        // check. Internal blocks are handed over as stored.
        if (!is_internal_bid(entry->bid) && file.header.crypt_method != CryptMethod::none) {
            decode_block_data(file.header.crypt_method, entry->bid, out);
        }
        return {};
    }

    // Compressed (only where trailers carry an inflated size), internal or
    // external alike; never decoded.
    if (file.header.crypt_method != CryptMethod::none) {
        return std::unexpected(
            FormatError::compressed_data_damaged(bid, "compressed block in an encrypted file is not supported"));
    }
    // Inflated into the thread's room and copied into `out` only when the
    // data is wanted: `out` keeps its storage from one block to the next.
    auto inflated = inflate_limited_view(data, inflated_size);
    if (!inflated) return std::unexpected(inflate_error(bid, inflated.error().status, std::move(inflated.error().partial)));
    if (inflated->size() != inflated_size) {
        return std::unexpected(FormatError::compressed_data_damaged(
            bid, fmt::format("{} bytes, trailer says {}", inflated->size(), inflated_size)));
    }
    if (decode) out.assign(inflated->begin(), inflated->end());
    return {};
}

}  // namespace

namespace {
thread_local HeldBlocks* t_held = nullptr;
}  // namespace

HeldBlocks::HeldBlocks(const PstFile& file, const PstFile* also, uint64_t max_bytes)
    : file_(file), also_(also), max_bytes_(max_bytes), previous_(t_held) {
    // Scopes nest: the newest one is in force and the one before returns when it ends, so they
    // must end in reverse order on the thread that opened them.
    t_held = this;
}

HeldBlocks::~HeldBlocks() { t_held = previous_; }

HeldBlocks* HeldBlocks::current() { return t_held; }

const std::vector<uint8_t>* HeldBlocks::find(const PstFile& file, uint64_t ib, uint64_t slot) const {
    if (!holds(file)) return nullptr;
    const auto found = slots_.find(ib);
    return found != slots_.end() && found->second.size() == slot ? &found->second : nullptr;
}

void HeldBlocks::keep(const PstFile& file, uint64_t ib, std::span<const uint8_t> slot) {
    // bytes_ stays within max_bytes_, so the subtraction cannot wrap: with a limit of 1000 and 800
    // held, a slot of 200 fits and one of 201 is passed over, to be read again when needed.
    if (!holds(file) || slot.size() > max_bytes_ - bytes_ || slots_.contains(ib)) return;
    slots_.emplace(ib, std::vector<uint8_t>(slot.begin(), slot.end()));
    bytes_ += slot.size();
}

const std::vector<uint8_t>* HeldBlocks::find_decoded(const PstFile& file, BlockId bid) const {
    if (!holds(file)) return nullptr;
    const auto& decoded = decoded_[file_index(file)];
    const auto found = decoded.find(bid);
    return found != decoded.end() ? &found->second : nullptr;
}

void HeldBlocks::keep_decoded(const PstFile& file, BlockId bid, std::span<const uint8_t> data) {
    // Decoded data has its own count against the same limit, so a scope can hold up to twice
    // max_bytes_ in all.
    if (!holds(file) || data.size() > max_bytes_ - decoded_bytes_) return;
    if (decoded_[file_index(file)].try_emplace(bid, data.begin(), data.end()).second) decoded_bytes_ += data.size();
}

// On failure out keeps whatever it held before, so callers must look at the status before using
// it.
FormatStatus read_block_into(const PstFile& file, BlockId bid, std::vector<uint8_t>& out) {
    return read_checked_block(file, bid, out, true);
}

// Compressed data is still inflated to test its size, but buffer is never written.
FormatStatus check_block(const PstFile& file, BlockId bid, std::vector<uint8_t>& buffer) {
    return read_checked_block(file, bid, buffer, false);
}

FormatStatus check_block_slot(const PstFile& file, BlockId bid, std::span<const uint8_t> slot,
                              std::vector<uint8_t>& buffer) {
    const BlockEntry* entry = find_block(file, bid);
    if (!entry) return std::unexpected(FormatError::block_not_found(bid));
    // A wrong size is the caller's fault, not damage in the file, and would put the trailer at the
    // wrong place.
    internal_check(slot.size() == block_slot_size(entry->cb, file.geometry()),
                   "check_block_slot: the bytes are not the block's slot");
    return check_stored_block(file, entry, bid, slot, buffer, false);
}

FormatResult<std::vector<uint8_t>> read_block(const PstFile& file, BlockId bid) {
    std::vector<uint8_t> out;
    KV_TRY(read_block_into(file, bid, out));
    return out;
}

FormatStatus read_tree_data_block_into(const PstFile& file, BlockId root_bid, BlockId child_bid,
                                       uint32_t declared_total, uint64_t& running_total, std::vector<uint8_t>& out) {
    if (is_internal_bid(child_bid)) {
        return std::unexpected(FormatError::bad_data_tree_block(
            root_bid, fmt::format("child 0x{:X} is internal where a data block is required", child_bid)));
    }
    KV_TRY(read_block_into(file, child_bid, out));
    if (auto counted = count_tree_data_bytes(root_bid, declared_total, running_total, out.size()); !counted) {
        out.clear();
        return counted;
    }
    return {};
}

FormatStatus count_tree_data_bytes(BlockId root_bid, uint32_t declared_total, uint64_t& running_total, uint64_t bytes) {
    running_total += bytes;
    // Reaching the total exactly is allowed: with 10000 declared and 8000 counted, 2000 more pass
    // and 2001 fail. Too few bytes go unnoticed here and are for the caller to check at the end.
    if (running_total > declared_total) {
        return std::unexpected(
            FormatError::bad_data_tree_block(root_bid, fmt::format("children exceed declared size {}", declared_total)));
    }
    return {};
}

FormatResult<std::vector<uint8_t>> read_tree_data_block(const PstFile& file, BlockId root_bid, BlockId child_bid,
                                                        uint32_t declared_total, uint64_t& running_total) {
    std::vector<uint8_t> out;
    KV_TRY(read_tree_data_block_into(file, root_bid, child_bid, declared_total, running_total, out));
    return out;
}

namespace {
thread_local bool t_no_node_read_ahead = false;
}  // namespace

// Saves the former value so that the end of a nested scope does not switch read-ahead back on too
// early.
NoNodeReadAhead::NoNodeReadAhead() : previous_(t_no_node_read_ahead) { t_no_node_read_ahead = true; }

NoNodeReadAhead::~NoNodeReadAhead() { t_no_node_read_ahead = previous_; }

// Asks the source for a node's two blocks in one stretch, gap included. It is only a hint: a
// missing BID or too wide a span ends it quietly, and the real read reports the error.
void read_node_blocks_ahead(const PstFile& file, BlockId bid_data, BlockId bid_sub) {
    if (bid_data == 0 || bid_sub == 0 || t_no_node_read_ahead) return;
    const BlockEntry* data = find_block(file, bid_data);
    const BlockEntry* sub = find_block(file, bid_sub);
    if (!data || !sub) return;
    const FormatGeometry& g = file.geometry();
    const uint64_t first = std::min(data->ib, sub->ib);
    // The blocks may lie in either order. Slots of 512 at 8192 and 256 at 12288 give first 8192
    // and end 12544, a span of 4352.
    const uint64_t end = std::max(data->ib + block_slot_size(data->cb, g), sub->ib + block_slot_size(sub->cb, g));
    if (end - first > kNodeReadAheadBytes) return;
    file.byte_source.read_ahead_at(first, end - first);
}

}  // namespace kelvane
