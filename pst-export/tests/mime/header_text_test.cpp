/*
 * Pins the text the exporter writes for mail headers: encoded words, mailbox addresses, MIME
 * parameters and Message-ID style fields. The tests compare short inputs with exact strings.
 * Longer inputs are checked by their properties instead, such as line length, whole characters and
 * fold positions. Much of the output is also parsed with the import side's functions, so that
 * writer and reader have to agree on the value and not just on the form. A change to a length
 * limit or an escaping rule therefore usually shows up both as a changed literal and as a failed
 * round trip.
 */
#include "kelvane/pst-export/mime/header_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvane/pst-import/mime/addresses.hpp"
#include "kelvane/pst-import/mime/encoded_words.hpp"
#include "kelvane/pst-import/mime/parameters.hpp"

namespace kelvane::export_mime {
namespace {

std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Removes each CR LF but keeps the space that follows it, so "a\r\n b" becomes "a b". That space
// still separates two encoded words, which the decoder needs in order to see where one ends.
std::string unfold(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.substr(i, 2) == "\r\n") {
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The longest line of a header text, CR LF excluded.
size_t longest_line(std::string_view text) {
    size_t longest = 0;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find("\r\n", start);
        // The last line may have no CR LF and is then measured to the end of the text. Text that
        // does end in CR LF adds an empty last line, which cannot change the maximum.
        longest = std::max(longest, (end == std::string_view::npos ? text.size() : end) - start);
        if (end == std::string_view::npos) return longest;
        start = end + 2;
    }
}

TEST(MimeHeaderText, EncodedWordsAsWritten) {
    // 22 e-acute are 44 bytes, which make 60 base64 characters and a word of 72 with its 12
    // characters of framing. One more e-acute would be 46 bytes, over the 45 a word may hold, so
    // the word stops one byte short.
    const std::string w44 = "=?UTF-8?B?" + std::string("w6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6k=") + "?=";
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"Hello world", "Hello world"},
        {std::string(900, 'a'), std::string(900, 'a')},
        // 50 e-acute: 22 + 22 + 6 characters, 44 + 44 + 12 bytes.
        {repeat("\xC3\xA9", 50), w44 + "\r\n " + w44 + "\r\n =?UTF-8?B?w6nDqcOpw6nDqcOp?="},
        {"tab\there", "=?UTF-8?B?dGFiCWhlcmU=?="},
        // Text that reads like an encoded word is encoded, so that no reader decodes it.
        {"=?iso-8859-1?Q?Caf=E9?=", "=?UTF-8?B?PT9pc28tODg1OS0xP1E/Q2FmPUU5Pz0=?="},
        {"a =? b", "=?UTF-8?B?YSA9PyBi?="},
        {"a ?= b = ?", "a ?= b = ?"},
    };
    // Plain text stays as it is up to 900 characters. A control character such as the tab, a
    // non-ASCII byte or the sequence "=?" anywhere switches the whole text to encoded words, while
    // "?=" alone does not.
    for (const auto& [in, want] : cases) EXPECT_EQ(encode_mime_header_word(in), want) << in;

    // 901 plain characters become 20 words of 45 bytes and one of 1.
    const std::string long_text = encode_mime_header_word(std::string(901, 'a'));
    EXPECT_TRUE(long_text.starts_with("=?UTF-8?B?"));
    EXPECT_EQ(mime::decode_unstructured(long_text), std::string(901, 'a'));
    // 901 is 20 * 45 + 1, so a single "a" is left for the last word, and "YQ==" is its base64
    // form.
    EXPECT_TRUE(long_text.ends_with("?=\r\n =?UTF-8?B?YQ==?="));
}

