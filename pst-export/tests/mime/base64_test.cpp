/*
 * Checks the base64 encoder, plain and split into lines, and the table from code pages to MIME
 * charset names. Fixed pairs pin the exact output, and a sweep over body lengths 0 to 299 sends
 * the line form through the import side's decoder.
 */
#include "kelvane/pst-export/mime/base64.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kelvane/pst-export/mime/charsets.hpp"
#include "kelvane/pst-import/mime/transfer_encoding.hpp"

namespace kelvane::mime {
namespace {

TEST(MimeBase64, EncodesTheRfc4648Vectors) {
    // The pair of NUL bytes needs an explicit length, since a string_view made from the bare
    // literal would stop at the first NUL and be empty.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\xfd", "//79"}, {std::string_view("\0\0", 2), "AAA="},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(encode_base64(in), want) << in;
}

TEST(MimeBase64, LinesAreSeventySixColumnsEachEndedByCrLf) {
    EXPECT_EQ(encode_base64_lines(std::string_view{}), "");
    const std::string b57(57, 'x');
    // 57 bytes are 19 groups of 3, giving 76 characters plus CR LF, 78 in all. Byte 58 starts a
    // second line.
    const std::string l57 = encode_base64_lines(b57);
    EXPECT_EQ(l57.size(), 78u);
    EXPECT_EQ(l57, encode_base64(b57) + "\r\n");
    const std::string l58 = encode_base64_lines(std::string(58, 'x'));
    EXPECT_EQ(l58, encode_base64(b57) + "\r\n" + "eA==\r\n");
    // Every length around the line edge decodes back with the import's decoder.
    for (size_t n = 0; n < 300; ++n) {
        std::string bytes;
        // As 37 is odd, any 256 bytes in a row take on all byte values, and adding n shifts the
        // pattern for each length.
        for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>((i * 37 + n) & 0xff));
        const std::string text = encode_base64_lines(bytes);
        const DecodedBody back = decode_base64(text);
        EXPECT_FALSE(back.problem) << n;
        EXPECT_EQ(back.bytes, bytes) << n;
        size_t start = 0;
        while (start < text.size()) {
            const size_t end = text.find("\r\n", start);
            ASSERT_NE(end, std::string::npos);
            EXPECT_LE(end - start, 76u);
            // Only the last line may be shorter than 76 columns.
            if (end + 2 < text.size()) {
                EXPECT_EQ(end - start, 76u);
            }
            start = end + 2;
        }
    }
}

TEST(MimeCharsets, CodePagesMapToTheirMimeNames) {
    // A page without a name must yield nullopt, even when its number lies between mapped ones, as
    // 28593 does between 28591 and 28605.
    const std::pair<uint32_t, std::optional<std::string_view>> cases[] = {
        {874, "windows-874"}, {932, "shift_jis"},   {936, "gbk"},          {949, "euc-kr"},
        {950, "big5"},        {1250, "windows-1250"}, {1252, "windows-1252"}, {1258, "windows-1258"},
        {20127, "us-ascii"},  {20866, "koi8-r"},    {21866, "koi8-u"},     {28591, "iso-8859-1"},
        {28605, "iso-8859-15"}, {50220, "iso-2022-jp"}, {51932, "euc-jp"}, {54936, "gb18030"},
        {65001, "utf-8"},     {0, std::nullopt},    {28593, std::nullopt}, {28600, std::nullopt},
        {1200, std::nullopt}, {65000, std::nullopt},
    };
    for (const auto& [page, want] : cases) EXPECT_EQ(charset_name_for_codepage(page), want) << page;
}

}  // namespace
}  // namespace kelvane::mime
