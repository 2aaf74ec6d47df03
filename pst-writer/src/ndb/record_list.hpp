#pragma once
// A list of small fixed-size records kept in pages of 65,536 records: growing
// past a page takes a new page instead of moving the whole list into a buffer
// twice its size, so a long list never exists twice and its spare room is
// less than a page. The first page grows as a vector does, so a short list
// stays small. The writer keeps one record per block and per node here.
#include <cstddef>
#include <type_traits>
#include <vector>

namespace kelvane {

template <class T>
class RecordList {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    static constexpr size_t kPageBits = 16;
    static constexpr size_t kPageSize = size_t{1} << kPageBits;

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](size_t i) { return pages_[i >> kPageBits][i & (kPageSize - 1)]; }
    const T& operator[](size_t i) const { return pages_[i >> kPageBits][i & (kPageSize - 1)]; }
    void push_back(const T& value) {
        if ((size_ >> kPageBits) == pages_.size()) {
            pages_.emplace_back();
            if (size_ != 0) pages_.back().reserve(kPageSize);
        }
        pages_.back().push_back(value);
        ++size_;
    }
    // The bytes the pages hold (capacity), for measurements and tests.
    size_t held_bytes() const {
        size_t bytes = pages_.capacity() * sizeof(pages_[0]);
        for (const auto& page : pages_) bytes += page.capacity() * sizeof(T);
        return bytes;
    }

private:
    std::vector<std::vector<T>> pages_;
    size_t size_ = 0;
};

}  // namespace kelvane
