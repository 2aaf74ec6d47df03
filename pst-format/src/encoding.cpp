#include "kelvane/pst-format/encoding.hpp"

#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "kelvane/pst-format/internal_fault.hpp"

namespace kelvane {
namespace {

// mpbbCrypt of [MS-PST] 5.1: R (mpbbR), S (mpbbS) and I (mpbbI), 256 bytes
// each. R is a permutation, I its inverse; S is its own inverse.
constexpr std::array<uint8_t, 768> kCrypt = {
    // R
    65, 54, 19, 98, 168, 33, 110, 187, 244, 22, 204, 4, 127, 100, 232, 93,
    30, 242, 203, 42, 116, 197, 94, 53, 210, 149, 71, 158, 150, 45, 154, 136,
    76, 125, 132, 63, 219, 172, 49, 182, 72, 95, 246, 196, 216, 57, 139, 231,
    35, 59, 56, 142, 200, 193, 223, 37, 177, 32, 165, 70, 96, 78, 156, 251,
    170, 211, 86, 81, 69, 124, 85, 0, 7, 201, 43, 157, 133, 155, 9, 160,
    143, 173, 179, 15, 99, 171, 137, 75, 215, 167, 21, 90, 113, 102, 66, 191,
    38, 74, 107, 152, 250, 234, 119, 83, 178, 112, 5, 44, 253, 89, 58, 134,
    126, 206, 6, 235, 130, 120, 87, 199, 141, 67, 175, 180, 28, 212, 91, 205,
    226, 233, 39, 79, 195, 8, 114, 128, 207, 176, 239, 245, 40, 109, 190, 48,
    77, 52, 146, 213, 14, 60, 34, 50, 229, 228, 249, 159, 194, 209, 10, 129,
    18, 225, 238, 145, 131, 118, 227, 151, 230, 97, 138, 23, 121, 164, 183, 220,
    144, 122, 92, 140, 2, 166, 202, 105, 222, 80, 26, 17, 147, 185, 82, 135,
    88, 252, 237, 29, 55, 73, 27, 106, 224, 41, 51, 153, 189, 108, 217, 148,
    243, 64, 84, 111, 240, 198, 115, 184, 214, 62, 101, 24, 68, 31, 221, 103,
    16, 241, 12, 25, 236, 174, 3, 161, 20, 123, 169, 11, 255, 248, 163, 192,
    162, 1, 247, 46, 188, 36, 104, 117, 13, 254, 186, 47, 181, 208, 218, 61,
    // S
    20, 83, 15, 86, 179, 200, 122, 156, 235, 101, 72, 23, 22, 21, 159, 2,
    204, 84, 124, 131, 0, 13, 12, 11, 162, 98, 168, 118, 219, 217, 237, 199,
    197, 164, 220, 172, 133, 116, 214, 208, 167, 155, 174, 154, 150, 113, 102, 195,
    99, 153, 184, 221, 115, 146, 142, 132, 125, 165, 94, 209, 93, 147, 177, 87,
    81, 80, 128, 137, 82, 148, 79, 78, 10, 107, 188, 141, 127, 110, 71, 70,
    65, 64, 68, 1, 17, 203, 3, 63, 247, 244, 225, 169, 143, 60, 58, 249,
    251, 240, 25, 48, 130, 9, 46, 201, 157, 160, 134, 73, 238, 111, 77, 109,
    196, 45, 129, 52, 37, 135, 27, 136, 170, 252, 6, 161, 18, 56, 253, 76,
    66, 114, 100, 19, 55, 36, 106, 117, 119, 67, 255, 230, 180, 75, 54, 92,
    228, 216, 53, 61, 69, 185, 44, 236, 183, 49, 43, 41, 7, 104, 163, 14,
    105, 123, 24, 158, 33, 57, 190, 40, 26, 91, 120, 245, 35, 202, 42, 176,
    175, 62, 254, 4, 140, 231, 229, 152, 50, 149, 211, 246, 74, 232, 166, 234,
    233, 243, 213, 47, 112, 32, 242, 31, 5, 103, 173, 85, 16, 206, 205, 227,
    39, 59, 218, 186, 215, 194, 38, 212, 145, 29, 210, 28, 34, 51, 248, 250,
    241, 90, 239, 207, 144, 182, 139, 181, 189, 192, 191, 8, 151, 30, 108, 226,
    97, 224, 198, 193, 89, 171, 187, 88, 222, 95, 223, 96, 121, 126, 178, 138,
    // I
    71, 241, 180, 230, 11, 106, 114, 72, 133, 78, 158, 235, 226, 248, 148, 83,
    224, 187, 160, 2, 232, 90, 9, 171, 219, 227, 186, 198, 124, 195, 16, 221,
    57, 5, 150, 48, 245, 55, 96, 130, 140, 201, 19, 74, 107, 29, 243, 251,
    143, 38, 151, 202, 145, 23, 1, 196, 50, 45, 110, 49, 149, 255, 217, 35,
    209, 0, 94, 121, 220, 68, 59, 26, 40, 197, 97, 87, 32, 144, 61, 131,
    185, 67, 190, 103, 210, 70, 66, 118, 192, 109, 91, 126, 178, 15, 22, 41,
    60, 169, 3, 84, 13, 218, 93, 223, 246, 183, 199, 98, 205, 141, 6, 211,
    105, 92, 134, 214, 20, 247, 165, 102, 117, 172, 177, 233, 69, 33, 112, 12,
    135, 159, 116, 164, 34, 76, 111, 191, 31, 86, 170, 46, 179, 120, 51, 80,
    176, 163, 146, 188, 207, 25, 28, 167, 99, 203, 30, 77, 62, 75, 27, 155,
    79, 231, 240, 238, 173, 58, 181, 89, 4, 234, 64, 85, 37, 81, 229, 122,
    137, 56, 104, 82, 123, 252, 39, 174, 215, 189, 250, 7, 244, 204, 142, 95,
    239, 53, 156, 132, 43, 21, 213, 119, 52, 73, 182, 18, 10, 127, 113, 136,
    253, 157, 24, 65, 125, 147, 216, 88, 44, 206, 254, 36, 175, 222, 184, 54,
    200, 161, 128, 166, 153, 152, 168, 47, 14, 129, 101, 115, 228, 194, 162, 138,
    212, 225, 17, 208, 8, 139, 42, 242, 237, 154, 100, 63, 193, 108, 249, 236,
};

constexpr const uint8_t* kR = kCrypt.data();
constexpr const uint8_t* kS = kCrypt.data() + 256;
constexpr const uint8_t* kI = kCrypt.data() + 512;

constexpr bool tables_consistent() {
    for (int b = 0; b < 256; ++b) {
        if (kI[kR[b]] != b || kS[kS[b]] != b) return false;
    }
    return true;
}
static_assert(tables_consistent(), "encoding tables: I must invert R and S must invert itself");

// `from` and `to` are the same bytes or do not overlap.
void substitute_bytewise(const uint8_t* table, const uint8_t* from, uint8_t* to, size_t n) {
    for (size_t i = 0; i < n; ++i) to[i] = table[from[i]];
}

#if defined(__x86_64__)
// 64 bytes a step: the table's four quarters in four registers; two-table
// byte permutes look each byte up in the lower or upper half (by its bit 7).
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void substitute_vbmi(const uint8_t* table,
                                                                           const uint8_t* from, uint8_t* to,
                                                                           size_t n) {
    const __m512i t0 = _mm512_loadu_si512(table);
    const __m512i t1 = _mm512_loadu_si512(table + 64);
    const __m512i t2 = _mm512_loadu_si512(table + 128);
    const __m512i t3 = _mm512_loadu_si512(table + 192);
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i x = _mm512_loadu_si512(from + i);
        const __m512i lower = _mm512_permutex2var_epi8(t0, x, t1);
        const __m512i upper = _mm512_permutex2var_epi8(t2, x, t3);
        _mm512_storeu_si512(to + i, _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), lower, upper));
    }
    substitute_bytewise(table, from + i, to + i, n - i);
}

