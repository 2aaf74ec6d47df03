#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/crc.hpp"

#include <array>
#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kelvane {
namespace {

// kTables[0] is the byte table of [MS-PST] 5.3 (CrcTableOffset32); the seven
// further tables let the loop fold eight bytes per step ("slicing by 8"). Each
// tables[k][i] is the CRC of byte i followed by k zero bytes.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables make_tables() {
    CrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
        for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
    return t;
}

constexpr CrcTables kTables = make_tables();
static_assert(kTables[0][1] == 0x77073096u && kTables[0][255] == 0x2D02EF8Du);

uint32_t update_bytes(uint32_t crc, const uint8_t* p, size_t n) {
    while (n >= 8) {
        const uint32_t lo = load_u32_le(p) ^ crc;
        const uint32_t hi = load_u32_le(p + 4);
        crc = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
              kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
              kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n-- > 0) crc = kTables[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}

#if defined(__x86_64__)
// Folding with carry-less multiplication (Intel, "Fast CRC Computation for
// Generic Polynomials Using PCLMULQDQ Instruction", 2009), for the reflected
// polynomial 0xEDB88320: four 128-bit lanes folded 64 bytes a step, then into
// one lane, 64 bits, and a Barrett reduction to 32. The register is carried
// through as it stands, with no complement before or after, which is the CRC
// of the table above. `n` is at least 64 and a multiple of 16.
#define KELVANE_CLMUL __attribute__((target("pclmul,sse4.1")))

KELVANE_CLMUL inline __m128i load(const uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

// x folded over 128 bits by the constant pair k, then `next` added.
KELVANE_CLMUL inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)), next);
}

// The constant pair that folds a lane over the next 128 bits.
KELVANE_CLMUL inline __m128i by_128_bits() { return _mm_set_epi64x(0x00ccaa009e, 0x01751997d0); }

// One lane's 128 bits to 64, then a Barrett reduction to the 32-bit CRC.
KELVANE_CLMUL inline uint32_t reduce(__m128i x1) {
    const __m128i k3k4 = by_128_bits();
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    __m128i x2b = _mm_clmulepi64_si128(x1, k3k4, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2b);
    x2b = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00), x2b);
    x2b = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
    x2b = _mm_clmulepi64_si128(_mm_and_si128(x2b, low32), poly, 0x00);
    x1 = _mm_xor_si128(x1, x2b);
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

KELVANE_CLMUL uint32_t update_folded(uint32_t crc, const uint8_t* p, size_t n) {
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = by_128_bits();
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = load(p + 16);
    __m128i x3 = load(p + 32);
    __m128i x4 = load(p + 48);
    p += 64;
    n -= 64;
    for (; n >= 64; p += 64, n -= 64) {
        x1 = fold(x1, k1k2, load(p));
        x2 = fold(x2, k1k2, load(p + 16));
        x3 = fold(x3, k1k2, load(p + 32));
        x4 = fold(x4, k1k2, load(p + 48));
    }
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    for (; n >= 16; p += 16, n -= 16) x1 = fold(x1, k3k4, load(p));
    return reduce(x1);
}

// The same folding over 256-bit registers, where the processor multiplies
// both 128-bit halves at once: eight lanes folded 128 bytes a step (by 1024
// bits), then lane by lane into one and on as above. `n` is at least 128 and
// a multiple of 16.
#define KELVANE_VPCLMUL __attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1")))

KELVANE_VPCLMUL inline __m256i load256(const uint8_t* at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

KELVANE_VPCLMUL inline __m256i fold256(__m256i x, __m256i k, __m256i next) {
    return _mm256_xor_si256(
        _mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x11), _mm256_clmulepi64_epi128(x, k, 0x00)), next);
}

KELVANE_VPCLMUL uint32_t update_folded_wide(uint32_t crc, const uint8_t* p, size_t n) {
    const __m256i k1024 = _mm256_set_epi64x(0x014a7fe880, 0x01e88ef372, 0x014a7fe880, 0x01e88ef372);
    __m256i x1 = _mm256_xor_si256(load256(p), _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(crc))));
    __m256i x2 = load256(p + 32);
    __m256i x3 = load256(p + 64);
    __m256i x4 = load256(p + 96);
    p += 128;
    n -= 128;
    for (; n >= 128; p += 128, n -= 128) {
        x1 = fold256(x1, k1024, load256(p));
        x2 = fold256(x2, k1024, load256(p + 32));
        x3 = fold256(x3, k1024, load256(p + 64));
        x4 = fold256(x4, k1024, load256(p + 96));
    }
    // The eight lanes in stream order, folded into the first by 128 bits
    // each.
    const __m128i k3k4 = by_128_bits();
    __m128i x = _mm256_castsi256_si128(x1);
    x = fold(x, k3k4, _mm256_extracti128_si256(x1, 1));
    x = fold(x, k3k4, _mm256_castsi256_si128(x2));
    x = fold(x, k3k4, _mm256_extracti128_si256(x2, 1));
    x = fold(x, k3k4, _mm256_castsi256_si128(x3));
    x = fold(x, k3k4, _mm256_extracti128_si256(x3, 1));
    x = fold(x, k3k4, _mm256_castsi256_si128(x4));
    x = fold(x, k3k4, _mm256_extracti128_si256(x4, 1));
    for (; n >= 16; p += 16, n -= 16) x = fold(x, k3k4, load(p));
    return reduce(x);
}

#undef KELVANE_VPCLMUL
#undef KELVANE_CLMUL

bool have_pclmul() {
    static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return yes;
}

bool have_vpclmul() {
    static const bool yes = have_pclmul() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
    return yes;
}
#endif

}  // namespace

uint32_t update_crc32(uint32_t crc, std::span<const uint8_t> bytes) {
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
#if defined(__x86_64__)
    if (n >= 64 && have_pclmul()) {
        const size_t folded = n & ~size_t{15};
        crc = folded >= 256 && have_vpclmul() ? update_folded_wide(crc, p, folded) : update_folded(crc, p, folded);
        p += folded;
        n -= folded;
    }
#endif
    return update_bytes(crc, p, n);
}

}  // namespace kelvane
