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

// Names that a file system ignoring letter case, or keeping one
// normalisation form, takes for one name share a key; others do not.
TEST(FoldWithoutCaseOrForm, NamesThatOneFileSystemNameHoldsShareAKey) {
    const std::vector<std::vector<std::string>> same = {
        {"Inbox", "INBOX", "inbox"},
        {"Stra\xC3\x9F" "e", "STRASSE", "strasse"},                // ß
        {"caf\xC3\xA9", "cafe\xCC\x81", "CAF\xC3\x89"},          // é precomposed, decomposed, upper
        {"\xCE\xA3\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1"},  // Σ and σ
        {"\xC4\xB1", "i", "I"},                                   // dotless i meets i
        {"\xEF\xAC\x83", "ffi", "FFI"},                          // the ligature ﬃ
        {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},                // Deseret, above U+FFFF
    };
    for (const auto& group : same) {
        const auto key = fold_without_case_or_form(group[0]);
        ASSERT_TRUE(key) << group[0];
        for (const std::string& name : group) EXPECT_EQ(fold_without_case_or_form(name), key) << name;
    }
    EXPECT_NE(fold_without_case_or_form("caf\xC3\xA9"), fold_without_case_or_form("cafe"));
    EXPECT_NE(fold_without_case_or_form("a"), fold_without_case_or_form("\xC3\xA4"));  // ä stays apart from a
    // The key is NFC: a decomposed é comes back precomposed.
    EXPECT_EQ(fold_without_case_or_form("E\xCC\x81"), "\xC3\xA9");
    EXPECT_EQ(fold_without_case_or_form(""), "");
    EXPECT_EQ(fold_without_case_or_form("a\xC3"), std::nullopt);  // not UTF-8
}

}  // namespace
}  // namespace kelvane
