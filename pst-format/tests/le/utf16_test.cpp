#include "kelvane/pst-format/le/utf16.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::string_literals;

TEST(Utf16, StrictDecoding) {
    const char* odd = "PST-M003: node 0x122: property 0x3001: UTF-16 string has an odd number of bytes";
    const char* unpaired = "PST-M003: node 0x122: property 0x3001: invalid UTF-16 (unpaired surrogate)";
    struct Case {
        Bytes in;
        std::string text;   // expected text when error is null
        const char* error;
    };
    const std::vector<Case> cases = {
        {{}, "", nullptr},
        {{0, 0}, "\0"s, nullptr},
        {{'A', 0, 0, 0, 'B', 0}, "A\0B"s, nullptr},  // NULs are kept, also inside
        {{0xE9, 0x00, 0xAC, 0x20, 0xFF, 0xFF}, "\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF", nullptr},
        {{0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80", nullptr},  // U+1F600 as a pair
        {{0xFF, 0xDB, 0xFF, 0xDF}, "\xF4\x8F\xBF\xBF", nullptr},  // U+10FFFF
        {{'A', 0, 'B'}, "", odd},
        {{0x00, 0xD8, 0x00}, "", odd},  // odd length wins over the surrogate
        {{0x00, 0xDC}, "", unpaired},
        {{'A', 0, 0x00, 0xD8}, "", unpaired},
        {{0x00, 0xD8, 'A', 0}, "", unpaired},
        {{0x00, 0xD8, 0x00, 0xD8, 0x00, 0xDC}, "", unpaired},
        {{0x00, 0xDC, 0x00, 0xD8}, "", unpaired},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto r = decode_utf16le(0x122, 0x3001, c.in);
        if (!c.error) {
            ASSERT_TRUE(r.has_value()) << "case " << i << ": " << r.error().to_string();
            EXPECT_EQ(*r, c.text) << "case " << i;
        } else {
            ASSERT_FALSE(r.has_value()) << "case " << i;
            EXPECT_EQ(r.error().to_string(), c.error) << "case " << i;
        }
    }
    // Any byte address: decode from an odd offset of a buffer.
    const Bytes buf = {0xEE, 'h', 0, 'i', 0};
    EXPECT_EQ(decode_utf16le(1, 1, std::span(buf).subspan(1)).value(), "hi");
}

TEST(Utf16, EncodingIsStrictAndInvertsDecoding) {
    const std::vector<std::pair<std::string, Bytes>> good = {
        {"", {}},
        {"\0A"s, {0, 0, 'A', 0}},
        {"\xC3\xA9\xE2\x82\xAC", {0xE9, 0x00, 0xAC, 0x20}},
        {"\xF0\x9F\x98\x80", {0x3D, 0xD8, 0x00, 0xDE}},
        {"\xF4\x8F\xBF\xBF", {0xFF, 0xDB, 0xFF, 0xDF}},
    };
    for (const auto& [text, bytes] : good) {
        EXPECT_EQ(encode_utf16le(text), bytes) << text;
        EXPECT_EQ(utf16le_to_utf8(bytes).value(), text);
    }
    for (const std::string bad : {"\x80", "\xC3", "\xC0\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80",
                                  "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "A\xE2\x82", "\xE2\x28\xA1"}) {
        EXPECT_EQ(encode_utf16le(bad), std::nullopt) << testing::PrintToString(bad);
    }
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// Short texts are decoded on the stack, longer ones in place: around the
// change-over both give the same text, lossy and strict, with every width
// of character, a pair split at the end and an unpaired surrogate last.
TEST(Utf16, ShortAndLongTextsDecodeAlike) {
    const std::vector<std::pair<uint16_t, std::string>> units = {
        {'a', "a"}, {0xE9, "\xC3\xA9"}, {0x20AC, "\xE2\x82\xAC"}};
    for (const std::size_t n : {0u, 1u, 511u, 512u, 513u, 2000u}) {
        for (const bool pair_last : {false, true}) {
            Bytes in;
            std::string expected;
            for (std::size_t i = 0; i < n; ++i) {
                const auto& [unit, text] = units[i % units.size()];
                in.push_back(static_cast<uint8_t>(unit));
                in.push_back(static_cast<uint8_t>(unit >> 8));
                expected += text;
            }
            if (pair_last) {
                in.insert(in.end(), {0x3D, 0xD8, 0x00, 0xDE});
                expected += "\xF0\x9F\x98\x80";
            }
            SCOPED_TRACE(n);
            EXPECT_EQ(decode_utf16le_lossy(in), expected);
            auto strict = decode_utf16le_with(in, Utf16Policy::Strict);
            ASSERT_TRUE(strict.has_value());
            EXPECT_EQ(*strict, expected);
            // A short text holds no more than its own size.
            if (in.size() / 2 <= 512) {
                EXPECT_EQ(strict->capacity(), std::string(expected).capacity());
            }
            in.insert(in.end(), {0x00, 0xD8});  // unpaired high surrogate at the end
            EXPECT_EQ(decode_utf16le_lossy(in), expected + "\xEF\xBF\xBD");
            EXPECT_FALSE(decode_utf16le_with(in, Utf16Policy::Strict).has_value());
        }
    }
}

}  // namespace
}  // namespace kelvane
