#pragma once
// The node and block maps of an opened file, filled from the leaf entries of
// the node B-tree (NBTENTRY) and the block B-tree (BBTENTRY) of [MS-PST].
//
// A walk hands its leaf entries over in ascending key order, so both maps are
// filled by appending to sorted storage and searched by binary search: 24
// bytes an entry, where a tree map costs three times that.
#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/header.hpp"
#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-format/ndb/pst_source.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-format/ndb/btree_walk.hpp"

namespace kelvane {

// A decoded node B-tree leaf entry. (Fields are laid out to keep the entry at
// 24 bytes.)
struct NodeEntry {
    NodeId nid = 0;         // low 32 bits of the stored nid field
    NodeId nid_parent = 0;  // nidParent
    BlockId bid_data = 0;   // bidData, as stored
    BlockId bid_sub = 0;    // bidSub, as stored; 0 for none

    friend bool operator==(const NodeEntry&, const NodeEntry&) = default;
};

// A decoded block B-tree leaf entry that passed its checks.
struct BlockEntry {
    BlockId bid = 0;   // exactly as stored, bit 0x1 included
    uint64_t ib = 0;   // file offset of the block
    uint16_t cb = 0;   // data bytes, without trailer and filler
    uint16_t cref = 0; // reference count

    friend bool operator==(const BlockEntry&, const BlockEntry&) = default;
};

// Entries in ascending key order, stored in fixed-size chunks: appending
// never moves what is stored, so filling a map of n entries holds n entries'
// worth of memory (plus one chunk) at every moment, where a growing vector
// briefly holds three times that.
template <class Entry, class Key, Key (*KeyOf)(const Entry&)>
class SortedEntries {
public:
    static constexpr std::size_t kChunkShift = 16;
    static constexpr std::size_t kChunkSize = std::size_t{1} << kChunkShift;

    class const_iterator {
    public:
        using iterator_concept = std::random_access_iterator_tag;
        using iterator_category = std::random_access_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using pointer = const Entry*;
        using reference = const Entry&;

        const_iterator() = default;
        const_iterator(const SortedEntries* owner, std::size_t index) : owner_(owner), index_(index) {}
        reference operator*() const { return (*owner_)[index_]; }
        pointer operator->() const { return &(*owner_)[index_]; }
        reference operator[](difference_type n) const { return (*owner_)[index_ + static_cast<std::size_t>(n)]; }
        const_iterator& operator++() { return ++index_, *this; }
        const_iterator operator++(int) { const_iterator t = *this; ++index_; return t; }
        const_iterator& operator--() { return --index_, *this; }
        const_iterator operator--(int) { const_iterator t = *this; --index_; return t; }
        const_iterator& operator+=(difference_type n) { index_ += static_cast<std::size_t>(n); return *this; }
        const_iterator& operator-=(difference_type n) { index_ -= static_cast<std::size_t>(n); return *this; }
        friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
        friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
        friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
            return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }
        friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.index_ <=> b.index_; }

    private:
        const SortedEntries* owner_ = nullptr;
        std::size_t index_ = 0;
    };

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const Entry& operator[](std::size_t i) const { return chunks_[i >> kChunkShift][i & (kChunkSize - 1)]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }

    // Appends an entry whose key is above the last one, or replaces the last
    // entry when the keys are equal (true then). A smaller key breaks the
    // order every B-tree walk guarantees: an InternalFault.
    bool append_or_replace_last(const Entry& entry) {
        if (size_ > 0) {
            Entry& last = chunks_.back().back();
            if (KeyOf(last) == KeyOf(entry)) {
                last = entry;
                return true;
            }
            if (KeyOf(entry) < KeyOf(last)) throw_out_of_order();
        }
        if (chunks_.empty() || chunks_.back().size() == kChunkSize) {
            chunks_.emplace_back();
            chunks_.back().reserve(kChunkSize);
        }
        if ((size_ & (kStride - 1)) == 0) strides_.push_back(KeyOf(entry));
        chunks_.back().push_back(entry);
        ++size_;
        return false;
    }

    // Binary search over the first key of every stride (a small array that
    // stays in cache), then within the one stride that can hold the key.
    const Entry* find(Key key) const {
        const auto after = std::upper_bound(strides_.begin(), strides_.end(), key);
        if (after == strides_.begin()) return nullptr;
        std::size_t lo = static_cast<std::size_t>(after - strides_.begin() - 1) * kStride;
        std::size_t hi = std::min(size_, lo + kStride);
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (KeyOf((*this)[mid]) < key) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        if (lo == size_ || KeyOf((*this)[lo]) != key) return nullptr;
        return &(*this)[lo];
    }

    // Gives the unused room of the last chunk back.
    void shrink_to_fit() {
        if (!chunks_.empty()) chunks_.back().shrink_to_fit();
        strides_.shrink_to_fit();
    }

