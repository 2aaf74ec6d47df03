#pragma once
// A hash map from a non-zero unsigned integer ID (a NID, a BID) to a small
// value, held in one array (open addressing, linear probing): no allocation
// per entry, a few bytes of overhead each. For the per-file and per-walk
// records that grow with the number of nodes of a store. Entries are never
// removed; the iteration order is that of the array and must not show in any
// result.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelvane/pst-format/internal_fault.hpp"

namespace kelvane {

template <class Key, class Value>
class FlatIdMap {
    static_assert(std::is_unsigned_v<Key>, "IDs are unsigned integers");

public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    const Value* find(Key key) const {
        if (slots_.empty() || key == 0) return nullptr;
        for (std::size_t i = home(key);; i = next(i)) {
            if (slots_[i].key == key) return &slots_[i].value;
            if (slots_[i].key == 0) return nullptr;
        }
    }
    Value* find(Key key) { return const_cast<Value*>(std::as_const(*this).find(key)); }
    bool contains(Key key) const { return find(key) != nullptr; }
    const Value& at(Key key) const {
        const Value* v = find(key);
        if (!v) throw std::out_of_range("FlatIdMap::at");
        return *v;
    }

    // Inserts when the key is absent: the entry and whether it is new. The
    // key must not be 0 (an internal fault).
    std::pair<Value*, bool> emplace(Key key, Value value) {
        internal_check(key != 0, "ID 0 as a map key");
        if (Value* v = find(key)) return {v, false};
        if ((size_ + 1) * 5 > slots_.size() * 4) grow();
        std::size_t i = home(key);
        while (slots_[i].key != 0) i = next(i);
        slots_[i] = Slot{key, std::move(value)};
        ++size_;
        return {&slots_[i].value, true};
    }

    // Asks the processor to fetch the slot where a look-up or insertion of
    // `key` starts, for a caller about to make many in a row: it changes
    // nothing in the map. (An empty map hints at its null data pointer,
    // which is harmless; g++ 12 drops the hint altogether when it sits
    // behind a test for emptiness.)
    void prefetch(Key key) const { __builtin_prefetch(slots_.data() + home(key)); }

    // Room for `n` entries at most two thirds full, so that inserting them
    // neither grows the array nor probes far.
    void reserve(std::size_t n) {
        const std::size_t capacity = std::max<std::size_t>(16, n + n / 2);
        if (capacity > slots_.size()) rehash(capacity);
    }

    // Calls f(key, value) for every entry.
    template <class F>
    void for_each(F&& f) const {
        for (const Slot& s : slots_)
            if (s.key != 0) f(s.key, s.value);
    }

private:
    struct Slot {
        Key key = 0;
        Value value{};
    };

    std::size_t home(Key key) const {
        // Fibonacci hashing onto [0, capacity): the high bits of the product.
        const unsigned __int128 product =
            static_cast<unsigned __int128>(static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull) * slots_.size();
        return static_cast<std::size_t>(product >> 64);
    }
    std::size_t next(std::size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }

    // Half as large again (at least 16 slots), so that the array stays
    // between half and four fifths full.
    void grow() { rehash(slots_.empty() ? 16 : slots_.size() + slots_.size() / 2); }

    void rehash(std::size_t capacity) {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(capacity, Slot{});
        for (Slot& s : old) {
            if (s.key == 0) continue;
            std::size_t i = home(s.key);
            while (slots_[i].key != 0) i = next(i);
            slots_[i] = std::move(s);
        }
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

}  // namespace kelvane
