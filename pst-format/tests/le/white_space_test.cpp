#include "kelvane/pst-format/le/white_space.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane {
namespace {

using namespace std::string_literals;

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {" 5M ", "5M"},
        {"10 M", "10 M"},                                 // inner white space stays
        {"\xC2\xA0" "7\xE3\x80\x80", "7"},                // U+00A0, U+3000
        {"\xC2\x85x\xE2\x80\xA8\xE2\x80\xA9", "x"},       // U+0085, U+2028, U+2029
        {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},         // U+200B is not White_Space
        {"\x1C" "x\x1F", "\x1C" "x\x1F"},                 // nor are the separators U+001C..U+001F
        {" \xFF x ", "\xFF x"},                           // a stray byte stops the trim
        {" \xE3\x80", "\xE3\x80"},                        // a truncated sequence too
        {"\0 "s, "\0"s},                                  // U+0000 is not White_Space
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim_white_space(c.in), c.out) << "input of " << c.in.size() << " bytes";
    }
}

}  // namespace
}  // namespace kelvane
