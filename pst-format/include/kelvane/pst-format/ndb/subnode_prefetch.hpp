#pragma once
// Maps of subnode trees read ahead of their proof, by BID as stored (see
// prefetch_subnode_trees); an entry whose map the proof took stays, empty.
// A node mostly has one or two trees: they are held in the order they were
// read, in one array (in the record itself for the first two), and looked up
// one by one; from kIndexedFrom trees on a hash index by BID is kept beside
// them, so that a node with many nested trees does not cost a scan per
// lookup.
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "kelvane/pst-format/flat_id_map.hpp"
#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-format/ndb/subnode_map.hpp"
#include "kelvane/pst-format/small_vector.hpp"

namespace kelvane {

class SubnodePrefetch {
public:
    using value_type = std::pair<BlockId, std::optional<SubnodeMap>>;
    using iterator = value_type*;
    using const_iterator = const value_type*;

    static constexpr std::size_t kIndexedFrom = 16;

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    const_iterator find(BlockId bid) const {
        if (!index_.empty() && bid != 0) {
            const std::size_t* at = index_.find(bid);
            return at ? entries_.begin() + static_cast<std::ptrdiff_t>(*at) : entries_.end();
        }
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first == bid) return it;
        }
        return entries_.end();
    }
    iterator find(BlockId bid) {
        return entries_.begin() + (std::as_const(*this).find(bid) - std::as_const(entries_).begin());
    }
    bool contains(BlockId bid) const { return find(bid) != end(); }

    // Adds the tree under `bid` when it is not held yet; whether it was added.
    bool emplace(BlockId bid, std::optional<SubnodeMap> map) {
        if (contains(bid)) return false;
        entries_.emplace_back(bid, std::move(map));
        if (entries_.size() == kIndexedFrom) {
            index_.reserve(2 * kIndexedFrom);
            for (std::size_t i = 0; i < entries_.size(); ++i) index(i);
        } else if (entries_.size() > kIndexedFrom) {
            index(entries_.size() - 1);
        }
        return true;
    }

private:
    void index(std::size_t i) {
        // BID 0 is never a tree's; should one come, it is found by the scan
        // the index leaves to it.
        if (entries_[i].first != 0) index_.emplace(entries_[i].first, i);
    }

    SmallVector<value_type, 2> entries_;
    FlatIdMap<BlockId, std::size_t> index_;
};

}  // namespace kelvane
