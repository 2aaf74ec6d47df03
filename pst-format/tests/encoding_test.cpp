#include "kelvane/pst-format/encoding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <vector>

#include "kelvane/pst-format/internal_fault.hpp"

namespace kelvane {
namespace {

std::vector<uint8_t> all_bytes() {
    std::vector<uint8_t> v(256);
    for (int i = 0; i < 256; ++i) v[i] = static_cast<uint8_t>(i);
    return v;
}

TEST(BlockEncoding, PermuteVectorsAndRoundTrip) {
    std::vector<uint8_t> b = {0};
    encode_block_data(CryptMethod::permute, 0, b);
    EXPECT_EQ(b[0], 0x41);
    b = {0};
    decode_block_data(CryptMethod::permute, 0, b);
    EXPECT_EQ(b[0], 0x47);

    auto v = all_bytes();
    encode_block_data(CryptMethod::permute, 99, v);
    EXPECT_NE(v, all_bytes());
    decode_block_data(CryptMethod::permute, 12345, v);  // the key plays no part
    EXPECT_EQ(v, all_bytes());

    // Long runs (taken a register at a time where the machine allows it)
    // give every byte what it gives alone, both ways.
    for (size_t len : {63u, 64u, 65u, 200u, 8176u}) {
        std::vector<uint8_t> run(len);
        for (size_t i = 0; i < len; ++i) run[i] = static_cast<uint8_t>(i * 7 + 3);
        auto encoded = run;
        auto decoded = run;
        encode_block_data(CryptMethod::permute, 0, encoded);
        decode_block_data(CryptMethod::permute, 0, decoded);
        for (size_t i = 0; i < len; ++i) {
            std::vector<uint8_t> one = {run[i]}, other = {run[i]};
            encode_block_data(CryptMethod::permute, 0, one);
            decode_block_data(CryptMethod::permute, 0, other);
            ASSERT_EQ(encoded[i], one[0]) << len << " " << i;
            ASSERT_EQ(decoded[i], other[0]) << len << " " << i;
        }
    }
}

// Every vector routine the machine has gives the plain loop's bytes, both
// ways, over runs that hold every byte value, at every length around the
// routines' steps and from unaligned starts.
TEST(BlockEncoding, PermuteRoutinesGiveThePlainLoopsBytes) {
    const size_t plain = permute_path_count() - 1;
    ASSERT_STREQ(permute_path_name(plain), "bytewise");
    std::vector<uint8_t> source(8192 + 3);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 167 + (i >> 8));
    std::vector<size_t> lengths;
    for (size_t len = 0; len <= 300; ++len) lengths.push_back(len);
    lengths.push_back(8176);
    lengths.push_back(8192);
    for (size_t path = 0; path < plain; ++path) {
        for (const bool encode : {true, false}) {
            for (const size_t start : {0u, 1u, 3u}) {
                for (const size_t len : lengths) {
                    std::vector<uint8_t> expected(source.begin() + start, source.begin() + start + len);
                    std::vector<uint8_t> got = expected;
                    permute_on_path(plain, encode, expected);
                    // The run at an unaligned address inside a larger buffer.
                    std::vector<uint8_t> buffer(len + start);
                    std::copy(got.begin(), got.end(), buffer.begin() + start);
                    permute_on_path(path, encode, std::span<uint8_t>(buffer).subspan(start, len));
                    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin() + start))
                        << permute_path_name(path) << " encode " << encode << " start " << start << " length " << len;
                }
            }
        }
    }
    std::vector<uint8_t> b = {0};
    permute_on_path(0, true, b);
    EXPECT_EQ(b[0], 0x41);
    EXPECT_THROW(permute_on_path(plain + 1, true, b), InternalFault);
}

TEST(BlockEncoding, CyclicVectorsRoundTripAndKeyWidth) {
    std::vector<uint8_t> z(4, 0);
    encode_block_data(CryptMethod::cyclic, 0, z);
    EXPECT_EQ(z, (std::vector<uint8_t>{0xB9, 0x32, 0xA2, 0xE0}));
    encode_block_data(CryptMethod::cyclic, 0, z);  // the routine is its own inverse
    EXPECT_EQ(z, std::vector<uint8_t>(4, 0));

    // 600 bytes: the 16-bit running key wraps within the block for this key.
    std::vector<uint8_t> data(600);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
    for (uint64_t key : {uint64_t{0}, uint64_t{0x1A4}, uint64_t{0xFFFFFE00}, uint64_t{0xABCD0000FFF0}}) {
        auto enc = data;
        encode_block_data(CryptMethod::cyclic, key, enc);
        auto enc_high = data;
        encode_block_data(CryptMethod::cyclic, key + (uint64_t{1} << 32), enc_high);
        EXPECT_EQ(enc, enc_high) << "only the low 32 bits of the key count";
        EXPECT_NE(enc, data);
        decode_block_data(CryptMethod::cyclic, key, enc);
        EXPECT_EQ(enc, data) << key;
    }
}

TEST(BlockEncoding, NoneEmptyRangesAndNames) {
    for (auto m : {CryptMethod::none, CryptMethod::permute, CryptMethod::cyclic}) {
        std::vector<uint8_t> empty;
        encode_block_data(m, 5, empty);
        decode_block_data(m, 5, empty);
        EXPECT_TRUE(empty.empty());
    }
    auto v = all_bytes();
    encode_block_data(CryptMethod::none, 5, v);
    decode_block_data(CryptMethod::none, 5, v);
    EXPECT_EQ(v, all_bytes());

    EXPECT_STREQ(crypt_method_name(CryptMethod::none), "none");
    EXPECT_STREQ(crypt_method_name(CryptMethod::permute), "permute");
    EXPECT_STREQ(crypt_method_name(CryptMethod::cyclic), "cyclic");
    EXPECT_EQ(crypt_method_from_byte(1), CryptMethod::permute);
    EXPECT_EQ(crypt_method_from_byte(3), std::nullopt);

    const auto bad = static_cast<CryptMethod>(7);
    EXPECT_THROW(crypt_method_name(bad), InternalFault);
    EXPECT_THROW(decode_block_data(bad, 0, v), InternalFault);
    EXPECT_THROW(encode_block_data(bad, 0, v), InternalFault);
}

}  // namespace
}  // namespace kelvane