private:
    static constexpr std::size_t kStride = 32;

    [[noreturn]] static void throw_out_of_order();
    std::vector<std::vector<Entry>> chunks_;
    std::vector<Key> strides_;  // the key of entry 0, kStride, 2 * kStride, ...
    std::size_t size_ = 0;
};

namespace detail {
[[noreturn]] void map_entries_out_of_order();
inline NodeId node_entry_key(const NodeEntry& e) { return e.nid; }
inline BlockId block_entry_key(const BlockEntry& e) { return block_key(e.bid); }
}  // namespace detail

template <class Entry, class Key, Key (*KeyOf)(const Entry&)>
void SortedEntries<Entry, Key, KeyOf>::throw_out_of_order() {
    detail::map_entries_out_of_order();
}

// NID -> NodeEntry, ascending NID order, one entry per NID.
class NodeMap : public SortedEntries<NodeEntry, NodeId, detail::node_entry_key> {
public:
    const NodeEntry* find(NodeId nid) const { return SortedEntries::find(nid); }
};

// BID with bit 0x1 cleared -> BlockEntry (which keeps the BID as stored),
// ascending key order, one entry per key. Lookups clear bit 0x1 of the BID
// asked for.
class BlockMap : public SortedEntries<BlockEntry, BlockId, detail::block_entry_key> {
public:
    const BlockEntry* find(BlockId bid) const { return SortedEntries::find(block_key(bid)); }
};

// Decodes a node B-tree leaf entry (at least 28 bytes).
NodeEntry parse_nbt_entry(std::span<const uint8_t> entry);
// Decodes and checks a block B-tree leaf entry (at least 20 bytes): size,
// alignment and extent against the end of file; PST-N015 on failure.
[[nodiscard]] FormatResult<BlockEntry> parse_bbt_entry(std::span<const uint8_t> entry, uint64_t file_eof,
                                         const FormatGeometry& geometry);

// The bytes a block of `cb` data bytes occupies: cb plus the trailer, rounded
// up to the block alignment.
constexpr uint64_t block_slot_size(uint64_t cb, const FormatGeometry& geometry) {
    const uint64_t raw = cb + geometry.block_trailer_size;
    return (raw + geometry.block_alignment - 1) / geometry.block_alignment * geometry.block_alignment;
}

// Puts each node B-tree leaf entry into a node map.
class NbtEntryInserter final : public BTreeLeafVisitor {
public:
    explicit NbtEntryInserter(NodeMap& map) : map_(map) {}
    [[nodiscard]] FormatStatus visit(const BTreePage& page, uint32_t index) override;

private:
    NodeMap& map_;
};

// Checks each block B-tree leaf entry and puts it into a block map; a BID
// already there (reserved bit ignored) is PST-N008, the later entry wins.
class BbtEntryInserter final : public BTreeLeafVisitor {
public:
    BbtEntryInserter(BlockMap& map, uint64_t file_eof, const FormatGeometry& geometry)
        : map_(map), file_eof_(file_eof), geometry_(geometry) {}
    [[nodiscard]] FormatStatus visit(const BTreePage& page, uint32_t index) override;

private:
    BlockMap& map_;
    uint64_t file_eof_;
    const FormatGeometry& geometry_;
};

// Walks one B-tree from its root BREF and returns the offsets of the pages it
// visited (in no defined order). A lenient walk (with problems) appends the
// pages it skipped to `skipped` when given.
[[nodiscard]] FormatResult<std::vector<uint64_t>> walk_btree(const PstSource& source, BlockRef root, uint8_t expected_page_type,
                                               const FormatGeometry& geometry, const ReaderLimits& limits,
                                               BTreeLeafVisitor& visitor, ProblemList* problems,
                                               std::vector<SkippedBTreePage>* skipped = nullptr);

}  // namespace kelvane
