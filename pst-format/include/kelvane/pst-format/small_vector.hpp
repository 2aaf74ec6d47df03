#pragma once
// A sequence that holds its first N elements in itself and moves them to the
// heap only when more come: for the short lists one thread fills and another
// reads (the trees a proof met, mostly one), so that reading them touches the
// record that holds them and nothing the filling thread allocated. Contiguous
// at every size; elements must be default-constructible and movable.
#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "kelvane/pst-format/internal_fault.hpp"

namespace kelvane {

template <class T, std::size_t N>
class SmallVector {
    static_assert(N > 0, "an inline capacity of at least one");

public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    T* data() { return on_heap_ ? heap_.data() : inline_.data(); }
    const T* data() const { return on_heap_ ? heap_.data() : inline_.data(); }
    T* begin() { return data(); }
    T* end() { return data() + size_; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size_; }

    T& operator[](std::size_t i) { return data()[i]; }
    const T& operator[](std::size_t i) const { return data()[i]; }
    const T& front() const {
        internal_check(size_ > 0, "front of an empty list");
        return data()[0];
    }

    operator std::span<const T>() const { return std::span<const T>(data(), size_); }

    void reserve(std::size_t n) {
        if (n > N && !on_heap_) to_heap(n);
        if (on_heap_) heap_.reserve(n);
    }

    template <class... Args>
    T& emplace_back(Args&&... args) {
        if (!on_heap_ && size_ < N) {
            inline_[size_] = T(std::forward<Args>(args)...);
            return inline_[size_++];
        }
        if (!on_heap_) to_heap(2 * N);
        heap_.emplace_back(std::forward<Args>(args)...);
        ++size_;
        return heap_.back();
    }
    void push_back(const T& value) { emplace_back(value); }

private:
    void to_heap(std::size_t capacity) {
        heap_.reserve(capacity);
        for (std::size_t i = 0; i < size_; ++i) heap_.push_back(std::move(inline_[i]));
        on_heap_ = true;
    }

    std::array<T, N> inline_{};
    std::vector<T> heap_;
    std::size_t size_ = 0;
    bool on_heap_ = false;
};

}  // namespace kelvane
