#pragma once
// The subnodes of one subnode tree: NID -> SubnodeEntry in ascending NID
// order, each NID once.
//
// A map is a handle on immutable shared storage: copying it copies a pointer,
// so the map of a tree that an opened file keeps can be handed out any number
// of times without copying its entries. A map that is changed (append,
// reserve) while other handles share its storage gets storage of its own
// first, so no handle ever sees another one change.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kelvane/pst-format/ids.hpp"

namespace kelvane {

struct SubnodeEntry {
    NodeId nid = 0;
    BlockId bid_data = 0;
    BlockId bid_sub = 0;  // 0 when the subnode has no subnode tree of its own

    friend bool operator==(const SubnodeEntry&, const SubnodeEntry&) = default;
};

// Entries arrive in ascending order (the block checks prove it), so the map is
// a sorted array searched by binary search.
class SubnodeMap {
public:
    using const_iterator = std::vector<SubnodeEntry>::const_iterator;

    SubnodeMap() = default;

    const SubnodeEntry* find(NodeId nid) const;
    std::size_t size() const { return entries_ ? entries_->size() : 0; }
    bool empty() const { return size() == 0; }
    const_iterator begin() const { return items().begin(); }
    const_iterator end() const { return items().end(); }
    std::span<const SubnodeEntry> entries() const { return items(); }

    // Appends an entry whose NID is above every NID held; anything else is a
    // programming fault.
    void append(const SubnodeEntry& entry);
    void reserve(std::size_t n);

    // True when both handles refer to the same storage (an empty map has
    // none).
    bool shares_storage_with(const SubnodeMap& other) const {
        return entries_ != nullptr && entries_ == other.entries_;
    }

    friend bool operator==(const SubnodeMap& a, const SubnodeMap& b) { return a.items() == b.items(); }

private:
    const std::vector<SubnodeEntry>& items() const;
    std::vector<SubnodeEntry>& own();
    std::shared_ptr<std::vector<SubnodeEntry>> entries_;
};

}  // namespace kelvane
