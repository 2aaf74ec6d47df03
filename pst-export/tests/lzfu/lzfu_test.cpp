// The compressed-RTF decoder: the example streams of [MS-OXRTFCP] section 4,
// the stored form, the header's bounds, the end marker, the RAWSIZE cut, the
// dictionary's wrap at 4096 bytes, and a header that claims far more output
// than its data can give.
#include "kelvane/pst-export/lzfu/lzfu.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kLzfu = 0x75465A4C;
constexpr uint32_t kMela = 0x414C454D;

Bytes hex(std::string_view text) {
    Bytes out;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
        i += 2;
    }
    return out;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

void put_u32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A whole value: header (COMPSIZE = 12 + data unless given) and data.
Bytes value_of(uint32_t type, uint32_t raw_size, const Bytes& data, std::optional<uint32_t> comp_size = {},
               uint32_t crc = 0) {
    Bytes out;
    put_u32(out, comp_size.value_or(static_cast<uint32_t>(12 + data.size())));
    put_u32(out, raw_size);
    put_u32(out, type);
    put_u32(out, crc);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Writes LZFu tokens, eight to a control byte, tracking the dictionary's
// write position as the decoder will.
class TokenWriter {
public:
    void literal(uint8_t b) {
        slot(false);
        data_.push_back(b);
        write_pos_ = (write_pos_ + 1) % 4096;
    }
    void reference(uint32_t offset, uint32_t length) {
        slot(true);
        const uint32_t word = (offset << 4) | (length - 2);
        data_.push_back(static_cast<uint8_t>(word >> 8));
        data_.push_back(static_cast<uint8_t>(word));
        write_pos_ = (write_pos_ + length) % 4096;
    }
    void end_marker() { reference(write_pos_, 2); }
    uint32_t write_pos() const { return write_pos_; }
    const Bytes& data() const { return data_; }

private:
    void slot(bool set) {
        if (bit_ == 8) {
            control_ = data_.size();
            data_.push_back(0);
            bit_ = 0;
        }
        if (set) data_[control_] = static_cast<uint8_t>(data_[control_] | (1u << bit_));
        ++bit_;
    }
    Bytes data_;
    std::size_t control_ = 0;
    int bit_ = 8;
    uint32_t write_pos_ = 207;
};

// [MS-OXRTFCP] 4.1: "{\rtf1\ansi\ansicpg1252\pard hello world}\r\n", with
// references into the initial dictionary and an end marker.
const Bytes kHelloWorld = hex(
    "2d000000 2b000000 4c5a4675 088d18ff"
    "03 000a 0072 63 70 67 31 32 35"
    "42 32 0af3 20 68 65 6c 0900 20"
    "c0 77 6f 72 6c 64 7d 0a80 0fa0");
// [MS-OXRTFCP] 4.2: a reference that overlaps its own output.
const Bytes kWxyz = hex("1a000000 1c000000 4c5a4675 e2d44b51 41 0004 20 57 58 59 5a 0d6e 7d 01 0eb0");

TEST(Lzfu, PublishedExampleStreams) {
    EXPECT_EQ(decompress_lzfu(kHelloWorld), bytes_of("{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n"));
    EXPECT_EQ(decompress_lzfu(kWxyz), bytes_of("{\\rtf1 WXYZWXYZWXYZWXYZWXYZ}"));
}

TEST(Lzfu, CasesOfTheHeaderAndTheTokens) {
    const Bytes hello = bytes_of("{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n");
    Bytes wrong_crc = kHelloWorld;
    wrong_crc[12] ^= 0xFF;
    Bytes wrong_magic = kHelloWorld;
    wrong_magic[11] = 'v';
    Bytes with_tail = kHelloWorld;
    with_tail.insert(with_tail.end(), {0xFF, 0xFF, 0xFF});
    // Cut inside the end marker: the last complete token ends the data.
    const Bytes cut_in_marker(kHelloWorld.begin(), kHelloWorld.end() - 1);
    // Cut inside the "\r\n" reference: its second byte is missing.
    const Bytes cut_in_reference(kHelloWorld.begin(), kHelloWorld.end() - 3);
    // Cut right after the third control byte.
    const Bytes cut_after_control(kHelloWorld.begin(), kHelloWorld.begin() + 16 + 23);
    // COMPSIZE at its maximum: 64-bit arithmetic, so the value's own length bounds the data.
    Bytes max_comp_size = kHelloWorld;
    max_comp_size[0] = max_comp_size[1] = max_comp_size[2] = max_comp_size[3] = 0xFF;
    // COMPSIZE shorter than the data: the tail is ignored. Here it drops the
    // end marker's second byte; with a RAWSIZE the output does not reach
    // first, that reference is cut off.
    Bytes short_comp_size = kWxyz;
    short_comp_size[0] = 12 + 13;
    Bytes short_comp_size_reached = short_comp_size;
    short_comp_size[4] = 100;

    struct Case {
        const char* name;
        Bytes value;
        std::optional<Bytes> expected;
    };
    const std::vector<Case> cases = {
        {"a wrong CRC is not checked", wrong_crc, hello},
        {"a wrong magic", wrong_magic, std::nullopt},
        {"bytes past COMPSIZE + 4 are ignored", with_tail, hello},
        {"data that end after a complete token", cut_in_marker, hello},
        {"a reference without its second byte", cut_in_reference, std::nullopt},
        {"a control byte at the very end", cut_after_control, std::nullopt},
        {"COMPSIZE 0xFFFFFFFF", max_comp_size, hello},
        {"COMPSIZE cutting a reference", short_comp_size, std::nullopt},
        {"RAWSIZE reached before the cut reference", short_comp_size_reached,
         bytes_of("{\\rtf1 WXYZWXYZWXYZWXYZWXYZ}")},
        {"fewer than 16 bytes", Bytes(kWxyz.begin(), kWxyz.begin() + 15), std::nullopt},
        {"COMPSIZE below 12", value_of(kLzfu, 4, bytes_of("\x00zzz"), 11), std::nullopt},
        {"no data at all", value_of(kLzfu, 100, {}), Bytes{}},
        {"RAWSIZE 0 with data", value_of(kLzfu, 0, bytes_of(std::string_view("\x00zzz", 4))), Bytes{}},
        {"stored", value_of(kMela, 4, bytes_of("abcd")), bytes_of("abcd")},
        {"stored, RAWSIZE below the data", value_of(kMela, 2, bytes_of("abcd")), bytes_of("ab")},
        {"stored, RAWSIZE beyond the data", value_of(kMela, 1000, bytes_of("abcd")), bytes_of("abcd")},
        {"stored, COMPSIZE below the data", value_of(kMela, 4, bytes_of("abcd"), 12 + 3), bytes_of("abc")},
        {"any other COMPTYPE", value_of(0x4D454C41, 4, bytes_of("abcd")), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decompress_lzfu(c.value), c.expected);
    }
}

TEST(Lzfu, EndMarkerStopsTheStream) {
    TokenWriter w;
    for (const char c : std::string_view("ab")) w.literal(static_cast<uint8_t>(c));
    w.end_marker();
    w.literal('c');  // after the marker: never decoded
    w.reference(0, 17);
    EXPECT_EQ(decompress_lzfu(value_of(kLzfu, 100, w.data())), bytes_of("ab"));
}

TEST(Lzfu, ReferencePastRawSizeIsCut) {
    TokenWriter w;
    w.reference(0, 17);  // "{\rtf1\ansi\mac\d"
    w.end_marker();
    EXPECT_EQ(decompress_lzfu(value_of(kLzfu, 10, w.data())), bytes_of("{\\rtf1\\ans"));
    EXPECT_EQ(decompress_lzfu(value_of(kLzfu, 17, w.data())), bytes_of("{\\rtf1\\ansi\\mac\\d"));
}

TEST(Lzfu, DictionaryWrapsAt4096Bytes) {
    // 3,900 literals fill positions 207..4095 and then 0..10 of the
    // dictionary; references then read across the wrap and from the
    // overwritten start.
    TokenWriter w;
    Bytes expected;
    for (int i = 0; i < 3900; ++i) {
        const auto b = static_cast<uint8_t>('A' + i % 26);
        w.literal(b);
        expected.push_back(b);
    }
    ASSERT_EQ(w.write_pos(), 11u);
    // Positions 4094, 4095, 0, 1: the literals 3887 .. 3890.
    w.reference(4094, 4);
    for (int i = 3887; i <= 3890; ++i) expected.push_back(expected[static_cast<std::size_t>(i)]);
    // Position 0 holds literal 3889, not the "{" of the initial dictionary.
    w.reference(0, 2);
    expected.push_back(expected[3889]);
    expected.push_back(expected[3890]);
    w.end_marker();
    EXPECT_EQ(decompress_lzfu(value_of(kLzfu, 1'000'000, w.data())), expected);
}

TEST(Lzfu, HugeRawSizeWithTinyDataReservesOnlyWhatTheDataCanGive) {
    TokenWriter w;
    for (int i = 0; i < 8; ++i) w.reference(0, 17);
    const Bytes value = value_of(kLzfu, 0xFFFFFFFF, w.data());
    const auto out = decompress_lzfu(value);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->size(), 8u * 17u);
    EXPECT_LE(out->capacity(), 8u * w.data().size());
    // The same stream under a limit below its output is refused; at the
    // output's size it passes.
    EXPECT_EQ(decompress_lzfu(value, 8 * 17 - 1), std::nullopt);
    EXPECT_EQ(decompress_lzfu(value, 8 * 17), out);
    // The limit does not count bytes the RAWSIZE cut drops.
    EXPECT_EQ(decompress_lzfu(value_of(kLzfu, 20, w.data()), 20)->size(), 20u);

    const Bytes stored = value_of(kMela, 0xFFFFFFFF, bytes_of("abcd"));
    EXPECT_EQ(decompress_lzfu(stored), bytes_of("abcd"));
    EXPECT_EQ(decompress_lzfu(stored, 3), std::nullopt);
}

}  // namespace
}  // namespace kelvane
