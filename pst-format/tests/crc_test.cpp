#include "kelvane/pst-format/crc.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string_view>
#include <vector>

namespace kelvane {
namespace {

std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

TEST(Crc32, KnownValuesAndEmptyRange) {
    // No initial or final complement: not the common CRC-32 (0xCBF43926).
    EXPECT_EQ(update_crc32(0, bytes_of("123456789")), 0x2DFD2D88u);
    for (uint32_t start : {0u, 1u, 0xDEADBEEFu}) EXPECT_EQ(update_crc32(start, {}), start);
}

TEST(Crc32, AgreesWithComplementedZlibAndContinues) {
    // zlib's CRC with both complements undone is the same function; this
    // checks the folded paths (64 bytes and more; 256 and more on 256-bit
    // registers, where the processor has them), the eight-byte path and the
    // byte tail at every alignment.
    const auto data = random_bytes(9000, 7);
    for (size_t len : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 65u, 79u, 80u, 127u, 128u, 129u, 255u, 256u, 257u,
                       271u, 272u, 383u, 384u, 496u, 1024u, 4072u, 5000u, 8176u}) {
        for (size_t off : {0u, 1u, 3u}) {
            if (off + len > data.size()) continue;
            const std::span<const uint8_t> part(data.data() + off, len);
            for (uint32_t start : {0u, 0x12345678u}) {
                const uint32_t expected = ~static_cast<uint32_t>(crc32(~start, part.data(), static_cast<uInt>(len)));
                ASSERT_EQ(update_crc32(start, part), expected) << "len " << len << " off " << off;
            }
            for (size_t cut : {size_t{0}, len / 3, len}) {
                const uint32_t first = update_crc32(0, part.first(cut));
                EXPECT_EQ(update_crc32(first, part.subspan(cut)), update_crc32(0, part));
            }
        }
    }
}

}  // namespace
}  // namespace kelvane