// Without byte permutes across the register: the table as 16 rows of 16
// bytes, each row looked up by the low nibble with an in-lane shuffle, and
// the row picked by the high nibble's bits, one bit at a time.
__attribute__((target("avx512f,avx512bw"))) void substitute_avx512bw(const uint8_t* table, const uint8_t* from,
                                                                   uint8_t* to, size_t n) {
    __m512i rows[16];
    for (int h = 0; h < 16; ++h) {
        uint8_t row[64];
        for (int lane = 0; lane < 4; ++lane) std::memcpy(row + 16 * lane, table + 16 * h, 16);
        rows[h] = _mm512_loadu_si512(row);
    }
    const __m512i low_nibble = _mm512_set1_epi8(0x0F);
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i x = _mm512_loadu_si512(from + i);
        const __m512i lo = _mm512_and_si512(x, low_nibble);
        const __mmask64 bit4 = _mm512_test_epi8_mask(x, _mm512_set1_epi8(0x10));
        const __mmask64 bit5 = _mm512_test_epi8_mask(x, _mm512_set1_epi8(0x20));
        const __mmask64 bit6 = _mm512_test_epi8_mask(x, _mm512_set1_epi8(0x40));
        const __mmask64 bit7 = _mm512_movepi8_mask(x);
        __m512i v[8];
        for (int k = 0; k < 8; ++k)
            v[k] = _mm512_mask_blend_epi8(bit4, _mm512_shuffle_epi8(rows[2 * k], lo),
                                          _mm512_shuffle_epi8(rows[2 * k + 1], lo));
        for (int k = 0; k < 4; ++k) v[k] = _mm512_mask_blend_epi8(bit5, v[2 * k], v[2 * k + 1]);
        for (int k = 0; k < 2; ++k) v[k] = _mm512_mask_blend_epi8(bit6, v[2 * k], v[2 * k + 1]);
        _mm512_storeu_si512(to + i, _mm512_mask_blend_epi8(bit7, v[0], v[1]));
    }
    substitute_bytewise(table, from + i, to + i, n - i);
}

