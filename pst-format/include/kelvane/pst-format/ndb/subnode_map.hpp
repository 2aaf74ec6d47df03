#pragma once
// The subnodes of one subnode tree: NID -> SubnodeEntry in ascending NID
// order, each NID once.
//
// A map is a handle on immutable shared storage: copying it copies a pointer,
// so the map of a tree that an opened file keeps can be handed out any number
// of times without copying its entries. A map that is changed (append,
// reserve) while other handles share its storage gets storage of its own
// first, so no handle ever sees another one change.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "kelvane/pst-format/ids.hpp"

namespace kelvane {

struct SubnodeEntry {
    NodeId nid = 0;
    BlockId bid_data = 0;
    BlockId bid_sub = 0;  // 0 when the subnode has no subnode tree of its own

    friend bool operator==(const SubnodeEntry&, const SubnodeEntry&) = default;
};

// Entries arrive in ascending order (the block checks prove it), so the map is
// a sorted array searched by binary search. The array and its share count
// are one allocation.
class SubnodeMap {
public:
    using const_iterator = const SubnodeEntry*;

    SubnodeMap() = default;
    SubnodeMap(const SubnodeMap&) = default;
    SubnodeMap& operator=(const SubnodeMap&) = default;
    SubnodeMap(SubnodeMap&& other) noexcept
        : entries_(std::move(other.entries_)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    SubnodeMap& operator=(SubnodeMap&& other) noexcept {
        if (this != &other) {
            entries_ = std::move(other.entries_);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }

    const SubnodeEntry* find(NodeId nid) const;
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const_iterator begin() const { return entries_.get(); }
    const_iterator end() const { return entries_.get() + size_; }
    std::span<const SubnodeEntry> entries() const { return {entries_.get(), size_}; }

    // Appends an entry whose NID is above every NID held; anything else is a
    // programming fault.
    void append(const SubnodeEntry& entry);
    void reserve(std::size_t n);

    // True when both handles refer to the same storage (an empty map has
    // none).
    bool shares_storage_with(const SubnodeMap& other) const {
        return entries_ != nullptr && entries_ == other.entries_;
    }

    friend bool operator==(const SubnodeMap& a, const SubnodeMap& b) {
        return std::ranges::equal(a.entries(), b.entries());
    }

private:
    // Makes the storage this handle's alone, with room for `capacity`
    // entries at least.
    void own(std::size_t capacity);

    std::shared_ptr<SubnodeEntry[]> entries_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace kelvane
