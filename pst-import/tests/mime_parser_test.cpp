// The MIME parser's pieces: header blocks, encoded words, parameters,
// addresses, identifiers, transfer encodings, charsets, and the part tree
// with its RFC 8621 body lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvane/pst-import/mime/addresses.hpp"
#include "kelvane/pst-import/mime/charsets.hpp"
#include "kelvane/pst-import/mime/encoded_words.hpp"
#include "kelvane/pst-import/mime/header_block.hpp"
#include "kelvane/pst-import/mime/message_ids.hpp"
#include "kelvane/pst-import/mime/mime_message.hpp"
#include "kelvane/pst-import/mime/parameters.hpp"
#include "kelvane/pst-import/mime/transfer_encoding.hpp"

namespace kelvane::mime {
namespace {

using namespace std::string_literals;

// Each row gives the header text, the expected fields in order, the offset where the block begins
// and the text left after its end. A field's raw value is everything after the colon, with its
// leading blank and its folds, so "A: 1" yields " 1" and "B:2" yields "2".
TEST(MimeHeaderBlock, FieldsSpansAndWhereTheBlockEnds) {
    struct Case {
        std::string text;
        // Says whether a leading "From " line may be taken as an envelope line and skipped. With
        // false the same line is read as a field and split at its first colon, which gives the
        // name "From x Mon Jan  5 09".
        bool envelope;
        std::vector<std::pair<std::string, std::string>> fields;  // name, raw value
        // Offset of the first header byte. It is 32 in the envelope row, because the "From " line
        // has 31 characters and a line feed, and 0 in the other rows.
        size_t begin;
        // What follows the block. An empty line that ends the block is consumed, but a line
        // without a colon ends it too and stays in the body, so "B: 2" after "no colon here" is
        // body text and not a field.
        std::string body;
    };
    // The last row carries a NUL inside a value. The s suffix builds the string with its full
    // length; a plain literal would be cut at the NUL and the row would test an empty value.
    const std::vector<Case> cases = {
        {"A: 1\r\nB:2\r\n\r\nbody", false, {{"A", " 1"}, {"B", "2"}}, 0, "body"},
        {"A: 1\n folded\n\tagain\nB: 2\n\nbody\n", false, {{"A", " 1\n folded\n\tagain"}, {"B", " 2"}}, 0, "body\n"},
        {"Subject : spaced\n\n", false, {{"Subject", " spaced"}}, 0, ""},
        {"A: 1\nno colon here\nB: 2\n\n", false, {{"A", " 1"}}, 0, "no colon here\nB: 2\n\n"},
        {" lead\nA: 1\n\nx", false, {{"A", " 1"}}, 0, "x"},  // a continuation of nothing is passed over
        {"A: only", false, {{"A", " only"}}, 0, ""},
        {"\r\nbody", false, {}, 0, "body"},
        {"", false, {}, 0, ""},
        {"From x Mon Jan  5 09:10:11 2015\nA: 1\n\nb", true, {{"A", " 1"}}, 32, "b"},
        {"From x Mon Jan  5 09:10:11 2015\nA: 1\n\nb", false, {{"From x Mon Jan  5 09", "10:11 2015"}, {"A", " 1"}}, 0, "b"},
        {"A:\0x\r\n\r\n"s, false, {{"A", "\0x"s}}, 0, ""},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const HeaderBlock h = split_header_block(c.text, c.envelope);
        // The sizes must match before the loop below runs, since it indexes the expected fields by
        // the parser's count and would read past their end otherwise.
        ASSERT_EQ(h.fields.size(), c.fields.size()) << i;
        for (size_t k = 0; k < h.fields.size(); ++k) {
            EXPECT_EQ(h.fields[k].name, c.fields[k].first) << i;
            EXPECT_EQ(h.fields[k].raw_value, c.fields[k].second) << i;
        }
        EXPECT_EQ(h.begin, c.begin) << i;
        // The end offset may equal the text's size, as for "A: only", and then gives an empty
        // body; an offset beyond the size would make substr throw.
        EXPECT_EQ(c.text.substr(h.end), c.body) << i;
    }
    // Unfolding removes the line ends but keeps the white space that begins each continued line,
    // so two blanks stay before b and the tab stays before c. Blanks at both ends of the whole
    // value are trimmed.
    EXPECT_EQ(unfold_header_value(" a\r\n  b\n\tc  "), "a  b\tc");
    const HeaderBlock twice = split_header_block("Subject: one\nsubject: two\n\n", false);
    // Names are compared without regard to case, and of repeated fields the last one wins, so "
    // two" is found and not " one". The value comes back raw, still with its leading blank.
    EXPECT_EQ(find_last_field(twice, "SUBJECT")->raw_value, " two");
    EXPECT_EQ(find_last_field(twice, "Date"), nullptr);
}

// White space is dropped where it stands between two encoded words and kept beside ordinary text,
// so "a" and "b" join to "ab" while "a x b" keeps both blanks.
TEST(MimeEncodedWords, DecodingAndTheWhiteSpaceBetweenWords) {
    // Adjacent words are joined as bytes before the charset is applied: "4oI=" gives E2 82 and
    // "rA==" gives AC, which make a euro sign only together. Text that is no complete word, for
    // lack of a charset, a known encoding letter or an end mark, stays as written, and a valid
    // word after it is still decoded. Bytes that are not UTF-8 become U+FFFD, in raw text as well
    // as in decoded words.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"=?utf-8?q?a?= =?utf-8?q?b?=", "ab"},
        {"=?utf-8?q?a?=  \t =?UTF-8?Q?b?=", "ab"},
        {"=?utf-8?q?a?= x =?utf-8?q?b?=", "a x b"},
        {"=?utf-8?b?4oI=?= =?utf-8?b?rA==?=", "\xE2\x82\xAC"},  // a character split between two words
        {"=?iso-8859-1?q?caf=E9?= =?utf-8?q?_ok?=", "caf\xC3\xA9 ok"},
        {"=?iso-8859-1*fr?Q?caf=E9?=", "caf\xC3\xA9"},             // RFC 2231 language suffix
        {"=?utf-8?q?hello_world?=", "hello world"},
        {"=?utf-8?q?=3D=3F?=", "=?"},
        {"foo=?utf-8?q?bar?=baz", "foobarbaz"},
        {"=?x-unknown?q?abc?=", "abc"},
        {"=?utf-8?x?abc?=", "=?utf-8?x?abc?="},
        {"=?utf-8?q?abc", "=?utf-8?q?abc"},
        {"=??q?abc?=", "=??q?abc?="},
        {"=?utf-8?q?broken =?utf-8?q?ok?=", "=?utf-8?q?broken ok"},
        {"raw \xFF byte", "raw \xEF\xBF\xBD byte"},
        {"=?utf-8?b?/w==?=", "\xEF\xBF\xBD"},
        {"plain text", "plain text"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(decode_encoded_words(in), out) << in;
    // The line end and blank of a fold count as white space between words, so a folded pair joins
    // like an unfolded one. The outer blanks are trimmed as well.
    EXPECT_EQ(decode_unstructured("  =?utf-8?q?a?=\r\n =?utf-8?q?b?=  "), "ab");
}

// Covers both fields that carry parameters. Type, subtype and disposition come back in lower case
// and without comments, while a parameter value such as "UTF-8" keeps its case.
TEST(MimeParameters, ContentTypeDispositionAndRfc2231) {
    // One field holds the hard cases together. name*0* is percent-decoded in its declared
    // iso-8859-1, so %E9 becomes C3 A9, and name*1 is appended as plain text. The sections of
    // title come in the order 2, 0, 1 and are put together by number.
    const ContentType ct = parse_content_type(
        "Text/HTML (a comment) ; Charset=\"UTF-8\"; name*0*=iso-8859-1'fr'caf%E9; name*1=\" au lait\"; name=plain;"
        " boundary=\"=?not-a-word?=\\\"x\"; lonely; title*2=c; title*0=a; title*1=b; gap*0=x; gap*2=z");
    EXPECT_EQ(ct.type, "text");
    EXPECT_EQ(ct.subtype, "html");
    // Returns an empty optional for an absent parameter, so that a comparison can tell it from one
    // with an empty value and no null pointer is followed.
    auto value = [&](const char* name) -> std::optional<std::string> {
        const MimeParameter* p = find_parameter(ct.parameters, name);
        return p ? std::optional(p->value) : std::nullopt;
    };
    EXPECT_EQ(value("charset"), "UTF-8");
    EXPECT_EQ(value("name"), "caf\xC3\xA9 au lait");  // the RFC 2231 form wins over the plain one
    // The raw form has its quotes and backslash escapes undone but its encoded words left alone. A
    // boundary needs this form, because it has to match the delimiter lines byte for byte.
    EXPECT_EQ(find_parameter(ct.parameters, "boundary")->raw, "=?not-a-word?=\"x");
    // A name without an equals sign is no parameter, and it does not stop the ones after it from
    // being read.
    EXPECT_EQ(value("lonely"), std::nullopt);
    EXPECT_EQ(value("title"), "abc");
    EXPECT_EQ(value("gap"), "x");  // a missing section ends the value

    const ContentDisposition cd =
        parse_content_disposition("ATTACHMENT; filename=\"=?utf-8?b?w6kudHh0?=\"; FileName=second; size=3");
    EXPECT_EQ(cd.value, "attachment");
    // Of two parameters with the same name the first is kept, the reverse of find_last_field
    // above. FileName matches filename because case is ignored, so "second" is passed over.
    EXPECT_EQ(find_parameter(cd.parameters, "filename")->value, "\xC3\xA9.txt");  // first occurrence, words decoded
    EXPECT_EQ(parse_content_disposition("inline").value, "inline");
    // The extended form is stored under the plain name with its charset and percent escapes
    // already resolved: %e2%82%ac becomes the euro sign and %20 a blank.
    EXPECT_EQ(parse_content_disposition("attachment; filename*=UTF-8''%e2%82%ac%20rate.pdf").parameters[0].value,
              "\xE2\x82\xAC rate.pdf");
    // Parsing does not fail on a missing slash. The whole word becomes the type and the subtype
    // stays empty, which leaves the verdict to is_valid_media_type.
    const ContentType bare = parse_content_type("text");
    EXPECT_EQ(bare.type, "text");
    EXPECT_EQ(bare.subtype, "");

    // Only a type and a subtype that are both tokens make a valid field.
    for (const auto& [value, valid] : std::vector<std::pair<std::string, bool>>{
             {"text/plain; charset=x", true}, {"image/svg+xml", true}, {"application/vnd.ms-excel", true},
             {"text", false}, {"text/", false}, {"/plain", false}, {"text/plain/x", false}, {"te\"xt/plain", false},
             {"text/pla@in", false}, {"t\x01xt/plain", false}, {"text/caf\xC3\xA9", false}, {"", false}}) {
        // Inside this loop value is the field text and hides the lambda above. The parser has to
        // keep enough of a bad field, such as a second slash or a control byte, for the check to
        // refuse it.
        EXPECT_EQ(is_valid_media_type(parse_content_type(value)), valid) << value;
    }
}

// Builds an expected mailbox with the name first and the address second. An empty optional means
// that the part is absent, which does not compare equal to an empty string.
Mailbox mb(std::optional<std::string> name, std::optional<std::string> address) { return Mailbox{name, address}; }

// Each value is parsed as a whole list, and the comparison covers the order and number of entries
// as well as their contents. Groups keep their members nested and do not add them to the outer
// list.
TEST(MimeAddresses, MailboxesGroupsAndWhatDoesNotFit) {
    struct Case {
        std::string value;
        std::vector<AddressEntry> entries;
    };
    // Runs of blanks in a name shrink to one, and comments vanish even inside an address. Quotes
    // around a local part stay only where they are needed: "john doe" keeps them and "john" loses
    // them. A semicolon outside a group separates like a comma. A single bare word such as baz
    // counts as an address, while several words without brackets count as a name. Encoded words
    // are decoded even within quotes.
    const std::vector<Case> cases = {
        {"a@example.com", {mb(std::nullopt, "a@example.com")}},
        {"John  Q.  Public <jqp@example.com>", {mb("John Q. Public", "jqp@example.com")}},
        {"\"Doe, Jane\" <jane@example.com>, b@example.com", {mb("Doe, Jane", "jane@example.com"), mb(std::nullopt, "b@example.com")}},
        {"a@example.com (Comment (nested))", {mb(std::nullopt, "a@example.com")}},
        {"Pete(A nice \\) chap) <pete(his account)@silly.test(his host)>", {mb("Pete", "pete@silly.test")}},
        {"Team: one@example.com, Two <two@example.com>;, last@example.com",
         {AddressGroup{"Team", {mb(std::nullopt, "one@example.com"), mb("Two", "two@example.com")}},
          mb(std::nullopt, "last@example.com")}},
        {"undisclosed-recipients:;", {AddressGroup{"undisclosed-recipients", {}}}},
        {"<@route1,@route2:user@example.com>", {mb(std::nullopt, "user@example.com")}},
        {"\"john doe\"@example.com", {mb(std::nullopt, "\"john doe\"@example.com")}},
        {"\"john\"@example.com", {mb(std::nullopt, "john@example.com")}},
        {"user@[192.168.0.1]", {mb(std::nullopt, "user@[192.168.0.1]")}},
        {"baz", {mb(std::nullopt, "baz")}},
        {"No Address <>", {mb("No Address", std::nullopt)}},
        {"Just A Name", {mb("Just A Name", std::nullopt)}},
        {"a@x; b@y", {mb(std::nullopt, "a@x"), mb(std::nullopt, "b@y")}},
        {" , ,", {}},
        {"=?utf-8?q?J=C3=B6rg?= =?utf-8?q?_M?= <j@x>", {mb("J\xC3\xB6rg M", "j@x")}},
        {"\"=?utf-8?q?Q=C3=BCoted?=\" <q@x>", {mb("Q\xC3\xBCoted", "q@x")}},
        {"Unclosed <a@x", {mb("Unclosed", "a@x")}},
        {"bad\xFF <c@x>", {mb("bad\xEF\xBF\xBD", "c@x")}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_address_list(c.value), c.entries) << c.value;
}

// Identifiers come back without their angle brackets and in the order of the field.
TEST(MimeMessageIds, IdentifierLists) {
    using V = std::vector<std::string>;
    EXPECT_EQ(parse_message_ids(" <id1@x>"), V{"id1@x"});
    // White space inside brackets is removed, so "<c 1>" gives "c1", and a folded field reads like
    // one on a single line.
    EXPECT_EQ(parse_message_ids("<a1> <b1>\r\n <c 1>"), (V{"a1", "b1", "c1"}));
    // Once the field holds a bracketed identifier, the words and comments around it are ignored.
    EXPECT_EQ(parse_message_ids("Your message of <a@b> (comment)"), V{"a@b"});
    // Without any bracket the field is split at white space instead, and each word is taken as an
    // identifier.
    EXPECT_EQ(parse_message_ids("bare@id other"), (V{"bare@id", "other"}));
    // An empty pair of brackets adds no entry, and an identifier whose bracket is not closed runs
    // to the end of the field.
    EXPECT_EQ(parse_message_ids("<> <x"), V{"x"});
    EXPECT_EQ(parse_message_ids(""), V{});
}

// Decoding does not give up on malformed input. It returns what it could read and raises the
// problem flag, so each row checks the two results separately.
TEST(MimeTransferEncoding, Base64AndQuotedPrintableWithProblemFlags) {
    struct Case {
        TransferEncoding enc;
        std::string in;
        std::string out;
        bool problem;
    };
    // Four base64 characters make three bytes, so in "aGVsb" the fifth has only six bits and is
    // dropped, leaving "hel" with the flag set. Padding after data ends the data, which is why
    // "trailing" is ignored, while an equals sign before any data is skipped. In quoted-printable
    // a lone final "=" is a soft line break and no problem, but "=4" is a broken escape and stays
    // as text.
    const std::vector<Case> cases = {
        {TransferEncoding::base64, "aGVs\r\nbG8=\r\n", "hello", false},
        {TransferEncoding::base64, "aGVsbA==", "hell", false},
        {TransferEncoding::base64, "aGVsbG8", "hello", true},        // no padding
        {TransferEncoding::base64, "aGVsbA", "hell", true},
        {TransferEncoding::base64, "aGVsb", "hel", true},            // a lone final character
        {TransferEncoding::base64, "aGV*sbG8=", "hello", true},      // a byte outside the alphabet
        {TransferEncoding::base64, "aGVsbG8=trailing", "hello", true},
        {TransferEncoding::base64, "aGVsbA=", "hell", true},         // half the padding
        {TransferEncoding::base64, "=aGVsbG8=", "hello", true},
        {TransferEncoding::base64, "", "", false},
        {TransferEncoding::quoted_printable, "a=3Db=3db\r\n", "a=b=b\r\n", false},
        {TransferEncoding::quoted_printable, "soft=\r\nbreak= \nend", "softbreakend", false},
        {TransferEncoding::quoted_printable, "trailing  \t\nspace", "trailing\nspace", false},
        {TransferEncoding::quoted_printable, "bad=ZZ and =4", "bad=ZZ and =4", true},
        {TransferEncoding::quoted_printable, "=", "", false},
        {TransferEncoding::quoted_printable, "caf=C3=A9", "caf\xC3\xA9", false},
        {TransferEncoding::identity, "as\r\nis", "as\r\nis", false},
        {TransferEncoding::unknown, "raw", "raw", true},
    };
    for (const Case& c : cases) {
        // An unknown encoding hands the bytes back unchanged like identity does, and the problem
        // flag is what tells the two apart.
        const DecodedBody d = decode_transfer_encoding(c.enc, c.in);
        EXPECT_EQ(d.bytes, c.out) << c.in;
        EXPECT_EQ(d.problem, c.problem) << c.in;
    }
    // Blanks and comments around the value are dropped and its case is ignored before it is looked
    // up.
    EXPECT_EQ(transfer_encoding_from_value(" BASE64 (comment)"), TransferEncoding::base64);
    EXPECT_EQ(transfer_encoding_from_value("Quoted-Printable"), TransferEncoding::quoted_printable);
    EXPECT_EQ(transfer_encoding_from_value("8bit"), TransferEncoding::identity);
    EXPECT_EQ(transfer_encoding_from_value("binary"), TransferEncoding::identity);
    // An unrecognised name gives its own value and does not fall back to identity, so that
    // decoding can flag it.
    EXPECT_EQ(transfer_encoding_from_value("x-uuencode"), TransferEncoding::unknown);
}

// Each row decodes a few bytes whose result depends on the charset, so a label that leads to a
// wrong table or decoder shows up as wrong text.
TEST(MimeCharsets, EveryEncodingOfTheLabelTableDecodes) {
    struct Case {
        std::string label;
        std::string bytes;
        std::string text;
        bool invalid;
    };
    // The s suffix keeps the NUL bytes of the UTF-16 rows. Plain "utf-16" is read as
    // little-endian: 3D D8 00 DE is the pair D83D DE00, which is U+1F600. In the big-endian row
    // D83D stands alone and becomes U+FFFD. For iso-2022-kr the whole input turns into a single
    // U+FFFD, even though it is plain ASCII.
    const std::vector<Case> cases = {
        {"utf-8", "caf\xC3\xA9", "caf\xC3\xA9", false},
        {" UTF8 ", "\xC3", "\xEF\xBF\xBD", true},
        {"us-ascii", "\x80", "\xE2\x82\xAC", false},  // the label names windows-1252
        {"latin1", "\xE9", "\xC3\xA9", false},
        {"ibm866", "\x80", "\xD0\x90", false},
        {"iso-8859-2", "\xA1", "\xC4\x84", false},
        {"iso-8859-3", "\xA1", "\xC4\xA6", false},
        {"iso-8859-4", "\xA1", "\xC4\x84", false},
        {"iso-8859-5", "\xB0", "\xD0\x90", false},
        {"iso-8859-6", "\xC7", "\xD8\xA7", false},
        {"iso-8859-7", "\xC1", "\xCE\x91", false},
        {"iso-8859-8", "\xE0", "\xD7\x90", false},
        {"iso-8859-8-i", "\xE0", "\xD7\x90", false},
        {"iso-8859-10", "\xA1", "\xC4\x84", false},
        {"iso-8859-13", "\xA1", "\xE2\x80\x9D", false},
        {"iso-8859-14", "\xA1", "\xE1\xB8\x82", false},
        {"iso-8859-15", "\xA4", "\xE2\x82\xAC", false},
        {"iso-8859-16", "\xA1", "\xC4\x84", false},
        {"koi8-r", "\xC1", "\xD0\xB0", false},
        {"koi8-u", "\xA4", "\xD1\x94", false},
        {"macintosh", "\x80", "\xC3\x84", false},
        {"tis-620", "\xA1", "\xE0\xB8\x81", false},
        {"cp1250", "\x8A", "\xC5\xA0", false},
        {"cp1251", "\xC0", "\xD0\x90", false},
        {"windows-1253", "\xC1", "\xCE\x91", false},
        {"iso-8859-9", "\xD0", "\xC4\x9E", false},  // windows-1254
        {"windows-1255", "\xE0", "\xD7\x90", false},
        {"windows-1256", "\xC7", "\xD8\xA7", false},
        {"windows-1257", "\xC0", "\xC4\x84", false},
        {"windows-1258", "\xC0", "\xC3\x80", false},
        {"x-mac-cyrillic", "\x80", "\xD0\x90", false},
        {"gb2312", "\xC4\xE3", "\xE4\xBD\xA0", false},
        {"gb18030", "\xC4\xE3", "\xE4\xBD\xA0", false},
        {"big5", "\xA4\xA4", "\xE4\xB8\xAD", false},
        {"euc-jp", "\xA4\xA2", "\xE3\x81\x82", false},
        {"iso-2022-jp", "\x1B$B$\"\x1B(B", "\xE3\x81\x82", false},
        {"shift_jis", "\x82\xA0", "\xE3\x81\x82", false},
        {"ks_c_5601-1987", "\xB0\xA1", "\xEA\xB0\x80", false},
        {"utf-16", "a\0\x3D\xD8\x00\xDE"s, "a\xF0\x9F\x98\x80", false},
        {"utf-16be", "\0a\xD8\x3D"s, "a\xEF\xBF\xBD", true},
        {"x-user-defined", "a\x80", "a\xEF\x9E\x80", false},
        {"iso-2022-kr", "abc", "\xEF\xBF\xBD", true},
        {"shift_jis", "\x82", "\xEF\xBF\xBD", true},
        {"windows-1252", "\x81\x9D", "\xC2\x81\xC2\x9D", false},  // the bytes cp1252 leaves undefined
    };
    for (const Case& c : cases) {
        // The lookup ignores case and surrounding blanks, as " UTF8 " shows. It is checked apart
        // from decoding, so that a failure tells a label without an entry from an encoding that
        // does not decode.
        const auto enc = encoding_for_label(c.label);
        ASSERT_TRUE(enc) << c.label;
        const DecodedText d = decode_charset(c.label, c.bytes);
        EXPECT_FALSE(d.unknown_charset) << c.label << ": its encoding did not decode";
        EXPECT_EQ(d.text, c.text) << c.label;
        EXPECT_EQ(d.invalid_bytes, c.invalid) << c.label;
    }
    // With an unknown charset the ASCII bytes still come through and the others become U+FFFD. The
    // flag tells the caller that the text is only an approximation.
    const DecodedText unknown = decode_charset("x-klingon", "ok\xFF");
    EXPECT_TRUE(unknown.unknown_charset);
    EXPECT_EQ(unknown.text, "ok\xEF\xBF\xBD");
    // Leaving out the charset is not the same as naming an unknown one: plain ASCII then decodes
    // without any problem reported.
    EXPECT_FALSE(decode_charset(std::nullopt, "ok").problem());
}

// The parts of a message as letters: t text, h html, o other, m multipart,
// r attached message; with * for the copy marker and ! for the inline mark.
std::string list_text(const MimeMessage& msg, const std::vector<uint32_t>& list) {
    std::string out;
    // Writes each entry as its index in msg.parts, then its marks, then a blank, so "5! 6 " means
    // part 5 with the inline mark followed by part 6. An empty list gives an empty string.
    for (const uint32_t i : list) {
        const MimePart& p = msg.parts[i];
        out += std::to_string(i);
        if (p.copy_marker) out += '*';
        if (p.inline_mark) out += '!';
        out += ' ';
    }
    return out;
}

// Puts an empty line between headers and body. With empty headers the text starts with that line,
// so the part has no fields and gets the default type of its parent.
std::string part(const std::string& headers, const std::string& body = "x") { return headers + "\r\n\r\n" + body; }

// Builds a whole multipart entity, headers included, so the result can serve as a message or as a
// part of another call. Nested calls need boundaries of their own, or the inner delimiters would
// end the outer parts.
std::string mp(const std::string& subtype, const std::vector<std::string>& parts, const std::string& b = "b") {
    std::string out = "Content-Type: multipart/" + subtype + "; boundary=" + b + "\r\n\r\n";
    for (const auto& p : parts) out += "--" + b + "\r\n" + p + "\r\n";
    return out + "--" + b + "--\r\n";
}

// Indices follow the order in which parts open, with the root as 0 and children before later
// siblings. In the "related" row the root is 0, the alternative 1, the plain text 2, the related
// part 3, the HTML 4, its image 5 and the PDF 6.
TEST(MimeStructure, BodyListsCopyMarkersAndInlineMarks) {
    const std::string plain = part("Content-Type: text/plain");
    const std::string html = part("Content-Type: text/html");
    const std::string png = part("Content-Type: image/png");
    const std::string pdf = part("Content-Type: application/pdf; name=a.pdf");
    struct Case {
        std::string name;
        std::string message;
        std::string text, html, attachments;
    };
    // A star marks a part that fills both body lists because the alternative offers no other form.
    // In the row where the mixed part sits inside an alternative, image 3 joins the text list only
    // and is therefore listed as an attachment too. An attached message takes one index and its
    // opened content the next, which is why the digest lists 1 and 3.
    const std::vector<Case> cases = {
        {"single text", plain, "0 ", "0 ", ""},
        {"alternative", mp("alternative", {plain, html}), "1 ", "2 ", ""},
        {"alternative of html only", mp("alternative", {html}), "1* ", "1* ", ""},
        {"alternative of text only", mp("alternative", {plain}), "1* ", "1* ", ""},
        {"mixed with attachment", mp("mixed", {plain, pdf}), "1 ", "1 ", "2 "},
        {"image in mixed stays in the bodies", mp("mixed", {plain, png}), "1 2 ", "1 2 ", ""},
        {"related", mp("mixed", {mp("alternative", {plain, mp("related", {html, png}, "r")}, "a"), pdf}),
         "2 ", "4 ", "5! 6 "},
        {"text in alternative's mixed closes the html list",
         mp("alternative", {mp("mixed", {plain, png}, "m"), html}), "2 3 ", "4 ", "3 "},
        {"attachment disposition", mp("mixed", {plain, part("Content-Type: text/plain\r\nContent-Disposition: attachment")}),
         "1 ", "1 ", "2 "},
        {"named text after the first", mp("mixed", {plain, part("Content-Type: text/plain; name=n.txt")}), "1 ", "1 ", "2 "},
        {"inline disposition mark", mp("mixed", {plain, part("Content-Type: application/pdf\r\nContent-Disposition: INLINE")}),
         "1 ", "1 ", "2! "},
        // RFC 2045 section 5.2: an invalid Content-Type is read as text/plain.
        {"no subtype", part("Content-Type: text"), "0 ", "0 ", ""},
        {"no subtype in a digest", mp("digest", {part("Content-Type: text; charset=us-ascii")}), "1 ", "1 ", ""},
        {"empty subtype after the first", mp("mixed", {plain, part("Content-Type: image/")}), "1 2 ", "1 2 ", ""},
        {"invalid type with a name", mp("mixed", {plain, part("Content-Type: application; name=r.pdf")}), "1 ", "1 ",
         "2 "},
        {"message attachment", mp("mixed", {plain, part("Content-Type: message/rfc822", "Subject: in\r\n\r\nbody")}),
         "1 ", "1 ", "2 "},
        {"digest default", mp("digest", {part("", "Subject: d1\r\n\r\nx"), part("", "Subject: d2\r\n\r\ny")}), "", "",
         "1 3 "},
        {"double delimiters", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n--b\r\n" + plain + "\r\n--b\r\n--b--",
         "1 ", "1 ", ""},
        {"no delimiter: kept whole", "Content-Type: multipart/mixed; boundary=b\r\n\r\nno parts", "", "", "0 "},
        {"no boundary parameter", "Content-Type: multipart/mixed\r\n\r\n--b\r\nx", "", "", "0 "},
    };
    for (const Case& c : cases) {
        const auto msg = parse_mime_message(c.message);
        // Even the rows with a missing or unused boundary must yield a message: the multipart is
        // then kept whole as one attachment, part 0.
        ASSERT_TRUE(msg) << c.name;
        EXPECT_EQ(list_text(*msg, msg->text_body), c.text) << c.name;
        EXPECT_EQ(list_text(*msg, msg->html_body), c.html) << c.name;
        EXPECT_EQ(list_text(*msg, msg->attachments), c.attachments) << c.name;
    }
}

TEST(MimeStructure, PartTreeBodiesLimitsAndAttachedMessages) {
    // Body spans: the line end before a delimiter belongs to it; preamble and
    // epilogue are dropped; an unclosed last part runs to the end.
    const auto m = parse_mime_message(
        "Content-Type: multipart/mixed; boundary=\"b b\"\r\n\r\npre\r\n--b b  \r\n\r\none\r\n\r\n--b b\n"
        "Content-Type: message/rfc822\nContent-Transfer-Encoding: base64\n\nU3ViamVjdDogaW5uZXINCg0KaGk=\n"
        "--b bx\n--b b\n\nlast\n");
    ASSERT_TRUE(m);
    // These are the root, the first text, the message part, the content opened from it and the
    // last text. The accesses below rely on this count.
    ASSERT_EQ(m->parts.size(), 5u);
    EXPECT_EQ(m->parts[1].body, "one\r\n");
    EXPECT_EQ(m->parts[2].kind, PartKind::message);
    // The line "--b bx" remains in this part's body, but base64 decoding ends at the padding
    // before it, so the attached bytes stop at "hi". The transfer encoding has to be undone before
    // the inner headers can be read.
    EXPECT_EQ(m->parts[2].attached_bytes, "Subject: inner\r\n\r\nhi");
    EXPECT_EQ(m->parts[2].attached_subject, "inner");
    EXPECT_EQ(m->parts[3].parent, 2u);  // the attached message, opened
    EXPECT_EQ(m->parts[3].body, "hi");
    EXPECT_EQ(m->parts[4].body, "last\n");  // "--b bx" is no delimiter
    // Depth counts from the root at 0, so this sibling of the message part has depth 1 although it
    // comes after the deeper part 3.
    EXPECT_EQ(m->parts[4].depth, 1u);

    // The limits: a limit below 2 counts as 1.
    const std::string three_deep = mp("mixed", {mp("mixed", {mp("mixed", {"\r\nleaf"}, "c")}, "b2")}, "a");
    struct Limit {
        uint32_t depth, parts;
        size_t count;
        bool reached;
    };
    // The sample holds four parts in a chain. A depth limit of 1 keeps the root and its child,
    // which makes 2, and each further level adds one. The depth limit does not set the flag. A
    // part limit of 4 fits exactly and leaves the flag unset, since it reports that a part was
    // left out and not that the count is full.
    for (const Limit& l : std::vector<Limit>{{0, 100, 2, false}, {1, 100, 2, false}, {2, 100, 3, false},
                                            {3, 100, 4, false}, {64, 100, 4, false}, {64, 0, 1, true},
                                            {64, 2, 2, true}, {64, 4, 4, false}}) {
        const auto msg = parse_mime_message(three_deep, MimeLimits{l.depth, l.parts});
        ASSERT_TRUE(msg);
        EXPECT_EQ(msg->parts.size(), l.count) << l.depth << "/" << l.parts;
        EXPECT_EQ(msg->part_limit_reached, l.reached) << l.depth << "/" << l.parts;
    }
    // An attached message beyond the depth limit keeps its bytes and subject.
    const auto deep = parse_mime_message(mp("mixed", {part("Content-Type: message/rfc822", "Subject: s\r\n\r\nb")}),
                                         MimeLimits{1, 100});
    ASSERT_TRUE(deep);
    ASSERT_EQ(deep->parts.size(), 2u);
    EXPECT_EQ(deep->parts[1].attached_subject, "s");
    // The subject comes from the attached bytes alone, so it is known even though the message was
    // not opened and no child was added.
    EXPECT_TRUE(deep->parts[1].children.empty());

    const PartText t = decode_part_text(
        parse_mime_message("Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable"
                           "\r\n\r\ncaf=E9=\r\n")
            ->root());
    // Quoted-printable is undone first, giving E9 and dropping the final soft line break, and only
    // then is iso-8859-1 applied. The other order would try to decode the escape characters as
    // text.
    EXPECT_EQ(t.text, "caf\xC3\xA9");
    EXPECT_FALSE(t.problem());
}

}  // namespace
}  // namespace kelvane::mime
