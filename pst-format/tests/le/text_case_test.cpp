#include "kelvane/pst-format/le/text_case.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelvane {
namespace {

TEST(ToUpperFull, UsesTheFullMappingIndependentOfLocale) {
    EXPECT_EQ(to_upper_full("ann.lee@example.com"), "ANN.LEE@EXAMPLE.COM");
    EXPECT_EQ(to_upper_full("stra\xC3\x9F" "e"), "STRASSE");             // ß lengthens the text
    EXPECT_EQ(to_upper_full("i"), "I");                                   // no Turkish dotted I
    EXPECT_EQ(to_upper_full("\xC3\xA9t\xC3\xA9"), "\xC3\x89T\xC3\x89");   // été
    EXPECT_EQ(to_upper_full("\xEF\xAC\x83"), "FFI");                      // the ligature ﬃ
    EXPECT_EQ(to_upper_full("\xF0\x90\x90\xA8"), "\xF0\x90\x90\x80");     // Deseret, above U+FFFF
    EXPECT_EQ(to_upper_full(""), "");
    EXPECT_EQ(to_upper_full("a\xC3"), std::nullopt);  // not UTF-8
    // Long texts that grow take the retry path.
    std::string many;
    for (int i = 0; i < 100; ++i) many += "\xC3\x9F";
    EXPECT_EQ(to_upper_full(many), std::string(200, 'S'));
}


}  // namespace
}  // namespace kelvane
