#pragma once
// The state of one whole-file write and the operations that lay the file out:
// blocks (with de-duplication of internal blocks), data trees (with
// de-duplication of whole streams), subnode trees, B-tree pages, file space,
// the allocation, legacy and density maps, and the header.
//
// Block IDs are dense: the k-th block written (from 0) has the BID
// 4 × (k + 1), with 0x2 added for an internal block. Per-block bookkeeping is
// therefore one 8-byte record indexed by k, not a map, and per node one
// 16-byte node B-tree entry; both lists grow by pages and never move. Beside
// them the writer holds the de-duplication indexes (one 8-byte slot per
// distinct stream and internal block, the tables at most three quarters
// full), the offsets of the B-tree pages once they are written, and a few
// reused buffers; a node's own content is let go once it is written.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "digest_index.hpp"
#include "record_list.hpp"
#include "kelvane/pst-format/catalog/geometry.hpp"
#include "kelvane/pst-format/catalog/page_types.hpp"
#include "kelvane/pst-format/encoding.hpp"
#include "kelvane/pst-format/header.hpp"
#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-writer/ndb_write_error.hpp"
#include "kelvane/pst-writer/output_node.hpp"
#include "kelvane/pst-reader/file/sha256.hpp"
#include "sink.hpp"

namespace kelvane {

// The stream and subnode-list limits of a version-23 file: two levels of
// XBLOCKs, and an SIBLOCK over full SLBLOCKs.
inline constexpr uint64_t kMaxStreamChunks = xblock_capacity(kGeometryV23) * xblock_capacity(kGeometryV23);
inline constexpr uint64_t kMaxSubnodesPerList = siblock_capacity(kGeometryV23) * slblock_capacity(kGeometryV23);
// The deepest nesting of subnode trees the readers accept: a node's own tree
// is level 1.
inline constexpr uint32_t kMaxSubnodeLevel = kSubnodeDepthLimit;
// A stored internal block or stream with more references than this is not
// offered for reuse; with the one reference its new user adds it stays within
// the 65,535 that cRef can hold.
inline constexpr uint32_t kReuseLimit = 0xFFFD;
inline constexpr uint32_t kMaxCRef = 0xFFFF;
inline constexpr size_t kDensityListMaxEntries = 119;

struct WrittenBlockRef {
    BlockId bid = 0;
    bool newly_written = false;
};

struct PageRef {
    uint64_t bid = 0;
    uint64_t ib = 0;
};

// Fills bytes 496..511 of a 512-byte page whose bytes 0..495 are final.
void write_page_trailer(std::span<uint8_t, kGeometryV23.page_size> page, uint8_t page_type, uint16_t signature, uint64_t bid);
// The first offset of interval i's data area (behind its map pages).
uint64_t data_start_in_interval(uint64_t interval);
// The longest run of clear bits, byte 0 first, the high bit of a byte first.
uint32_t longest_free_run(std::span<const uint8_t> bitmap);
// (interval, free slots) pairs: most free slots first, ties by lower index.
void sort_density_entries(std::vector<std::pair<uint64_t, uint64_t>>& entries);
// SHA-256 over each chunk's length (u64 little-endian) and bytes, in order.
Sha256Digest hash_data_chunks(Sha256& sha, const DataChunks& chunks);
CryptMethod crypt_method_of_byte(uint8_t value);

// The NID counters of the header: the number of NIDs seen (nodes and all
// their subnodes) and, per NID type, the highest index, never below the
// format's start values.
class NidCounters {
public:
    NidCounters();
    void note(NodeId nid) {
        ++count_;
        const uint32_t t = nid & 0x1F;
        const uint32_t index = nid >> 5;
        if (index > rgnid_[t]) rgnid_[t] = index;
    }
    uint64_t count() const { return count_; }
    const std::array<uint32_t, 32>& rgnid() const { return rgnid_; }

private:
    uint64_t count_ = 0;
    std::array<uint32_t, 32> rgnid_{};
};

class NdbWriter {
public:
    NdbWriter(uint8_t crypt_method, std::unique_ptr<WriterSink> sink);
    NdbWriter(const NdbWriter&) = delete;
    NdbWriter& operator=(const NdbWriter&) = delete;