TEST(MimeHeaderText, EncodedWordsKeepCharactersWholeAndDecodeBack) {
    const std::vector<std::string> texts = {
        repeat("\xE2\x82\xAC", 40),                      // 3-byte characters: 15 per word
        repeat("\xF0\x9F\x98\x80", 30),                  // 4-byte characters: 11 per word
        "x" + repeat("\xC3\xA9", 30),                    // a character at byte 45
        "=?utf-8?b?SGk=?= and =?utf-8?q?x?=",
        std::string(2000, 'z'),
        " leading and trailing \xC3\xA9 ",
    };
    for (const std::string& text : texts) {
        const std::string encoded = encode_mime_header_word(text);
        // A word is at most 72 characters, after the space of its fold.
        EXPECT_LE(longest_line(encoded), 73u) << text;
        // The unfolded text still has a space between neighbouring words. The decoder has to drop
        // it, as RFC 2047 asks, while the spaces inside the words survive, including those at both
        // ends of the last sample.
        EXPECT_EQ(mime::decode_encoded_words(unfold(encoded)), text);
        size_t start = 0;
        while (start < encoded.size()) {
            // Splits at the three-character fold CR LF space. The last word has no fold after it
            // and runs to the end of the text.
            size_t end = encoded.find("\r\n ", start);
            if (end == std::string::npos) end = encoded.size();
            const std::string_view word(encoded.data() + start, end - start);
            const auto parsed = mime::parse_encoded_word(word);
            ASSERT_TRUE(parsed) << word;
            // The parser must consume the whole piece, so nothing may stand between a word's
            // closing "?=" and the fold.
            EXPECT_EQ(parsed->length, word.size());
            EXPECT_LE(parsed->bytes.size(), kEncodedWordBytes);
            // Whole characters: each word on its own is well-formed UTF-8.
            EXPECT_EQ(mime::decode_encoded_words(std::string(word)), parsed->bytes);
            // Skips the fold after a word. After the last word start becomes encoded.size(), which
            // ends the loop.
            start = end + (end < encoded.size() ? 3 : 0);
        }
    }
}

TEST(MimeHeaderText, DisplayNamesAndAddresses) {
    // An ASCII name is quoted, with a backslash before each quote and backslash. A non-ASCII name,
    // or one that looks like an encoded word, is written as encoded words without quotes, because
    // encoded words are not decoded inside a quoted string. An empty name leaves just the address
    // in angle brackets.
    const std::pair<ExportAddress, std::string> cases[] = {
        {{"John", "john@example.com"}, "\"John\" <john@example.com>"},
        {{"Say \"hi\" \\ there", "a@b.c"}, "\"Say \\\"hi\\\" \\\\ there\" <a@b.c>"},
        {{"", "only@example.com"}, "<only@example.com>"},
        // Without an Internet address: the name with the stand-in address
        // (From allows no group, and a group's name reads back nowhere).
        {{"Name Only", std::nullopt}, "\"Name Only\" <no-address@invalid>"},
        {{"", std::nullopt}, "<no-address@invalid>"},
        {{"Ren\xC3\xA9", "r@example.com"}, "=?UTF-8?B?UmVuw6k=?= <r@example.com>"},
        {{"=?utf-8?q?Eve?=", "e@example.com"}, "=?UTF-8?B?PT91dGYtOD9xP0V2ZT89?= <e@example.com>"},
        {{"Gr\xC3\xBCppe", std::nullopt}, "=?UTF-8?B?R3LDvHBwZQ==?= <no-address@invalid>"},
    };
    for (const auto& [address, want] : cases) EXPECT_EQ(format_mime_address(address), want) << address.name;

    // Every form reads back with its name and address.
    for (const auto& [address, text] : cases) {
        const auto entries = mime::parse_address_list(text);
        ASSERT_EQ(entries.size(), 1u) << text;
        // The entry must be a single mailbox. Any other kind of list entry gives a null pointer
        // here and stops the test before m is used.
        const auto* m = std::get_if<mime::Mailbox>(&entries[0]);
        ASSERT_NE(m, nullptr) << text;
        EXPECT_EQ(m->address, address.email.value_or("no-address@invalid"));
        EXPECT_EQ(m->display_name.value_or(""), address.name) << text;
    }
    // A quoted name longer than a plain header text goes as encoded words.
    const std::string long_name = quote_mime_display_name(std::string(950, 'n'));
    EXPECT_TRUE(long_name.starts_with("=?UTF-8?B?"));
    EXPECT_LE(longest_line(long_name), 73u);
}

