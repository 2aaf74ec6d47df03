#include "digest_index.hpp"

#include <cstring>

namespace kelvane {

uint64_t DigestIndex::key_of(const Sha256Digest& d) {
    uint64_t k = 0;
    std::memcpy(&k, d.data(), 8);
    return k;
}

size_t DigestIndex::find_slot(uint64_t key) const {
    const size_t mask = keys_.size() - 1;
    size_t slot = static_cast<size_t>(key) & mask;  // digest bytes are already uniform
    while (values_[slot] != kNone && keys_[slot] != key) slot = (slot + 1) & mask;
    return slot;
}

void DigestIndex::grow() {
    std::vector<uint64_t> old_keys = std::move(keys_);
    std::vector<uint32_t> old_values = std::move(values_);
    const size_t capacity = old_keys.empty() ? 64 : old_keys.size() * 2;
    keys_.assign(capacity, 0);
    values_.assign(capacity, kNone);
    for (size_t i = 0; i < old_keys.size(); ++i) {
        if (old_values[i] == kNone) continue;
        const size_t slot = find_slot(old_keys[i]);
        keys_[slot] = old_keys[i];
        values_[slot] = old_values[i];
    }
}

uint32_t DigestIndex::first(const Sha256Digest& digest) const {
    if (keys_.empty()) return kNone;
    return values_[find_slot(key_of(digest))];
}

std::span<const uint32_t> DigestIndex::more(uint32_t first) const {
    auto it = extra_.find(first);
    if (it == extra_.end()) return {};
    return it->second;
}

void DigestIndex::append(const Sha256Digest& digest, uint32_t value) {
    if ((used_ + 1) * 4 > keys_.size() * 3) grow();
    const uint64_t k = key_of(digest);
    const size_t slot = find_slot(k);
    if (values_[slot] == kNone) {
        keys_[slot] = k;
        values_[slot] = value;
        ++used_;
        return;
    }
    extra_[values_[slot]].push_back(value);
}

}  // namespace kelvane
