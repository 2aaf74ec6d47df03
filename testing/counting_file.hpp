#pragma once
// A file of a given length read through ReadAt with one call a read, each
// counted with its length, and that prefers large reads as an input file
// does: for tests of how often and how much the readers read. Byte i is a
// hash of i, so every delivered byte can be checked against its offset.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kelvane/pst-format/byte_source.hpp"

namespace kelvane::testing {

class CountingFile final : public ReadAt {
public:
    explicit CountingFile(uint64_t length = 8u << 20) : length_(length) {}
    static uint8_t byte_at(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }
    // True when `got` holds the bytes at `offset`.
    static bool holds(std::span<const uint8_t> got, uint64_t offset) {
        for (std::size_t i = 0; i < got.size(); ++i)
            if (got[i] != byte_at(offset + i)) return false;
        return true;
    }
    uint64_t len() const override { return length_; }
    FormatStatus read_at(uint64_t offset, std::span<uint8_t> destination) const override {
        if (offset > length_ || destination.size() > length_ - offset)
            return std::unexpected(FormatError::read_out_of_range(offset, destination.size(), length_));
        ++calls;
        bytes += destination.size();
        for (std::size_t i = 0; i < destination.size(); ++i) destination[i] = byte_at(offset + i);
        return {};
    }
    bool read_ahead() const override { return true; }
    void reset_counts() const { calls = bytes = 0; }

    mutable uint64_t calls = 0, bytes = 0;

private:
    uint64_t length_;
};

}  // namespace kelvane::testing