TEST(MimeHeaderText, ParametersPlainExtendedAndInSections) {
    const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
        {{"filename", "report.pdf"}, "filename=\"report.pdf\""},
        {{"name", "a b;c=d.txt"}, "name=\"a b;c=d.txt\""},
        {{"name", "r\xC3\xA9sum\xC3\xA9.pdf"}, "name*=UTF-8''r%C3%A9sum%C3%A9.pdf"},
        {{"filename", "r\xC3\xA9sum\xC3\xA9.pdf"}, "filename*=UTF-8''r%C3%A9sum%C3%A9.pdf"},
        {{"filename", "say \"x\".txt"}, "filename*=UTF-8''say%20%22x%22.txt"},
        {{"filename", "back\\slash"}, "filename*=UTF-8''back%5Cslash"},
        {{"filename", "!#$&+-.^_`|~"}, "filename=\"!#$&+-.^_`|~\""},
        {{"filename", "=?iso-8859-1?Q?Caf=E9?=.txt"}, "filename*=UTF-8''%3D%3Fiso-8859-1%3FQ%3FCaf%3DE9%3F%3D.txt"},
        {{"filename", ""}, "filename=\"\""},
    };
    // Printable ASCII goes into quotes. A quote, a backslash, a non-ASCII byte or "=?" in the
    // value selects the extended form instead, where each UTF-8 byte outside a small plain set
    // becomes %XX, so e-acute turns into %C3%A9.
    for (const auto& [in, want] : cases) EXPECT_EQ(format_mime_parameter(in.first, in.second), want) << in.second;

    // Long values: numbered sections of whole characters, each line short,
    // joined back by the import's parser into the same value.
    const std::vector<std::string> long_values = {
        repeat("\xC3\xA9t\xC3\xA9 ", 200) + ".pdf",
        std::string(900, 'a') + ".txt",
        repeat("\xF0\x9F\x93\x8E", 300),
        repeat("\xE6\x96\x87", 250) + ".docx",
    };
    for (const std::string& value : long_values) {
        const std::string p = format_mime_parameter("filename", value);
        // Only the first section names the charset. The value of 900 "a" is pure ASCII and still
        // takes this form, so length alone is enough to select sections.
        EXPECT_TRUE(p.starts_with("filename*0*=UTF-8''")) << p.substr(0, 40);
        EXPECT_NE(p.find(";\r\n filename*1*="), std::string::npos);
        EXPECT_LE(longest_line(p), 80u);
        // The parser expects a full Content-Disposition value, so a disposition type is put before
        // the parameter.
        const auto disposition = mime::parse_content_disposition("attachment; " + p);
        const mime::MimeParameter* back = mime::find_parameter(disposition.parameters, "filename");
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->value, value);
    }
    // At the edge: one piece up to the limit, sections past it.
    const std::string edge(kMaxParameterPiece - std::string("filename=\"\"").size(), 'x');
    EXPECT_EQ(format_mime_parameter("filename", edge), "filename=\"" + edge + "\"");
    EXPECT_TRUE(format_mime_parameter("filename", edge + "x").starts_with("filename*0*=UTF-8''xxx"));
}

TEST(MimeHeaderText, MessageIdHeadersFoldBetweenIdentifiers) {
    EXPECT_EQ(format_message_id_header("Message-ID", "<a@b>"), "Message-ID: <a@b>\r\n");
    EXPECT_EQ(format_message_id_header("References", "<a@b>  <c@d>"), "References: <a@b>  <c@d>\r\n");
    EXPECT_EQ(format_message_id_header("Message-ID", "<caf\xC3\xA9@b>"), std::nullopt);
    // A tab between identifiers or a non-ASCII byte gives nullopt and no header at all, while the
    // double space in the short References value above is kept as it stands.
    EXPECT_EQ(format_message_id_header("In-Reply-To", "<a@b>\t<c@d>"), std::nullopt);
    // "Message-ID: " is 12 characters and the angle brackets are 2, hence the 14. The line is then
    // exactly 998 characters without its CR LF, the most that RFC 5322 allows.
    const std::string at_limit = "<" + std::string(998 - 14, 'x') + ">";
    EXPECT_EQ(format_message_id_header("Message-ID", at_limit), "Message-ID: " + at_limit + "\r\n");

    // A chain of 40 identifiers of 40 characters: folded, nothing lost.
    std::vector<std::string> ids;
    std::string chain;
    for (int i = 0; i < 40; ++i) {
        ids.push_back("<" + std::to_string(1000 + i) + "." + std::string(25, 'q') + "@example.org>");
        // Identifiers 7, 14, 21, 28 and 35 follow the one before without a space. The formatter
        // has to find the boundary at the brackets, not at white space.
        chain += (i == 0 ? "" : (i % 7 == 0 ? "" : " ")) + ids.back();
    }
    const auto line = format_message_id_header("References", chain);
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with("References: <1000."));
    EXPECT_TRUE(line->ends_with("@example.org>\r\n"));
    EXPECT_LE(longest_line(*line), 78u);
    std::string unfolded;
    // The bound leaves out the closing CR LF. CR LF pairs inside the line are dropped and the
    // space after each stays, so a fold turns back into one space.
    for (size_t i = 0; i + 2 < line->size(); ++i) {
        if (line->compare(i, 2, "\r\n") == 0) {
            ++i;
            continue;
        }
        unfolded.push_back((*line)[i]);
    }
    std::string spaced;
    for (const std::string& id : ids) spaced += (spaced.empty() ? "" : " ") + id;
    // The result has one space between all neighbours, including the pairs that touched in the
    // input.
    EXPECT_EQ(unfolded, "References: " + spaced);
}

}  // namespace
}  // namespace kelvane::export_mime
