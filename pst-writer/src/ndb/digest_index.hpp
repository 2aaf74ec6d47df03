#pragma once
// A digest → candidate list map for de-duplication, keyed by the first 16
// bytes of a SHA-256 digest. Candidates are block indexes, kept oldest first.
// The key width only decides which stored copies are read back and compared;
// every candidate is proven equal byte for byte before it is reused, so two
// different contents never share a block whatever their digests.
//
// Nearly every digest has one candidate, so the first lives in the table and
// later ones in a side list: about 24 bytes per distinct digest.
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "kelvane/pst-reader/file/sha256.hpp"

namespace kelvane {

class DigestIndex {
public:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;

    // The oldest candidate, or kNone.
    uint32_t first(const Sha256Digest& digest) const;
    // The candidates after the first, oldest first.
    std::span<const uint32_t> more(uint32_t first) const;
    // Appends a candidate behind the digest's list.
    void append(const Sha256Digest& digest, uint32_t value);
    size_t size() const { return used_; }

private:
    struct Key {
        uint64_t a = 0, b = 0;
    };
    static Key key_of(const Sha256Digest& d);
    size_t find_slot(const Key& k) const;
    void grow();

    std::vector<Key> keys_;
    std::vector<uint32_t> values_;  // kNone marks an empty slot
    size_t used_ = 0;
    std::unordered_map<uint32_t, std::vector<uint32_t>> extra_;
};

}  // namespace kelvane
