#pragma once
// Storage that reads land in: it grows without being cleared, since every
// byte a caller looks at is one a read has just delivered (a read either
// fills all it was asked for or fails, and a failed read is never looked at).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kelvane {

class ReadBuffer {
public:
    // Room for n bytes whose contents are unspecified until written; valid
    // until the next call. Keeps its storage when it is large enough.
    std::span<uint8_t> prepare(std::size_t n) {
        if (n > capacity_) {
            const std::size_t grown = capacity_ > n / 2 ? capacity_ * 2 : n;
            bytes_ = std::make_unique_for_overwrite<uint8_t[]>(grown);
            capacity_ = grown;
        }
        return {bytes_.get(), n};
    }
    std::size_t capacity() const { return capacity_; }
    // The storage of the last prepare (null before the first).
    const uint8_t* data() const { return bytes_.get(); }

private:
    std::unique_ptr<uint8_t[]> bytes_;
    std::size_t capacity_ = 0;
};

}  // namespace kelvane