    // ---- the node phase
    [[nodiscard]] NdbWriteStatus write_node(const OutputNode& node);
    uint64_t nid_count() const { return nids_.count(); }

    // ---- the layout and header phases; the sink then holds the whole file
    [[nodiscard]] NdbWriteStatus finish();
    uint64_t file_length() const { return file_length_; }
    WriterSink& sink() { return *sink_; }

    // ---- the pieces, each as the layout describes it
    [[nodiscard]] NdbWriteResult<WrittenBlockRef> write_block(std::span<const uint8_t> data, bool internal);
    [[nodiscard]] NdbWriteResult<std::vector<uint8_t>> read_back_block(BlockId bid);
    [[nodiscard]] NdbWriteResult<BlockId> write_data_tree(const DataChunks& chunks);
    [[nodiscard]] NdbWriteResult<BlockId> write_xblock(uint8_t level, uint32_t total,
                                                       std::span<const BlockId> children);
    [[nodiscard]] NdbWriteResult<DataChunks> read_back_data_tree(BlockId root);
    [[nodiscard]] NdbWriteResult<BlockId> write_subnode_tree(const std::vector<SubnodeSpec>& subnodes,
                                                             uint32_t level = 1);
    // Writes one B-tree over `count` leaf entries; `fill_leaf(i, entry)` fills
    // entry i (entry_size bytes, zeroed) and returns its key.
    [[nodiscard]] NdbWriteResult<PageRef> write_btree_pages(uint8_t page_type, size_t entry_size, size_t count,
                                              const std::function<uint64_t(size_t, uint8_t*)>& fill_leaf);
    [[nodiscard]] NdbWriteResult<uint64_t> allocate_file_space(uint64_t size, uint64_t alignment);
    [[nodiscard]] NdbWriteResult<std::vector<uint64_t>> write_allocation_maps(uint64_t last_interval);
    [[nodiscard]] NdbWriteStatus write_density_list(const std::vector<uint64_t>& free_slot_counts);

    // ---- state, for the layout steps and for tests
    uint64_t next_bid() const { return next_bid_; }
    uint64_t next_page_bid() const { return next_page_bid_; }
    uint64_t space_cursor() const { return space_cursor_; }
    size_t block_count() const { return blocks_.size(); }
    // A block's references beyond the one its first user holds (cRef − 1).
    uint32_t ref_count(BlockId bid) const { return refs_at(index_of(bid)); }
    void add_ref(BlockId bid);
    void drop_ref(BlockId bid);
    uint64_t block_offset(BlockId bid) const { return blocks_[index_of(bid)].offset(); }
    uint16_t block_size(BlockId bid) const { return blocks_[index_of(bid)].data_size(); }
    // The bytes of the per-block and per-node records and the indexes.
    size_t bookkeeping_bytes() const;
    const NidCounters& nid_counters() const { return nids_; }
    uint8_t crypt_byte() const { return crypt_byte_; }

private:
    static constexpr uint16_t kInternalFlag = 0x8000;
    static constexpr uint16_t kSizeMask = 0x7FFF;

    // One block: its slot's offset / 64, its data size with the internal
    // flag, and its references beyond the first (cRef − 1). A count past
    // kRefsInRecord − 1 reads kRefsInRecord here and lives in ref_overflow_.
    struct BlockRecord {
        uint32_t slot;
        uint16_t size;
        uint16_t refs;
        uint64_t offset() const { return uint64_t(slot) << 6; }
        uint16_t data_size() const { return size & kSizeMask; }
        bool internal() const { return (size & kInternalFlag) != 0; }
    };
    static constexpr uint16_t kRefsInRecord = 0xFFFF;
    // A node B-tree entry; the BIDs of one file always fit 32 bits (its
    // blocks take at least 64 bytes each below the sink's limit).
    struct NbtEntry {
        NodeId nid;
        NodeId parent;
        uint32_t data;
        uint32_t sub;
    };
    static_assert(sizeof(BlockRecord) == 8 && sizeof(NbtEntry) == 16);

