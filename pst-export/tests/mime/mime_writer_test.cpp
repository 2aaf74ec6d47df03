/*
 * Pins the bytes the MIME writer produces for chosen messages. Small functions build fixed
 * records; `write_mime_message` turns them into text, which is compared whole with files in the
 * golden directory or searched for pieces that must appear in order or not at all. Other tests
 * call the writer's helpers directly, with inputs on both sides of their limits: text parts,
 * attachment types, boundary stems, dates and line breaks. The builders are shared, so a change to
 * `mixed_message` or `mended_message` reaches several tests as well as the golden files.
 */
#include "kelvane/pst-export/mime/mime_writer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kelvane/pst-export/mime/base64.hpp"
#include "kelvane/pst-export/mime/mime_date.hpp"

namespace kelvane::export_mime {
namespace {

namespace fs = std::filesystem;

// 1970-01-01 as a FILETIME: 11644473600 seconds after 1601, times 10000000 ticks of 100 ns.
constexpr uint64_t kUnixEpoch = 116444736000000000;

// The sum is made while still signed, so negative Unix times work back to 1601. Anything earlier
// would wrap to a huge unsigned value.
uint64_t filetime(int64_t unix_seconds) {
    return static_cast<uint64_t>(unix_seconds + kFiletimeUnixEpochSeconds) * 10000000;
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Binary mode keeps CR LF as stored on every platform. A file that cannot be opened gives an empty
// string, which `GoldenMessages` rejects before comparing.
std::string golden(const char* name) {
    std::ifstream in(fs::path(__FILE__).parent_path() / "golden" / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool contains(const std::string& text, std::string_view piece) { return text.find(piece) != std::string::npos; }

// The messages the golden files hold (derive_golden.py writes those from the
// writing rules on its own).
ExportMessage plain_text_message() {
    ExportMessage m;
    m.date = filetime(1709211909);  // 2024-02-29 13:05:09
    m.sender = ExportAddress{"Ann Sender", "ann@example.com"};
    // Covers the three shapes of an address: name with e-mail, name alone, e-mail alone.
    m.to = {{"Bob", "bob@example.com"}, {"Room 1", std::nullopt}, {"", "carol@example.com"}};
    m.cc = {{"Ren\xC3\xA9", "rene@example.com"}};
    m.subject = "Quarterly figures";
    m.message_id = "<m2@example.com>";
    m.in_reply_to = "<m1@example.com>";
    m.references = "<m0@example.com> <m1@example.com>";
    m.importance = 2;
    // Mixes a lone CR, a CR LF and a lone LF. Normalized, the text has three breaks, the last
    // ending an empty line, and its second line starts with "From ", which mailbox formats treat
    // specially.
    m.body = "Hello Bob,\rFrom the figures: all good.\r\n\n";
    return m;
}

ExportMessage mixed_message() {
    ExportMessage m;
    m.date = filetime(-14182940);  // 1969-07-20 20:17:40
    m.sender = ExportAddress{"", "nasa@example.gov"};
    m.subject = "Chart";
    m.body = "See the chart.\n";
    m.html = ExportHtmlBody{bytes("<p>See <img src=\"cid:img1\"></p>"), 1252};
    std::vector<uint8_t> png;
    for (int i = 0; i < 100; ++i) png.push_back(static_cast<uint8_t>(i));
    std::vector<uint8_t> pdf = bytes("%PDF-1.4\n");
    // After the PDF header comes every byte value from 0 to 255, so the transfer encoding is
    // exercised on all of them.
    for (int i = 0; i < 256; ++i) pdf.push_back(static_cast<uint8_t>(i));
    // The PDF is listed first but written last: the image's Content-ID matches the cid: link in
    // the HTML, and it goes out inline in the related part, ahead of the PDF in the mixed part.
    // The edge case table checks that order.
    m.attachments = {
        {"r\xC3\xA9sum\xC3\xA9.pdf", pdf, "application/pdf", std::nullopt},
        {"chart.png", png, "image/png", "<img1>"},
    };
    return m;
}

// Has neither text nor HTML, so the RTF is the only content; date and sender are left unset as
// well.
ExportMessage rtf_message() {
    ExportMessage m;
    m.message_class = "IPM.Note.SMIME";
    m.subject = "Caf\xC3\xA9";
    m.importance = 0;
    m.rtf = bytes("{\\rtf1\\ansi Hello}");
    return m;
}

ExportMessage mended_message() {
    ExportMessage m;
    m.date = filetime(4102444800);  // 2100-01-01
    // The subject already looks like an encoded word. Written as is, a reader would decode it and
    // show a different text, so the writer has to encode it once more.
    m.subject = "=?iso-8859-1?Q?Caf=E9?=";
    std::string refs;
    for (int i = 0; i < 30; ++i) {
        // Thirty identifiers of more than 40 characters come to well over 998, so the header has
        // to be folded.
        refs += (i ? " <" : "<") + std::to_string(1000 + i) + ".qqqqqqqqqqqqqqqqqqqqqqqqq@example.org>";
    }
    m.references = refs;
    m.body = "x";
    std::string name;
    // Each round adds 6 bytes, 300 in all. The four non-ASCII bytes of a round take three
    // characters each when percent-encoded, so they alone grow to 600 characters in the header.
    for (int i = 0; i < 50; ++i) name += "\xC3\xA9t\xC3\xA9 ";
    m.attachments = {{name + ".pdf", bytes("abc"), "application/pdf", std::nullopt}};
    return m;
}

TEST(MimeWriter, GoldenMessages) {
    const std::pair<const char*, ExportMessage> cases[] = {
        {"empty.eml", ExportMessage{}},
        {"plain_text.eml", plain_text_message()},
        {"mixed_related_alternative.eml", mixed_message()},
        {"rtf_only.eml", rtf_message()},
        {"mended_headers.eml", mended_message()},
    };
    for (const auto& [file, message] : cases) {
        const std::string want = golden(file);
        ASSERT_FALSE(want.empty()) << file;
        const std::string got = write_mime_message(message);
        EXPECT_EQ(got, want) << file;
        // Boundaries come from the message's content, so writing the same message again must give
        // identical bytes.
        EXPECT_EQ(write_mime_message(message), got) << file << ": a second write differs";
    }
}

TEST(MimeWriter, EveryHeaderLineStaysWithinTheLineLimit) {
    ExportMessage m = mended_message();
    // The long values here contain no white space, so there is no natural place to fold them. The
    // media type uses 127 characters on each side of the slash; 128 before it would already be
    // refused, as `AttachmentMimeTypes` shows.
    m.subject = std::string(5000, 's');
    m.to.push_back({std::string(3000, 'n'), "long@example.com"});
    m.attachments.push_back({std::string(3000, 'f') + ".txt", bytes("x"), std::string(127, 't') + "/" +
                             std::string(127, 'u'), std::string(900, 'c')});
    m.message_id = "<" + std::string(900, 'i') + "@x>";
    const std::string text = write_mime_message(m);
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find("\r\n", start);
        // This has to be an ASSERT: with `npos`, `end + 2` would wrap around to 1 and the loop
        // would never finish.
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - start, 998u) << text.substr(start, 60);
        start = end + 2;
    }
    // A Content-ID that cannot fit a line is left out.
    m.attachments.back().content_id = std::string(985, 'c');
    // The attachment from `mended_message` has no Content-ID, so only the one added above could
    // put that header in the text.
    EXPECT_FALSE(contains(write_mime_message(m), "Content-ID:"));
    // "Content-ID: <" takes 13 characters and ">" one more, so 984 fills the line to exactly 998,
    // while 985 would make 999.
    m.attachments.back().content_id = std::string(984, 'c');
    EXPECT_TRUE(contains(write_mime_message(m), "Content-ID: <" + std::string(984, 'c') + ">\r\n"));
}

struct EdgeCase {
    const char* what;
    ExportMessage message;
    std::vector<std::string> in_order;  // pieces that appear, in this order
    std::vector<std::string> absent;    // pieces that do not appear
};

// Starts from a default message, so a row names only the fields it is about. `fill` runs at once,
// which lets a row's lambda capture locals by reference.
ExportMessage with(std::function<void(ExportMessage&)> fill) {
    ExportMessage m;
    fill(m);
    return m;
}

std::vector<EdgeCase> edge_cases() {
    // Holds for the table's row because the stem depends on content alone, and the row builds an
    // equal message. The number after the stem counts the multiparts in use from the innermost:
    // alternative 1, related 2, mixed 3. A message whose only multipart is mixed uses 1 for it.
    const std::string stem = mime_boundary_stem(mixed_message());
    // 50 two-byte characters, 100 bytes. The expected subject splits them into encoded words of
    // 22, 22 and 6 characters: 22 make 44 bytes, or 60 base64 characters, and a 75-character
    // encoded word has no room for one more without cutting it in half.
    const std::string e50 = [] {
        std::string s;
        for (int i = 0; i < 50; ++i) s += "\xC3\xA9";
        return s;
    }();
    // Several rows sit in pairs around a limit: a line of 998 characters stays 7bit and one of 999
    // turns to base64; a subject of 900 bytes is written plainly and one of 901 is encoded.
    return {
        {"no body, no attachment", ExportMessage{},
         {"Subject: \r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n"
          "Content-Transfer-Encoding: 7bit\r\n\r\n\r\n"},
         {"boundary", "Date:", "From:"}},
        {"text, HTML, inline image, PDF", mixed_message(),
         {"multipart/mixed;\r\n boundary=\"=_pst_" + stem + "_3\"",
          "multipart/related;\r\n boundary=\"=_pst_" + stem + "_2\"",
          "multipart/alternative;\r\n boundary=\"=_pst_" + stem + "_1\"", "text/plain", "text/html",
          "Content-Disposition: inline; filename=\"chart.png\"\r\nContent-ID: <img1>\r\n", "application/pdf"},
         {}},
        {"Content-ID without an HTML body",
         with([](ExportMessage& m) {
             // Without an HTML body nothing can refer to the image, so it stays an ordinary
             // attachment in multipart/mixed. Its doubled brackets are reduced to a single pair.
             m.body = "text";
             m.attachments = {{"a.png", bytes("x"), "image/png", "<<cid-1>>"}};
         }),
         {"multipart/mixed", "_1\"", "Content-Disposition: attachment; filename=\"a.png\"\r\nContent-ID: <cid-1>\r\n"},
         {"multipart/related", "_2\""}},
        {"unusable Content-IDs",
         with([](ExportMessage& m) {
             // Empty between its brackets, holding a space, holding an inner "<", and non-ASCII:
             // in each case the header is dropped. Finding the last file name shows that the
             // attachments themselves are still written.
             m.attachments = {{"a", bytes("x"), std::nullopt, "<>"}, {"b", bytes("x"), std::nullopt, "a b"},
                              {"c", bytes("x"), std::nullopt, "a<b"}, {"d", bytes("x"), std::nullopt, "caf\xC3\xA9"}};
         }),
         {"filename=\"d\""},
         {"Content-ID"}},
        {"999 characters on a line", with([](ExportMessage& m) { m.body = std::string(999, 'x'); }),
         {"Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n"},
         {"7bit"}},
        {"998 characters on a line", with([](ExportMessage& m) { m.body = std::string(998, 'x'); }),
         {"Content-Transfer-Encoding: 7bit\r\n\r\n" + std::string(998, 'x') + "\r\n"},
         {"base64"}},
        {"form feed", with([](ExportMessage& m) { m.body = "a\fb"; }), {"charset=utf-8"}, {"7bit"}},
        {"NUL", with([](ExportMessage& m) { m.body = std::string("a\0b", 3); }), {"charset=utf-8"}, {"7bit"}},
        {"lone CR, lone LF, CR LF", with([](ExportMessage& m) { m.body = "a\rb\nc\r\n"; }),
         {"Content-Transfer-Encoding: 7bit\r\n\r\na\r\nb\r\nc\r\n"},
         {"c\r\n\r\n"}},
        {"900-byte subject", with([](ExportMessage& m) { m.subject = std::string(900, 's'); }),
         {"Subject: " + std::string(900, 's') + "\r\n"},
         {"=?UTF-8?B?"}},
        {"901-byte subject", with([](ExportMessage& m) { m.subject = std::string(901, 's'); }),
         {"Subject: =?UTF-8?B?c3Nz", "?=\r\n =?UTF-8?B?"},
         {"Subject: sss"}},
        {"50 e-acute subject", with([&](ExportMessage& m) { m.subject = e50; }),
         {"Subject: =?UTF-8?B?w6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6k=?=\r\n"
          " =?UTF-8?B?w6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6k=?=\r\n"
          " =?UTF-8?B?w6nDqcOpw6nDqcOp?=\r\nMIME-Version"},
         {}},
        {"subject stored undecoded", with([](ExportMessage& m) { m.subject = "=?iso-8859-1?Q?Caf=E9?="; }),
         {"Subject: =?UTF-8?B?PT9pc28tODg1OS0xP1E/Q2FmPUU5Pz0=?=\r\n"},
         {"Subject: =?iso"}},
        {"name only, address only",
         with([](ExportMessage& m) { m.to = {{"Name Only", std::nullopt}, {"", "a@b.c"}}; }),
         {"To: \"Name Only\" <no-address@invalid>,\r\n <a@b.c>\r\n"},
         {}},
        {"quote in a name, non-ASCII name",
         with([](ExportMessage& m) {
             // Quotes inside a quoted name are escaped with a backslash. The non-ASCII name
             // becomes an encoded word and must stand outside quotes, where readers decode it.
             m.sender = ExportAddress{"Say \"x\"", "s@b.c"};
             m.cc = {{"Ren\xC3\xA9", "r@b.c"}};
         }),
         {"From: \"Say \\\"x\\\"\" <s@b.c>\r\n", "Cc: =?UTF-8?B?UmVuw6k=?= <r@b.c>\r\n"},
         {}},
        {"file name r\xC3\xA9sum\xC3\xA9.pdf",
         with([](ExportMessage& m) { m.attachments = {{"r\xC3\xA9sum\xC3\xA9.pdf", bytes("x"), std::nullopt, std::nullopt}}; }),
         {"Content-Type: application/octet-stream; name*=UTF-8''r%C3%A9sum%C3%A9.pdf\r\n",
          "Content-Disposition: attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf\r\n"},
         {}},
        {"importance 1, class ipm.note",
         with([](ExportMessage& m) {
             // Both values are the ordinary case and give no header; the class is matched whatever
             // its letter case.
             m.importance = 1;
             m.message_class = "ipm.note";
         }),
         {}, {"Importance", "X-PST-Message-Class"}},
        {"importance 0, class IPM.Note.SMIME",
         with([](ExportMessage& m) {
             // One piece spans three headers, which fixes their order and shows that nothing comes
             // between them.
             m.importance = 0;
             m.message_class = "IPM.Note.SMIME";
         }),
         {"Importance: low\r\nX-PST-Message-Class: IPM.Note.SMIME\r\nMIME-Version: 1.0\r\n"}, {}},
        {"importance 7", with([](ExportMessage& m) { m.importance = 7; }), {}, {"Importance"}},
        {"1970-01-01", with([](ExportMessage& m) { m.date = kUnixEpoch; }),
         {"Date: Thu, 01 Jan 1970 00:00:00 +0000\r\nSubject: "}, {}},
        {"identifier outside printable ASCII",
         with([](ExportMessage& m) {
             // An identifier that cannot be written drops only its own header; In-Reply-To still
             // appears.
             m.message_id = "<caf\xC3\xA9@x>";
             m.in_reply_to = "<a@b>";
         }),
         {"Subject: \r\nIn-Reply-To: <a@b>\r\nMIME-Version: 1.0\r\n"}, {"Message-ID"}},
        {"HTML code page 28593", with([](ExportMessage& m) { m.html = ExportHtmlBody{bytes("<b>x</b>"), 28593}; }),
         {"Content-Type: text/html\r\nContent-Transfer-Encoding: base64\r\n"}, {"charset"}},
        {"RTF body", with([](ExportMessage& m) { m.rtf = bytes("{\\rtf1}"); }),
         {"Content-Type: application/rtf; name=\"message.rtf\"\r\n",
          "Content-Disposition: attachment; filename=\"message.rtf\"\r\n"},
         {}},
    };
}

TEST(MimeWriter, EdgeCaseTable) {
    for (const EdgeCase& c : edge_cases()) {
        const std::string text = write_mime_message(c.message);
        size_t from = 0;
        for (const std::string& piece : c.in_order) {
            const size_t at = text.find(piece, from);
            EXPECT_NE(at, std::string::npos) << c.what << ": " << piece;
            // The search resumes behind the match, so pieces may not overlap and must follow one
            // another. After a miss the position stays put, and the remaining pieces are still
            // checked.
            if (at != std::string::npos) from = at + piece.size();
        }
        for (const std::string& piece : c.absent) EXPECT_FALSE(contains(text, piece)) << c.what << ": " << piece;
    }
}

TEST(MimeWriter, BoundaryStemIgnoresAttachments) {
    ExportMessage a = mixed_message();
    ExportMessage b = a;
    // Drops the image; the stem must not notice.
    b.attachments.pop_back();
    EXPECT_EQ(mime_boundary_stem(a), mime_boundary_stem(b));
    b.subject += "!";
    EXPECT_NE(mime_boundary_stem(a), mime_boundary_stem(b));
    // Each change starts from a fresh copy, so a difference in the stem comes from that one field.
    b = a;
    b.body = "other";
    EXPECT_NE(mime_boundary_stem(a), mime_boundary_stem(b));
    b = a;
    // One tick is 100 ns, too small to alter the Date header, yet the stem must change: it depends
    // on the stored value and not on the written date.
    b.date = *a.date + 1;
    EXPECT_NE(mime_boundary_stem(a), mime_boundary_stem(b));
}

TEST(MimeWriter, TextPartEncoding) {
    struct Case {
        std::string text;
        bool seven_bit;
        // Left empty in the base64 cases, where the expected body is computed from `text` instead.
        std::string body;  // for 7bit
    };
    // 7bit needs ASCII and lines of at most 998 characters. A form feed or NUL rules it out, while
    // a tab does not. A final CR LF is added only if the text does not already end in a line
    // break, so an empty text becomes one CR LF.
    const Case cases[] = {
        {std::string(998, 'a'), true, std::string(998, 'a') + "\r\n"},
        {std::string(998, 'a') + "\n" + std::string(998, 'b'), true,
         std::string(998, 'a') + "\r\n" + std::string(998, 'b') + "\r\n"},
        {std::string(999, 'a'), false, ""},
        {"form\ffeed", false, ""},
        {std::string("nul\0byte", 8), false, ""},
        {"caf\xC3\xA9", false, ""},
        {"a\rb\nc\r\n", true, "a\r\nb\r\nc\r\n"},
        {"tab\tok\r\n\r\n", true, "tab\tok\r\n\r\n"},
        {"", true, "\r\n"},
        // A lone CR ends a line: 998 + CR + 998 stays 7bit.
        {std::string(998, 'a') + "\r" + std::string(998, 'b'), true,
         std::string(998, 'a') + "\r\n" + std::string(998, 'b') + "\r\n"},
    };
    for (const Case& c : cases) {
        const MimePart part = write_mime_text_part(c.text);
        if (c.seven_bit) {
            EXPECT_EQ(part.headers, "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n")
                << c.text.substr(0, 20);
            EXPECT_EQ(part.body, c.body);
        } else {
            EXPECT_EQ(part.headers, "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n")
                << c.text.substr(0, 20);
            // Line breaks are normalized before encoding, so the decoded text has CR LF
            // throughout.
            EXPECT_EQ(part.body, mime::encode_base64_lines(normalize_crlf(c.text)));
        }
    }
}

TEST(MimeWriter, AttachmentMimeTypes) {
    // A type is trimmed but keeps its letter case. One with parameters, a missing half or a second
    // slash is replaced as a whole, not repaired. Types under message and multipart are refused in
    // any letter case, since readers would parse the attached bytes as nested structure.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {" Image/PNG ", "Image/PNG"},
        {"application/vnd.ms-excel", "application/vnd.ms-excel"},
        {"a!#$&+-.^_/b", "a!#$&+-.^_/b"},
        {std::nullopt, "application/octet-stream"},
        {"text/plain; charset=x", "application/octet-stream"},
        {"message/rfc822", "application/octet-stream"},
        {"Multipart/mixed", "application/octet-stream"},
        {"image/", "application/octet-stream"},
        {"/png", "application/octet-stream"},
        {"image/png/x", "application/octet-stream"},
        {"image", "application/octet-stream"},
        {"", "application/octet-stream"},
        {std::string(127, 'a') + "/b", std::string(127, 'a') + "/b"},
        {std::string(128, 'a') + "/b", "application/octet-stream"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(attachment_mime_type(in), want) << in.value_or("(none)");
}

TEST(MimeWriter, DatesAcrossTheFiletimeRange) {
    // Fractions of a second round down, before 1970 too: one tick before the epoch is 23:59:59 on
    // the previous day, where a signed division toward zero would give 1970. The ends of the range
    // are covered as well, from 0 in 1601 to the largest value, whose year has five digits.
    const std::pair<uint64_t, std::string> cases[] = {
        {kUnixEpoch, "Thu, 01 Jan 1970 00:00:00 +0000"},
        {kUnixEpoch + 9999999, "Thu, 01 Jan 1970 00:00:00 +0000"},
        {kUnixEpoch - 1, "Wed, 31 Dec 1969 23:59:59 +0000"},
        {0, "Mon, 01 Jan 1601 00:00:00 +0000"},
        {filetime(951782400), "Tue, 29 Feb 2000 00:00:00 +0000"},
        {filetime(2147483648), "Tue, 19 Jan 2038 03:14:08 +0000"},
        {filetime(-2208988800), "Mon, 01 Jan 1900 00:00:00 +0000"},
        {filetime(253402300799), "Fri, 31 Dec 9999 23:59:59 +0000"},
        {UINT64_MAX, "Sun, 28 May 60056 05:36:10 +0000"},
    };
    for (const auto& [ft, want] : cases) EXPECT_EQ(format_mime_date(ft), want) << ft;
}

TEST(MimeWriter, NormalizeCrlf) {
    // Only a CR directly followed by LF counts as one break. "\n\r" is therefore two, and in
    // "a\r\r\nb" the first CR stands alone while the second pairs with the LF. Text already in CR
    // LF form is unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"a", "a"}, {"\r", "\r\n"}, {"\n", "\r\n"}, {"\r\n", "\r\n"},
        {"\n\r", "\r\n\r\n"}, {"a\r\r\nb", "a\r\n\r\nb"}, {"\r\n\r\n", "\r\n\r\n"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(normalize_crlf(in), want);
}

}  // namespace
}  // namespace kelvane::export_mime
