// Lossy UTF-16LE decoding and the debug-quoted form of names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvane/pst-format/le/debug_quote.hpp"
#include "kelvane/pst-format/le/utf16.hpp"

namespace kelvane {
namespace {

std::vector<uint8_t> units(std::initializer_list<uint16_t> us) {
    std::vector<uint8_t> out;
    for (uint16_t u : us) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    }
    return out;
}

TEST(LossyUtf16, Cases) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string text;
    };
    auto odd = units({'A', 'B', 'C'});
    odd.push_back('D');
    const Case cases[] = {
        {"empty", {}, ""},
        {"one byte", {0x41}, ""},
        {"odd last byte dropped", odd, "ABC"},
        {"high surrogate then A", units({0xD800, 'A'}), "\xEF\xBF\xBD" "A"},
        {"lone low surrogate", units({0xDC00}), "\xEF\xBF\xBD"},
        {"high surrogate last", units({'x', 0xDBFF}), "x\xEF\xBF\xBD"},
        {"two high surrogates then low", units({0xD800, 0xD83D, 0xDE00}), "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {"pair", units({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},
        {"trailing zero kept", units({'I', 0}), std::string("I\0", 2)},
        {"BMP", units({0x00E9, 0x6587}), "\xC3\xA9\xE6\x96\x87"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_utf16le_lossy(c.bytes), c.text) << c.what;
}

TEST(DebugQuote, AsciiControlsAndCombiningMark) {
    EXPECT_EQ(quote_debug_text("Inbox"), "\"Inbox\"");
    EXPECT_EQ(quote_debug_text(""), "\"\"");
    EXPECT_EQ(quote_debug_text("a \"b\" \\ c'"), "\"a \\\"b\\\" \\\\ c'\"");
    EXPECT_EQ(quote_debug_text(std::string("t\tr\rn\nz\0", 8)), "\"t\\tr\\rn\\nz\\0\"");
    EXPECT_EQ(quote_debug_text("\x01\x1f\x7f"), "\"\\u{1}\\u{1f}\\u{7f}\"");
    // A combining acute accent extends the grapheme before it.
    EXPECT_EQ(quote_debug_text("e\xCC\x81"), "\"e\\u{301}\"");
    // Printable non-ASCII text stays as it is.
    EXPECT_EQ(quote_debug_text("\xE5\x89\x8A\xE9\x99\xA4"), "\"\xE5\x89\x8A\xE9\x99\xA4\"");
    // A no-break space is a separator other than the blank.
    EXPECT_EQ(quote_debug_text("a\xC2\xA0" "b"), "\"a\\u{a0}b\"");
    // A byte that starts no valid sequence.
    EXPECT_EQ(quote_debug_text("\xFF"), "\"\\u{fffd}\"");
}

}  // namespace
}  // namespace kelvane