    size_t index_of(BlockId bid) const;
    static BlockId bid_of(size_t index, bool internal) { return (uint64_t(index + 1) << 2) | (internal ? 2 : 0); }
    BlockId bid_at(size_t index) const { return bid_of(index, blocks_[index].internal()); }
    uint32_t refs_at(size_t index) const {
        const uint16_t r = blocks_[index].refs;
        return r == kRefsInRecord ? ref_overflow_.at(static_cast<uint32_t>(index)) : r;
    }
    void add_ref_if(BlockId bid) {
        if (bid != 0) add_ref(bid);
    }
    void drop_ref_if(BlockId bid) {
        if (bid != 0) drop_ref(bid);
    }

    // Whether the stored block equals `bytes` (data blocks compared decoded).
    [[nodiscard]] NdbWriteResult<bool> block_equals(size_t index, std::span<const uint8_t> bytes);
    // Whether the stream stored under `root` equals `chunks`, chunk by chunk,
    // without building a copy of the stored stream.
    [[nodiscard]] NdbWriteResult<bool> stream_equals(BlockId root, const DataChunks& chunks);
    [[nodiscard]] NdbWriteResult<bool> subtree_equals(BlockId bid, const DataChunks& chunks, size_t& position,
                                                      int depth);
    [[nodiscard]] NdbWriteResult<BlockId> write_data_blocks_and_xblock(const DataChunks& chunks, size_t first, size_t count,
                                                         uint64_t total);
    [[nodiscard]] NdbWriteStatus read_block_bytes(size_t index, std::span<uint8_t> out);
    [[nodiscard]] NdbWriteStatus write_header(const PageRef& nbt, const PageRef& bbt, uint64_t amap_last,
                                              uint64_t free_bytes);
    [[nodiscard]] NdbWriteStatus write_page(uint64_t offset, std::span<uint8_t, kGeometryV23.page_size> page);
    [[nodiscard]] NdbWriteStatus check_reference_counts() const;

    std::unique_ptr<WriterSink> sink_;
    uint8_t crypt_byte_;
    CryptMethod crypt_;
    uint64_t space_cursor_ = kFirstDataOffsetV23;
    uint64_t next_bid_ = 4;
    uint64_t next_page_bid_ = 1;

    // Per block, indexed as above.
    RecordList<BlockRecord> blocks_;
    // The exact counts of the blocks whose record reads kRefsInRecord (only
    // ever an invalid count, refused when the write finishes).
    std::unordered_map<uint32_t, uint32_t> ref_overflow_;
    // Offsets of the B-tree pages, in allocation order (after all blocks).
    std::vector<uint64_t> page_offsets_;

    DigestIndex block_digests_;
    DigestIndex stream_digests_;
    Sha256 sha_;
    // The keys taken ahead for the node being written (none outside write_node).
    const std::vector<StreamDigest>* known_digests_ = nullptr;
    Sha256Digest stream_digest(const DataChunks& chunks);

    RecordList<NbtEntry> nbt_;
    NidCounters nids_;
    bool have_previous_ = false;
    NodeId previous_nid_ = 0;
    uint64_t file_length_ = 0;
    bool finished_ = false;
    bool failed_ = false;

    // Working buffers, reused.
    std::vector<uint8_t> slot_buffer_;
    std::vector<uint8_t> compare_buffer_;
    // The blocks last read back for a comparison (data blocks decoded), so
    // that a block many later streams repeat is read from the sink once:
    // by block index, the oldest dropped first beyond kCompareCacheBytes.
    static constexpr size_t kCompareCacheBytes = size_t{4} << 20;
    std::unordered_map<uint32_t, std::vector<uint8_t>> compare_cache_;
    std::deque<uint32_t> compare_cache_order_;
    size_t compare_cache_bytes_ = 0;
    std::array<std::vector<uint8_t>, 2> tree_buffers_;

    // data_start_in_interval for the interval last asked about.
    uint64_t cached_interval_ = UINT64_MAX;
    uint64_t cached_data_start_ = 0;
};

}  // namespace kelvane