// Row h of the table (its entries 16h..16h+15) in both 128-bit lanes.
__attribute__((target("avx2"))) inline __m256i table_row(const uint8_t* table, int h) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16 * h)));
}

// In-lane shuffles only, and no blends. A shuffle gives row[x & 0x0F] where
// bit 7 of the index byte is clear and 0 where it is set. Adding 16 * (7 - i)
// with unsigned saturation leaves bit 7 clear exactly for the bytes whose
// high nibble h is at most i (for i < 8), so XOR-ing the shuffles of the rows
// d[i] = t[i] ^ t[i + 1] (d[7] = t[7]) over i = 0..7 leaves t[h][x & 0x0F]
// for h < 8 and 0 for the rest. The upper half is the same over x ^ 0x80.
// The sums are taken by adding 16 once a row, as saturation is monotone.
//
// The sixteen rows do not fit in the sixteen registers beside the working
// values, so they are loaded from memory as they are used; two runs of 32
// bytes go through each step together, so each load serves both and the two
// runs' chains of additions and XORs overlap. Runs of 32 bytes on their own
// take the rest.
template <int Runs>
__attribute__((target("avx2"))) void substitute_avx2_runs(const __m256i* rows, const uint8_t* from, uint8_t* to,
                                                          size_t n, size_t& at) {
    const __m256i sixteen = _mm256_set1_epi8(16);
    const __m256i top_bit = _mm256_set1_epi8(static_cast<char>(0x80));
    for (; at + 32 * Runs <= n; at += 32 * Runs) {
        __m256i lower_index[Runs];
        __m256i upper_index[Runs];
        __m256i lower[Runs];
        __m256i upper[Runs];
        for (int r = 0; r < Runs; ++r) {
            lower_index[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + at + 32 * r));
            upper_index[r] = _mm256_xor_si256(lower_index[r], top_bit);
        }
        __m256i row = _mm256_load_si256(&rows[7]);
        for (int r = 0; r < Runs; ++r) lower[r] = _mm256_shuffle_epi8(row, lower_index[r]);
        row = _mm256_load_si256(&rows[15]);
        for (int r = 0; r < Runs; ++r) upper[r] = _mm256_shuffle_epi8(row, upper_index[r]);
        for (int i = 6; i >= 0; --i) {
            for (int r = 0; r < Runs; ++r) {
                lower_index[r] = _mm256_adds_epu8(lower_index[r], sixteen);
                upper_index[r] = _mm256_adds_epu8(upper_index[r], sixteen);
            }
            row = _mm256_load_si256(&rows[i]);
            for (int r = 0; r < Runs; ++r)
                lower[r] = _mm256_xor_si256(lower[r], _mm256_shuffle_epi8(row, lower_index[r]));
            row = _mm256_load_si256(&rows[8 + i]);
            for (int r = 0; r < Runs; ++r)
                upper[r] = _mm256_xor_si256(upper[r], _mm256_shuffle_epi8(row, upper_index[r]));
        }
        for (int r = 0; r < Runs; ++r) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + at + 32 * r), _mm256_xor_si256(lower[r], upper[r]));
        }
    }
}

