// The export's text helpers: line-break normalisation and the
// decoding of string property values.
#include "kelvane/pst-export/common/export_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane {
namespace {

TEST(ExportText, LineBreaks) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"a\r\nb\rc\nd", "a\nb\nc\nd"},
        {"a\r\r\nb", "a\n\nb"},
        {"a\n\r\n\r\n\r", "a"},
        {"\r\n", ""},
        {"", ""},
        {"\n\na", "\n\na"},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_line_breaks(c.in), c.out) << c.in;
}

TEST(ExportText, StringPropertyValues) {
    struct Case {
        uint16_t type;
        std::vector<uint8_t> bytes;
        std::optional<std::string> text;
    };
    const std::vector<Case> cases = {
        {0x001F, {'H', 0, 'i', 0, 0, 0, 0, 0}, "Hi"},
        {0x001F, {'H', 0, 'i', 0, 'x'}, "Hi"},                           // odd last byte dropped
        {0x001F, {0x00, 0xD8, 'a', 0}, "\xef\xbf\xbd" "a"},              // unpaired surrogate
        {0x001F, {0, 0, 0, 0}, std::nullopt},                            // only NULs
        {0x001E, {'a', 0xFF, 'b', 0}, "a\xef\xbf\xbd" "b"},              // ill-formed UTF-8
        {0x001E, {0xE2, 0x82}, "\xef\xbf\xbd"},                          // one maximal subpart
        {0x001E, {'a', 0, 'b'}, std::string("a\0b", 3)},                 // inner NUL kept
        {0x0102, {'a'}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_export_text(c.type, c.bytes), c.text);
}

}  // namespace
}  // namespace kelvane
