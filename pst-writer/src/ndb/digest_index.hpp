#pragma once
// A digest → candidate list map for de-duplication, keyed by the first 34
// bits of a SHA-256 digest. Candidates are block indexes, kept oldest first.
// The key width only decides which stored copies are read back and compared:
// every candidate is proven equal byte for byte before it is reused, so two
// different contents never share a block whatever their digests, and since
// equal contents always share a key, the oldest equal candidate is the same
// whichever other contents happen to share its list.
//
// Nearly every key has one candidate, so the first lives in the table and
// later ones in a side list. A slot is one 64-bit word, the key above the
// candidate; the table is at most three quarters full.
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "kelvane/pst-reader/file/sha256.hpp"

namespace kelvane {

class DigestIndex {
public:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;
    // Candidates are below this (a block index of a file within the writer's
    // limits always is).
    static constexpr uint32_t kValueLimit = (uint32_t{1} << 30) - 1;

    // The oldest candidate, or kNone.
    uint32_t first(const Sha256Digest& digest) const;
    // The candidates after the first, oldest first.
    std::span<const uint32_t> more(uint32_t first) const;
    // Appends a candidate (below kValueLimit) behind the digest's list.
    void append(const Sha256Digest& digest, uint32_t value);
    size_t size() const { return used_; }
    size_t held_bytes() const { return slots_.capacity() * sizeof(uint64_t); }

private:
    static constexpr unsigned kValueBits = 30;
    static constexpr uint64_t kKeyMask = (uint64_t{1} << (64 - kValueBits)) - 1;
    static uint64_t key_of(const Sha256Digest& d);
    size_t find_slot(uint64_t key) const;
    void grow();

    // 0: empty; otherwise key << kValueBits | (candidate + 1).
    std::vector<uint64_t> slots_;
    size_t used_ = 0;
    std::unordered_map<uint32_t, std::vector<uint32_t>> extra_;
};

}  // namespace kelvane
