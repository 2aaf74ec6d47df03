#include <zlib.h>

#include <algorithm>

#include "kelvane/pst-export/zip/zip_entry.hpp"

namespace kelvane {

uint32_t zip_crc32(std::span<const uint8_t> bytes, uint32_t crc) {
    // zlib takes at most 4 GiB - 1 bytes a call.
    constexpr size_t kPiece = size_t{1} << 30;
    uLong value = crc;
    while (!bytes.empty()) {
        const size_t n = std::min(bytes.size(), kPiece);
        value = ::crc32(value, bytes.data(), static_cast<uInt>(n));
        bytes = bytes.subspan(n);
    }
    return static_cast<uint32_t>(value);
}

}  // namespace kelvane
