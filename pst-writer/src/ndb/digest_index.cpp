/*
 * Finds candidates for reuse through an open-addressing hash table with linear probing. Lookup and
 * insertion share one probe, which ends because append grows the table before it can fill up.
 * Later candidates of a key are filed under the value of its first one, so callers pass the result
 * of first on to more.
 */
#include "digest_index.hpp"

#include <cstring>

#include "kelvane/pst-format/internal_fault.hpp"

namespace kelvane {

uint64_t DigestIndex::key_of(const Sha256Digest& d) {
    uint64_t k = 0;
    std::memcpy(&k, d.data(), 8);
    return k & kKeyMask;
}

size_t DigestIndex::find_slot(uint64_t key) const {
    const size_t mask = slots_.size() - 1;
    size_t slot = static_cast<size_t>(key) & mask;  // digest bytes are already uniform
    while (slots_[slot] != 0 && (slots_[slot] >> kValueBits) != key) slot = (slot + 1) & mask;
    return slot;
}

void DigestIndex::grow() {
    std::vector<uint64_t> old = std::move(slots_);
    // Sizes stay powers of two, as the mask in find_slot requires. Every word is placed anew
    // because its home slot depends on that mask.
    slots_.assign(old.empty() ? 64 : old.size() * 2, 0);
    for (const uint64_t word : old) {
        if (word != 0) slots_[find_slot(word >> kValueBits)] = word;
    }
}

uint32_t DigestIndex::first(const Sha256Digest& digest) const {
    if (slots_.empty()) return kNone;
    const uint64_t word = slots_[find_slot(key_of(digest))];
    if (word == 0) return kNone;
    return static_cast<uint32_t>(word & ((uint64_t{1} << kValueBits) - 1)) - 1;
}

std::span<const uint32_t> DigestIndex::more(uint32_t first) const {
    auto it = extra_.find(first);
    if (it == extra_.end()) return {};
    return it->second;
}

void DigestIndex::append(const Sha256Digest& digest, uint32_t value) {
    internal_check(value < kValueLimit, "de-duplication candidate beyond the index's range");
    // With 64 slots, the append that finds 48 in use doubles the table.
    if ((used_ + 1) * 4 > slots_.size() * 3) grow();
    const uint64_t k = key_of(digest);
    const size_t slot = find_slot(k);
    if (slots_[slot] == 0) {
        slots_[slot] = (k << kValueBits) | (uint64_t{value} + 1);
        ++used_;
        return;
    }
    const uint64_t word = slots_[slot];
    extra_[static_cast<uint32_t>(word & ((uint64_t{1} << kValueBits) - 1)) - 1].push_back(value);
}

}  // namespace kelvane