__attribute__((target("avx2"))) void substitute_avx2(const uint8_t* table, const uint8_t* from, uint8_t* to,
                                                     size_t n) {
    // rows[0..7]: d[0..7] of the lower half; rows[8..15]: of the upper half.
    alignas(32) __m256i rows[16];
    rows[7] = table_row(table, 7);
    rows[15] = table_row(table, 15);
    for (int i = 6; i >= 0; --i) {
        rows[i] = _mm256_xor_si256(table_row(table, i), table_row(table, i + 1));
        rows[8 + i] = _mm256_xor_si256(table_row(table, 8 + i), table_row(table, 8 + i + 1));
    }
    size_t at = 0;
    substitute_avx2_runs<2>(rows, from, to, n, at);
    substitute_avx2_runs<1>(rows, from, to, n, at);
    substitute_bytewise(table, from + at, to + at, n - at);
}
#endif

using SubstituteRoutine = void (*)(const uint8_t*, const uint8_t*, uint8_t*, size_t);

struct SubstitutePath {
    const char* name;
    SubstituteRoutine run;
    size_t step;  // bytes below which the plain loop is as fast
};

// The routines this machine can run, fastest first; the plain loop last.
const std::vector<SubstitutePath>& substitute_paths() {
    static const std::vector<SubstitutePath> paths = [] {
        std::vector<SubstitutePath> p;
#if defined(__x86_64__)
        __builtin_cpu_init();
        const bool avx512bw = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
        if (avx512bw && __builtin_cpu_supports("avx512vbmi")) p.push_back({"avx512vbmi", substitute_vbmi, 64});
        if (avx512bw) p.push_back({"avx512bw", substitute_avx512bw, 64});
        if (__builtin_cpu_supports("avx2")) p.push_back({"avx2", substitute_avx2, 32});
#endif
        p.push_back({"bytewise", substitute_bytewise, 0});
        return p;
    }();
    return paths;
}

void substitute_on(const SubstitutePath& path, const uint8_t* table, const uint8_t* from, uint8_t* to, size_t n) {
    if (n < path.step) return substitute_bytewise(table, from, to, n);
    path.run(table, from, to, n);
}

void substitute(const uint8_t* table, const uint8_t* from, uint8_t* to, size_t n) {
    substitute_on(substitute_paths().front(), table, from, to, n);
}

// [MS-PST] 5.2; the same routine encodes and decodes.
void cyclic(uint64_t key, const uint8_t* from, uint8_t* to, size_t n) {
    const uint32_t k = static_cast<uint32_t>(key);
    uint16_t w = static_cast<uint16_t>(k ^ (k >> 16));
    for (size_t i = 0; i < n; ++i) {
        const uint8_t byte = from[i];
        const uint8_t lo = static_cast<uint8_t>(w);
        const uint8_t hi = static_cast<uint8_t>(w >> 8);
        uint8_t b = static_cast<uint8_t>(byte + lo);
        b = kR[b];
        b = static_cast<uint8_t>(b + hi);
        b = kS[b];
        b = static_cast<uint8_t>(b - hi);
        b = kI[b];
        to[i] = static_cast<uint8_t>(b - lo);
        ++w;
    }
}

}  // namespace

const char* crypt_method_name(CryptMethod method) {
    switch (method) {
        case CryptMethod::none: return "none";
        case CryptMethod::permute: return "permute";
        case CryptMethod::cyclic: return "cyclic";
    }
    throw InternalFault("crypt method out of range");
}

std::optional<CryptMethod> crypt_method_from_byte(uint8_t value) {
    if (value > 2) return std::nullopt;
    return static_cast<CryptMethod>(value);
}

void decode_block_data(CryptMethod method, uint64_t key, std::span<uint8_t> data) {
    switch (method) {
        case CryptMethod::none: return;
        case CryptMethod::permute: substitute(kI, data.data(), data.data(), data.size()); return;
        case CryptMethod::cyclic: cyclic(key, data.data(), data.data(), data.size()); return;
    }
    throw InternalFault("crypt method out of range");
}

void encode_block_data(CryptMethod method, uint64_t key, std::span<uint8_t> data) {
    switch (method) {
        case CryptMethod::none: return;
        case CryptMethod::permute: substitute(kR, data.data(), data.data(), data.size()); return;
        case CryptMethod::cyclic: cyclic(key, data.data(), data.data(), data.size()); return;
    }
    throw InternalFault("crypt method out of range");
}

size_t permute_path_count() { return substitute_paths().size(); }

const char* permute_path_name(size_t path) {
    internal_check(path < substitute_paths().size(), "permute path out of range");
    return substitute_paths()[path].name;
}

void permute_on_path(size_t path, bool encode, std::span<uint8_t> data) {
    internal_check(path < substitute_paths().size(), "permute path out of range");
    substitute_on(substitute_paths()[path], encode ? kR : kI, data.data(), data.data(), data.size());
}

}  // namespace kelvane
