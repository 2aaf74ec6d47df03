// Data trees: one data block, an XBLOCK over data blocks or an XXBLOCK over
// XBLOCKs, and the reuse of whole streams already stored.
#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/le.hpp"
#include "ndb_writer.hpp"

namespace kelvane {

// Hashing each length ahead of its bytes makes the chunk boundaries count: "ab", "c" and "a", "bc"
// feed different input. Streams are reused with their block layout, so the two must not be taken
// for the same.
Sha256Digest hash_data_chunks(Sha256& sha, const DataChunks& chunks) {
    sha.begin();
    for (const auto& chunk : chunks) {
        uint8_t length[8];
        const uint64_t n = chunk.size();
        for (int i = 0; i < 8; ++i) length[i] = uint8_t(n >> (8 * i));
        sha.update(length);
        sha.update(chunk);
    }
    return sha.end();
}

// Lays out an 8-byte header (type, level, entry count, total size) and then 8 bytes per child BID.
// A full list of 1,021 children takes 8 + 8 × 1,021 = 8,176 bytes. The same layout serves XBLOCKs
// at level 1 and XXBLOCKs at level 2.
NdbWriteResult<BlockId> NdbWriter::write_xblock(uint8_t level, uint32_t total, std::span<const BlockId> children) {
    internal_check(children.size() <= xblock_capacity(kGeometryV23), "XBLOCK with more than 1021 entries");
    std::vector<uint8_t> bytes(8 + 8 * children.size());
    bytes[0] = 0x01;
    bytes[1] = level;
    bytes[2] = uint8_t(children.size());
    bytes[3] = uint8_t(children.size() >> 8);
    for (int i = 0; i < 4; ++i) bytes[4 + i] = uint8_t(total >> (8 * i));
    for (size_t c = 0; c < children.size(); ++c) {
        for (int i = 0; i < 8; ++i) bytes[8 + 8 * c + i] = uint8_t(children[c] >> (8 * i));
    }
    KV_TRY_ASSIGN(const WrittenBlockRef written, write_block(bytes, true));
    // References are counted per stored block that lists the child. A reused XBLOCK counted its
    // children when it was first written, so counting them again would be too many.
    if (written.newly_written) {
        for (BlockId child : children) add_ref(child);
    }
    return written.bid;
}

// Stores chunks first to first + count - 1 in order, then the XBLOCK over them, which needs their
// BIDs. The total covers this run only.
NdbWriteResult<BlockId> NdbWriter::write_data_blocks_and_xblock(const DataChunks& chunks, size_t first, size_t count,
                                                                uint64_t total) {
    std::vector<BlockId> bids;
    bids.reserve(count);
    for (size_t i = first; i < first + count; ++i) {
        KV_TRY_ASSIGN(const WrittenBlockRef written, write_block(chunks[i], false));
        bids.push_back(written.bid);
    }
    return write_xblock(1, static_cast<uint32_t>(total), bids);
}

// Walks the stored tree depth first and compares each data block with the next chunk. The position
// is shared by the whole recursion and moves on by one per data block; after a false result it has
// no further use.
NdbWriteResult<bool> NdbWriter::subtree_equals(BlockId bid, const DataChunks& chunks, size_t& position, int depth) {
    const size_t index = index_of(bid);
    if (!blocks_[index].internal()) {
        if (position >= chunks.size()) return false;
        return block_equals(index, chunks[position++]);
    }
    // Only trees this writer built are ever candidates: an XXBLOCK over
    // XBLOCKs over data blocks at most.
    internal_check(depth < 2, "stored data tree deeper than an XXBLOCK");
    // Each depth has its own buffer, because the entries of the parent are still being read while
    // its children are compared.
    std::vector<uint8_t>& node = tree_buffers_[depth];
    node.resize(blocks_[index].data_size());
    KV_TRY(read_block_bytes(index, node));
    internal_check(node.size() >= 8, "stored XBLOCK shorter than its header");
    const uint16_t entries = read_u16_le(node, 2);
    internal_check(node.size() >= 8 + 8 * size_t(entries), "stored XBLOCK shorter than its entries");
    if (read_u8(node, 1) == 1) {
        // An XBLOCK lists one chunk per entry: a count that cannot fit ends
        // the comparison before any data block is read.
        if (entries > chunks.size() - position) return false;
    }
    for (uint16_t e = 0; e < entries; ++e) {
        const BlockId child = read_u64_le(node, 8 + 8 * size_t(e));
        KV_TRY_ASSIGN(const bool equal, subtree_equals(child, chunks, position, depth + 1));
        if (!equal) return false;
    }
    return true;
}

NdbWriteResult<bool> NdbWriter::stream_equals(BlockId root, const DataChunks& chunks) {
    size_t position = 0;
    KV_TRY_ASSIGN(const bool equal, subtree_equals(root, chunks, position, 0));
    // The stored stream may be a mere beginning of the new one: a single equal block against three
    // chunks leaves the position at 1, and the streams differ.
    return equal && position == chunks.size();
}

// A digest taken ahead is matched by the address of the chunk array, not by content, so the chunks
// must be the very vector it was computed from, unchanged since. Otherwise the digest is computed
// here.
Sha256Digest NdbWriter::stream_digest(const DataChunks& chunks) {
    if (known_digests_) {
        for (const StreamDigest& known : *known_digests_) {
            if (known.chunks == chunks.data()) return known.digest;
        }
    }
    return hash_data_chunks(sha_, chunks);
}

// Returns the root of a stored stream equal to the chunks, or writes a new tree. An empty stream
// has no block and gives BID 0. The root gets no reference here; that is left to the caller.
NdbWriteResult<BlockId> NdbWriter::write_data_tree(const DataChunks& chunks) {
    if (chunks.empty()) return BlockId{0};
    const Sha256Digest digest = stream_digest(chunks);

    const uint32_t first = stream_digests_.first(digest);
    if (first != DigestIndex::kNone) {
        auto try_candidate = [&](uint32_t candidate) -> NdbWriteResult<bool> {
            if (refs_at(candidate) > kReuseLimit) return false;
            return stream_equals(bid_at(candidate), chunks);
        };
        KV_TRY_ASSIGN(const bool equal, try_candidate(first));
        if (equal) return bid_at(first);
        for (uint32_t candidate : stream_digests_.more(first)) {
            KV_TRY_ASSIGN(const bool same, try_candidate(candidate));
            if (same) return bid_at(candidate);
        }
    }

    uint64_t total = 0;
    for (const auto& chunk : chunks) total += chunk.size();
    // The total is stored in 32 bits. This check and the one on the chunk count come before the
    // first write, so a stream refused by them leaves no blocks behind.
    if (total >= (uint64_t(1) << 32)) return std::unexpected(NdbWriteError::stream_too_large(total));

    const size_t n = chunks.size();
    BlockId root = 0;
    if (n == 1) {
        KV_TRY_ASSIGN(const WrittenBlockRef written, write_block(chunks[0], false));
        root = written.bid;
    } else if (n <= xblock_capacity(kGeometryV23)) {
        KV_TRY_ASSIGN(root, write_data_blocks_and_xblock(chunks, 0, n, total));
    } else {
        if (n > kMaxStreamChunks) return std::unexpected(NdbWriteError::stream_too_large(n));
        std::vector<BlockId> xblocks;
        // Division rounded up: 2,000 chunks need (2,000 + 1,020) / 1,021 = 2 XBLOCKs, one over
        // 1,021 chunks and one over the other 979.
        xblocks.reserve((n + xblock_capacity(kGeometryV23) - 1) / xblock_capacity(kGeometryV23));
        for (size_t run = 0; run < n; run += xblock_capacity(kGeometryV23)) {
            const size_t count = std::min(xblock_capacity(kGeometryV23), n - run);
            uint64_t run_total = 0;
            // Each XBLOCK records the size of its own run, while the XXBLOCK above records that of
            // the whole stream.
            for (size_t i = run; i < run + count; ++i) run_total += chunks[i].size();
            KV_TRY_ASSIGN(const BlockId xblock, write_data_blocks_and_xblock(chunks, run, count, run_total));
            xblocks.push_back(xblock);
        }
        KV_TRY_ASSIGN(root, write_xblock(2, static_cast<uint32_t>(total), xblocks));
    }
    // Entered only once the whole tree is written, so a stream that failed halfway is never
    // offered for reuse. The index stores the block index of the root, from which bid_at rebuilds
    // the BID.
    stream_digests_.append(digest, static_cast<uint32_t>(index_of(root)));
    return root;
}

// Rebuilds the chunks in their original order by visiting children left to right. The internal bit
// of the BID tells a list block from a data block. The BID 0 of an empty stream is no valid root
// here and fails the check in index_of.
NdbWriteResult<DataChunks> NdbWriter::read_back_data_tree(BlockId root) {
    KV_TRY_ASSIGN(std::vector<uint8_t> bytes, read_back_block(root));
    DataChunks chunks;
    if (!is_internal_bid(root)) {
        chunks.push_back(std::move(bytes));
        return chunks;
    }
    internal_check(bytes.size() >= 8, "stored XBLOCK shorter than its header");
    const uint16_t entries = read_u16_le(bytes, 2);
    for (uint16_t e = 0; e < entries; ++e) {
        KV_TRY_ASSIGN(DataChunks below, read_back_data_tree(read_u64_le(bytes, 8 + 8 * size_t(e))));
        for (auto& chunk : below) chunks.push_back(std::move(chunk));
    }
    return chunks;
}

}  // namespace kelvane
