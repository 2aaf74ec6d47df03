#include "kelvane/pst-format/le/display_escape.hpp"

#include <gtest/gtest.h>

#include "kelvane/pst-format/le/utf16.hpp"
#include "report_fixtures.hpp"

namespace kelvane {
namespace {

TEST(DisplayEscape, Table) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"plain ASCII \\ stays", "plain ASCII \\ stays"},
        {"a\tb\nc\rd", "a\\u{9}b\\u{a}c\\u{d}d"},
        {std::string("\0", 1), "\\u{0}"},
        {"\x1b[31mred", "\\u{1b}[31mred"},
        {"\x7f", "\\u{7f}"},
        {"\xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0", "\\u{80}\\u{9b}\\u{9f}\xc2\xa0"},  // C1 escaped, NBSP kept
        {"\xd8\x9c", "\\u{61c}"},
        {"\xe2\x80\x8d\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\x90", "\xe2\x80\x8d\\u{200e}\\u{200f}\xe2\x80\x90"},
        {"\xe2\x80\xa9\xe2\x80\xaa\xe2\x80\xae\xe2\x80\xaf", "\xe2\x80\xa9\\u{202a}\\u{202e}\xe2\x80\xaf"},
        {"\xe2\x81\xa5\xe2\x81\xa6\xe2\x81\xa9\xe2\x81\xaa", "\xe2\x81\xa5\\u{2066}\\u{2069}\xe2\x81\xaa"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        // Not well-formed: every byte of the bad run is escaped on its own.
        {"\xff", "\\x{ff}"},
        {"\x9b" "2J", "\\x{9b}2J"},                                   // a raw C1 CSI byte
        {"\xc0\xaf", "\\x{c0}\\x{af}"},                               // overlong '/'
        {"\xc1\x9b", "\\x{c1}\\x{9b}"},                               // overlong CSI
        {"\xe0\x80\x8a", "\\x{e0}\\x{80}\\x{8a}"},                    // overlong line feed
        {"\xed\xa0\x80\xed\xb0\x80", "\\x{ed}\\x{a0}\\x{80}\\x{ed}\\x{b0}\\x{80}"},  // surrogate pair in UTF-8
        {"\xf4\x90\x80\x80", "\\x{f4}\\x{90}\\x{80}\\x{80}"},         // above U+10FFFF
        {"ab\xe2\x80", "ab\\x{e2}\\x{80}"},                           // truncated at the end
        {"\xe2\x80" "x", "\\x{e2}\\x{80}x"},                          // truncated before ASCII
        {"\xe2\xe2\x80\xae", "\\x{e2}\\u{202e}"},                     // stray lead, then a whole RLO
    };
    for (const Case& c : cases) EXPECT_EQ(escape_display_text(c.in), c.out) << ::testing::PrintToString(c.in);
}

// Every scalar value, against a reference written in Python from the table.
TEST(DisplayEscape, EveryScalarValueMatchesReference) {
    KV_REQUIRE_PYTHON();
    std::string all;
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        append_utf8(all, cp);
    }
    testing::ScratchDir dir;
    testing::put_text(dir / "mine.txt", escape_display_text(all));
    const std::string script =
        "import sys\n"
        "bad = set(range(0x20)) | set(range(0x7f, 0xa0)) | {0x61c, 0x200e, 0x200f} | set(range(0x202a, 0x202f))"
        " | set(range(0x2066, 0x206a))\n"
        "want = ''.join('\\\\u{%x}' % c if c in bad else chr(c) for c in range(0x110000) if not 0xd800 <= c <= 0xdfff)\n"
        "got = open(sys.argv[1], 'rb').read().decode('utf-8')\n"
        "print('ok' if got == want else 'differs')\n";
    testing::put_text(dir / "ref.py", script);
    EXPECT_EQ(testing::command_output("/usr/bin/python3 '" + (dir / "ref.py").string() + "' '" +
                                      (dir / "mine.txt").string() + "' 2>&1"),
              "ok\n");
}

}  // namespace
}  // namespace kelvane
