// The EML reader: refusals, the PlanMessage fields and the notes, over
// messages built in code, and a table of hostile messages that must give
// their notes and never a crash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvane/pst-import/eml_reader.hpp"
#include "kelvane/pst-import/mime/mime_message.hpp"

namespace kelvane {
namespace {

using namespace std::string_literals;

// Lines joined with CR LF, a final CR LF added.
std::string crlf(const std::vector<std::string>& lines) {
    // Each line gets its own CR LF, so an empty string in the list yields a blank line. That is
    // how callers mark the end of the header block: {"", "body"} becomes "\r\nbody\r\n", and the
    // body text therefore ends in CR LF too.
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    return out;
}

// A valid sender and date, so that neither PST-W102 nor PST-W104 turns up among the notes a case
// expects. The block is left open on purpose: the text appended to it must either add more header
// lines or begin with the "\r\n" that closes it.
const std::string kHead = "From: a@example.com\r\nDate: Tue, 1 Mar 2016 10:00:00 +0200\r\n";

// Order and repeats are kept, so comparing the result with a list checks which notes were given,
// how many times and in what sequence, while leaving their wording out of it.
std::vector<std::string> codes(const std::vector<ImportNote>& notes) {
    std::vector<std::string> out;
    for (const auto& n : notes) out.push_back(n.code);
    return out;
}

// Built from the iterator pair and not from a C string, so bytes after a NUL survive; the
// attachment data "\x00\x01\x02" depends on this.
std::string text_of(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// A multipart body: each part is its header lines and body text.
std::string multipart(const std::string& subtype, const std::string& boundary, const std::vector<std::string>& parts) {
    // The result starts with its own Content-Type line, so it can follow kHead directly or serve
    // as a part of another multipart; an outer and an inner one then need different boundaries.
    // The CR LF after a part belongs to the next delimiter, which is why a part "plain text" is
    // expected back without a line end. The words "preamble" and "epilogue" stand outside the
    // parts and must not show up in any body.
    std::string out = "Content-Type: multipart/" + subtype + "; boundary=\"" + boundary + "\"\r\n\r\npreamble\r\n";
    for (const auto& p : parts) out += "--" + boundary + "\r\n" + p + "\r\n";
    out += "--" + boundary + "--\r\nepilogue\r\n";
    return out;
}

// Feeds raw inputs to read_eml_message and checks whether each is accepted or which refusal it
// gets, then pins the code and text of both refusals, which import_eml_bytes also records for
// skipped inputs.
TEST(EmlReader, RefusalsAndTheHeaderBlockTest) {
    struct Case {
        std::string input;
        // No value means that the input must be accepted.
        std::optional<EmlRefusal> refusal;
    };
    // The rows fix the rule for a header block: every line needs a well-formed name, and at least
    // one name must be a known one, in any letter case. "X-Mailer" or "Note" alone is therefore
    // refused although its syntax is fine, and one bad line refuses the block even after a good
    // Subject. The last row shows that a leading "From " envelope line is skipped and that bare LF
    // line ends are accepted.
    const std::vector<Case> cases = {
        {"", EmlRefusal::empty_input},
        {" \r\n\r\n\t \n", EmlRefusal::empty_input},
        {"\f", EmlRefusal::no_header_block},  // not blank: it fails the header test instead
        {"X-Mailer: x\r\n\r\nbody", EmlRefusal::no_header_block},
        {"Subject: s\r\nX Bad: y\r\n\r\nbody", EmlRefusal::no_header_block},  // a space in a name
        {"Subject: s\r\nX\xC3\xA9: y\r\n\r\nbody", EmlRefusal::no_header_block},
        {"Subject: s\r\n: no name\r\n\r\nbody", EmlRefusal::no_header_block},
        {"Dear John, this is prose.\r\nSubject: nothing\r\n", EmlRefusal::no_header_block},
        {"Note: prose with a colon\r\n", EmlRefusal::no_header_block},
        {"subject: lower case is known\r\n", std::nullopt},
        {"Subject: only a header\r\n", std::nullopt},  // a bare header block, no body
        {"MIME-VERSION: 1.0\r\n\r\n", std::nullopt},
        {"From MAILER-DAEMON Fri Apr 06 16:46:09 2001\nSubject: envelope line first\n\nx", std::nullopt},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto r = read_eml_message(cases[i].input, std::nullopt);
        if (cases[i].refusal) {
            // This has to be an ASSERT: reading error() from a result that holds a value is not
            // allowed, so the case must stop here if the input was accepted.
            ASSERT_FALSE(r.has_value()) << "case " << i;
            EXPECT_EQ(r.error(), *cases[i].refusal) << "case " << i;
        } else {
            EXPECT_TRUE(r.has_value()) << "case " << i;
        }
    }
    EXPECT_EQ(eml_refusal_code(EmlRefusal::empty_input), "PST-E002");
    EXPECT_EQ(eml_refusal_text(EmlRefusal::empty_input), "empty input");
    EXPECT_EQ(eml_refusal_code(EmlRefusal::no_header_block), "PST-E003");
    EXPECT_EQ(eml_refusal_text(EmlRefusal::no_header_block), "no header block: not an RFC 5322 message");
}

// One message that exercises nearly every header-derived field at once, followed by small messages
// for the read flag and for absent Date, From and Message-ID headers.
TEST(EmlReader, TimesSenderRecipientsIdentifiersAndReadFlag) {
    // The To line mixes the address forms: a bare address, a group "Team" with two members, and a
    // name with an empty address. Status is given twice and References is folded over two lines,
    // so both the choice of the last field and the unfolding are tested.
    const std::string msg = crlf({
        "From: \"Doe, Jane\" <jane@example.com>, other@example.com",
        "To: plain@example.com, Team: one@example.com, \"Two\" <two@example.com>;, No Address <>",
        "Cc: =?utf-8?q?J=C3=B6rg?= <joerg@example.com>",
        "Bcc: hidden@example.com",
        "Subject: =?utf-8?b?SGVsbG8g4oKs?= world",
        "Date: 1 Mar 2016 10:00:00 +0200",
        "Message-ID: <id1>",
        "In-Reply-To: <a1> <b1>",
        "References: <r1>",
        "  <r2>",
        "Status: O",
        "Status: RO",
        "",
        "body",
    });
    // Deliberately far from the Date header, whose value is 131012928000000000 in the same unit,
    // so a mix-up of sent and delivery time would show.
    const uint64_t envelope = 130000000000000000;
    const auto r = read_eml_message(msg, envelope);
    ASSERT_TRUE(r.has_value());
    const PlanMessage& m = r->message;
    // 2016-03-01T08:00:00Z as a FILETIME.
    EXPECT_EQ(m.sent_time, (uint64_t{1456819200} + 11644473600) * 10'000'000);
    EXPECT_EQ(m.delivery_time, envelope);
    EXPECT_FALSE(m.import_time);
    EXPECT_EQ(m.message_class, "IPM.Note");
    EXPECT_EQ(m.subject, "Hello \xE2\x82\xAC world");
    EXPECT_EQ(m.sender_name, "Doe, Jane");
    EXPECT_EQ(m.sender_address, "jane@example.com");
    // The expected recipient; type is 1 for To, 2 for Cc and 3 for Bcc.
    struct R {
        std::string name, address;
        uint8_t type;
    };
    // A bare address fills the name as well. The group contributes its members but not its own
    // name, and "No Address <>" yields no recipient and no note, so the four entries of the To
    // line give three recipients here.
    const std::vector<R> want = {{"plain@example.com", "plain@example.com", 1}, {"one@example.com", "one@example.com", 1},
                                 {"Two", "two@example.com", 1},                 {"J\xC3\xB6rg", "joerg@example.com", 2},
                                 {"hidden@example.com", "hidden@example.com", 3}};
    // The sizes must agree before the loop indexes both lists.
    ASSERT_EQ(m.recipients.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(m.recipients[i].display_name, want[i].name) << i;
        EXPECT_EQ(m.recipients[i].address, want[i].address) << i;
        EXPECT_EQ(m.recipients[i].recipient_type, want[i].type) << i;
    }
    // The three identifier fields are treated differently: Message-ID keeps its angle brackets,
    // while In-Reply-To and References lose them and are joined with single spaces, so "<a1> <b1>"
    // becomes "a1 b1".
    EXPECT_EQ(m.internet_message_id, "<id1>");
    EXPECT_EQ(m.in_reply_to, "a1 b1");
    EXPECT_EQ(m.references, "r1 r2");
    EXPECT_TRUE(m.read);  // the last Status decides
    EXPECT_EQ(m.text_body, "body\r\n");
    EXPECT_TRUE(r->notes.empty());
    // The transport headers are the header block, blank line included.
    ASSERT_TRUE(m.transport_headers);
    EXPECT_TRUE(m.transport_headers->starts_with("From: \"Doe, Jane\""));
    EXPECT_TRUE(m.transport_headers->ends_with("Status: RO\r\n\r\n"));

    // Header lines to add after kHead, and the read flag they must give.
    struct Flag {
        std::string headers;
        bool read;
    };
    // An R anywhere in the value means read, so "xRx" counts, and header names match in any case.
    // With no Status header the message counts as read; with one, the letter is required. In the
    // last row the later "xRx" wins over the earlier "U".
    for (const Flag& f : std::vector<Flag>{{"Status: RO\r\n", true}, {"Status: O\r\n", false}, {"", true},
                                           {"status: U\r\nSTATUS: xRx\r\n", true}}) {
        const auto s = read_eml_message(kHead + f.headers + "\r\nx", std::nullopt);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->message.read, f.read) << f.headers;
    }
    // Without Date and From: no times, an empty sender, W102 and W104 in that order.
    const auto bare = read_eml_message("Subject: s\r\n\r\nbody", std::nullopt);
    ASSERT_TRUE(bare.has_value());
    EXPECT_FALSE(bare->message.sent_time);
    EXPECT_FALSE(bare->message.delivery_time);
    EXPECT_EQ(bare->message.sender_name, "");
    EXPECT_EQ(codes(bare->notes), (std::vector<std::string>{"PST-W102", "PST-W104"}));
    // The delivery time comes from the caller's argument alone and is passed on unchanged, even
    // when the message has no Date.
    EXPECT_EQ(read_eml_message("Subject: s\r\n\r\nbody", 77)->message.delivery_time, 77u);
    // No Message-ID: none; a From without display name: the address twice.
    const auto plain = read_eml_message("From: x@y\r\nDate: Mon, 5 Jan 2015 09:10:11 GMT\r\n\r\n", std::nullopt);
    EXPECT_FALSE(plain->message.internet_message_id);
    EXPECT_FALSE(plain->message.in_reply_to);
    EXPECT_EQ(plain->message.sender_name, "x@y");
}

// A recipient field given more than once keeps the addresses of every
// occurrence, in field order, with one note per repeated field; every other
// field still counts by its last occurrence.
TEST(EmlReader, RepeatedRecipientFieldsKeepEveryAddress) {
    struct Case {
        std::string name;
        std::vector<std::string> headers;
        std::vector<std::string> recipients;  // "type address", in order
        std::vector<ImportNote> notes;
        // The defaults match the From line that the loop puts in front of each message and the
        // lack of a Subject, so only rows that change one of these fields need to spell it out.
        std::string sender = "a@example.com";
        std::string subject = "";
    };
    // Builds the expected note with the reader's own text function, so the rows check the field
    // name and the count; the wording itself is pinned once, after the loop.
    const auto repeated = [](std::string_view field, uint32_t n) {
        return ImportNote{"PST-W111", repeated_recipient_field_text(field, n)};
    };
    // Recipients come out grouped as To, Cc, Bcc, whatever the order of the headers, and keep
    // header order within each group; the notes follow the same grouping. With "Bcc: b1, To: t1,
    // Cc: c1, Bcc: b2, Cc: c2, To: t2" the list starts with t1 and t2 and ends with b1 and b2.
    // Equal addresses are not merged, and an empty second field still counts as an occurrence.
    // Repeated From or Subject fields give no note.
    const std::vector<Case> cases = {
        {"one field each", {"To: t@x", "Cc: c@x", "Bcc: b@x"}, {"1 t@x", "2 c@x", "3 b@x"}, {}},
        {"two To fields", {"To: t1@x, t2@x", "Cc: c@x", "To: t3@x"}, {"1 t1@x", "1 t2@x", "1 t3@x", "2 c@x"},
         {repeated("To", 2)}},
        {"Cc, CC and cc", {"Cc: c1@x", "CC: c2@x", "cc: c3@x"}, {"2 c1@x", "2 c2@x", "2 c3@x"}, {repeated("Cc", 3)}},
        {"groups across fields", {"Bcc: g: b1@x, b2@x;", "BCC: b3@x"}, {"3 b1@x", "3 b2@x", "3 b3@x"},
         {repeated("Bcc", 2)}},
        {"the same address twice", {"To: t@x", "To: t@x"}, {"1 t@x", "1 t@x"}, {repeated("To", 2)}},
        {"an empty second field", {"To: t@x", "To:"}, {"1 t@x"}, {repeated("To", 2)}},
        {"every recipient field repeated", {"Bcc: b1@x", "To: t1@x", "Cc: c1@x", "Bcc: b2@x", "Cc: c2@x", "To: t2@x"},
         {"1 t1@x", "1 t2@x", "2 c1@x", "2 c2@x", "3 b1@x", "3 b2@x"},
         {repeated("To", 2), repeated("Cc", 2), repeated("Bcc", 2)}},
        {"From and Subject: the last counts", {"From: f2@x", "Subject: first", "Subject: last", "To: t@x"}, {"1 t@x"},
         {}, "f2@x", "last"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This From comes first, so a From among the case's headers is the second one and must win
        // as the last.
        std::vector<std::string> lines = {"From: a@example.com", "Date: 1 Mar 2016 10:00:00 +0200"};
        lines.insert(lines.end(), c.headers.begin(), c.headers.end());
        lines.insert(lines.end(), {"", "body"});
        const auto r = read_eml_message(crlf(lines), std::nullopt);
        ASSERT_TRUE(r.has_value());
        std::vector<std::string> got;
        // Type and address are joined into one string, so a single comparison covers recipients,
        // types and order, and a failure prints both lists in readable form.
        for (const PlanRecipient& p : r->message.recipients) got.push_back(std::to_string(p.recipient_type) + " " + p.address);
        EXPECT_EQ(got, c.recipients);
        EXPECT_EQ(r->notes, c.notes);
        EXPECT_EQ(r->message.sender_address, c.sender);
        EXPECT_EQ(r->message.subject, c.subject);
    }
    EXPECT_EQ(repeated_recipient_field_text("Cc", 3), "Cc header given 3 times; the addresses of every occurrence kept");
}

TEST(EmlReader, DateRangesAndZones) {
    struct Case {
        std::string date;
        // The expected instant in Unix seconds, after the zone offset is taken off: 10:00 at -0130
        // is 11:30 UTC, hence 1456831800.
        std::optional<int64_t> unix;  // seconds; none: W102
    };
    // The rows sit on both sides of each limit: year 1900 is kept and 1899 is not, day 32, hour
    // 24, minute 60 and second 60 are rejected, and zone +2359 passes while +2400 and +0060 fail.
    // For +2359 the result falls on the day before: 1420106400 for 10:00 UTC less 86340 gives
    // 1420020060.
    const std::vector<Case> cases = {
        {"Tue, 1 Mar 2016 10:00:00 +0200", 1456819200},
        {"1 Mar 2016 10:00 -0130", 1456831800},
        {"Mon, 5 Jan 2015 09:10:11 EST", 1420467011},
        {"Mon, 5 Jan 15 09:10:11 GMT", 1420449011},       // two-digit year
        {"Mon Jan  5 09:10:11 2015", 1420449011},         // asctime layout
        {"Thu, 1 Jan 1970 00:00:00 +0000", 0},
        {"Sat, 1 Jan 1900 00:00:00 +0000", -2208988800},  // before 1970, after 1601: kept
        {"1 Jan 3001 00:00:00 +0000", std::nullopt},
        {"1 Jan 1899 00:00:00 +0000", std::nullopt},
        {"32 Jan 2015 00:00:00 +0000", std::nullopt},
        {"1 Jan 2015 24:00:00 +0000", std::nullopt},
        {"1 Jan 2015 10:60:00 +0000", std::nullopt},
        {"1 Jan 2015 10:00:60 +0000", std::nullopt},
        {"1 Jan 2015 10:00:00 +2400", std::nullopt},
        {"1 Jan 2015 10:00:00 +0060", std::nullopt},
        {"1 Jan 2015 10:00:00 +2359", 1420020060},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto r = read_eml_message("From: a@b\r\nDate: " + c.date + "\r\n\r\n", std::nullopt);
        ASSERT_TRUE(r.has_value());
        if (c.unix) {
            // The offset between the 1601 and 1970 epochs is added while the value is still
            // signed. For 1900 that is -2208988800 + 11644473600 = 9435484800, which is positive
            // and can then be cast to unsigned and scaled to 100 ns units.
            EXPECT_EQ(r->message.sent_time, static_cast<uint64_t>(*c.unix + 11644473600) * 10'000'000) << c.date;
            EXPECT_TRUE(r->notes.empty()) << c.date;
        } else {
            EXPECT_FALSE(r->message.sent_time) << c.date;
            // From is valid in each row, so PST-W102 must be the only note; an unusable date
            // leaves the time unset but does not refuse the message.
            EXPECT_EQ(codes(r->notes), std::vector<std::string>{"PST-W102"}) << c.date;
        }
    }
}

// Checks which parts become the text and HTML bodies, how several of them combine, and how
// transfer encodings and charsets are undone, with the notes each case must give.
TEST(EmlReader, BodiesByTheBodyLists) {
    const std::string text = "Content-Type: text/plain; charset=utf-8\r\n\r\nplain text";
    const std::string text2 = "Content-Type: text/plain\r\n\r\nsecond";
    const std::string html = "Content-Type: text/html; charset=iso-8859-1\r\n\r\n<p>caf\xE9</p>";
    const std::string html2 = "Content-Type: text/html\r\n\r\n<p>two</p>";
    // The text body is compared as a plain string, "" when no text part exists, while an HTML body
    // that is absent is told apart from an empty one.
    struct Case {
        std::string body;
        std::string text;
        std::optional<std::string> html;
        std::vector<std::string> notes;
    };
    // Text parts are all kept and joined with CR LF, but only the first HTML part is used; a
    // second one costs a PST-W105. Bodies come out in UTF-8: the iso-8859-1 byte E9 becomes C3 A9
    // and the koi8-r byte F0 becomes D0 9F. In the quoted-printable row the "=" at the line end
    // joins two lines and the blanks after "soft" are dropped. An unknown charset or transfer
    // encoding keeps readable text and adds PST-W101.
    const std::vector<Case> cases = {
        {multipart("alternative", "b1", {text, html}), "plain text", "<p>caf\xC3\xA9</p>", {}},
        {multipart("mixed", "b1", {text, text2}), "plain text\r\nsecond", std::nullopt, {}},
        {multipart("mixed", "b1", {html, html2}), "", "<p>caf\xC3\xA9</p>", {"PST-W105"}},
        // Alone in its alternative, a part carries the copy marker and is
        // still the body of its own kind (and only of that kind).
        {multipart("alternative", "b1", {html}), "", "<p>caf\xC3\xA9</p>", {}},
        {multipart("alternative", "b1", {text}), "plain text", std::nullopt, {}},
        {multipart("mixed", "b0", {multipart("alternative", "b1", {text}), html2}), "plain text", "<p>two</p>", {}},
        {multipart("mixed", "b0", {multipart("alternative", "b1", {html}), html2}), "", "<p>caf\xC3\xA9</p>",
         {"PST-W105"}},
        // text/calendar is no text body part (it is an attachment).
        {multipart("mixed", "b1", {text, "Content-Type: text/calendar\r\n\r\nBEGIN:VCALENDAR"}), "plain text",
         std::nullopt, {"PST-W106"}},
        // No Content-Type: text/plain in UTF-8, invalid bytes replaced.
        {"\r\nbad \xFF byte", "bad \xEF\xBF\xBD byte", std::nullopt, {"PST-W101"}},
        {"Content-Type: text/plain; charset=x-unknown-charset\r\n\r\nsome text", "some text", std::nullopt,
         {"PST-W101"}},
        {"Content-Type: text/plain; charset=koi8-r\r\n\r\n\xF0\xD2\xC9\xD7\xC5\xD4",
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", std::nullopt, {}},
        {"Content-Transfer-Encoding: quoted-printable\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
         "caf=C3=A9 =\r\nsoft  \r\nnext",
         "caf\xC3\xA9 soft\r\nnext", std::nullopt, {}},
        {"Content-Transfer-Encoding: base64\r\n\r\naGVsbG8=", "hello", std::nullopt, {}},
        {"Content-Transfer-Encoding: x-uuencode\r\n\r\nraw", "raw", std::nullopt, {"PST-W101"}},
        // A Content-Type without a valid subtype is read as text/plain
        // (RFC 2045 section 5.2), its charset kept.
        {"Content-Type: text; charset=iso-8859-1\r\n\r\ncaf\xE9", "caf\xC3\xA9", std::nullopt, {}},
        {"Content-Type: text/\r\n\r\nslash only", "slash only", std::nullopt, {}},
        {multipart("mixed", "b1", {text, "Content-Type: TEXT; charset=koi8-r\r\n\r\n\xF0"}), "plain text\r\n\xD0\x9F",
         std::nullopt, {}},
        // With a name it is an attachment of that name, not body text.
        {multipart("mixed", "b1", {text, "Content-Type: application; name=\"r.pdf\"\r\n\r\n%PDF"}), "plain text",
         std::nullopt, {}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // Each body brings its own Content headers or starts with the blank line, so it can be put
        // straight after the open header block of kHead.
        const auto r = read_eml_message(kHead + cases[i].body, std::nullopt);
        ASSERT_TRUE(r.has_value()) << i;
        EXPECT_EQ(r->message.text_body, cases[i].text) << i;
        if (cases[i].html) {
            ASSERT_TRUE(r->message.html_body) << i;
            EXPECT_EQ(text_of(*r->message.html_body), *cases[i].html) << i;
        } else {
            EXPECT_FALSE(r->message.html_body) << i;
        }
        EXPECT_EQ(codes(r->notes), cases[i].notes) << i;
    }
}

TEST(EmlReader, AttachmentsNamesTypesContentIdsAndInlineFlags) {
    // The HTML part of the inner multipart/related is the message body; the other nine leaves
    // become attachments. They cover names from a parameter, from an RFC 2231 filename*, from an
    // encoded word and from an attached message's Subject, as well as names that must be
    // generated.
    const std::string body = multipart(
        "mixed", "outer",
        {multipart("related", "rel",
                   {"Content-Type: text/html\r\n\r\n<img src=\"cid:img1\">",
                    "Content-Type: IMAGE/PNG\r\nContent-Transfer-Encoding: base64\r\nContent-ID: <<img1>>\r\n\r\niVBORw==",
                    "Content-Type: image/gif; name=\"shown.gif\"\r\nContent-Disposition: attachment\r\n"
                    "Content-ID: <gif1>\r\n\r\nGIF89a"}),
         "Content-Type: message/rfc822\r\n\r\nSubject: Re: a/b?\r\n\r\ninner body",
         "Content-Type: message/rfc822\r\n\r\nSubject: ...\r\n\r\nx",
         "Content-Type: message/rfc822\r\n\r\nFrom: nobody@example.com\r\n\r\nno subject",
         "Content-Type: application/zip\r\n\r\nPK",
         "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename*=utf-8''r%C3%A9sum%C3%A9.pdf\r\n"
         "\r\n%PDF",
         "Content-Type: application/octet-stream; name=\"=?utf-8?q?n=C3=A4me.bin?=\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nAAEC!!!",
         "Content-Type: image/jpeg\r\nContent-Disposition: inline\r\nContent-ID: <photo>\r\n\r\nJFIF"});
    const auto r = read_eml_message(kHead + body, std::nullopt);
    ASSERT_TRUE(r.has_value());
    const auto& a = r->message.attachments;
    struct Want {
        std::string name;
        std::optional<std::string> type;
        std::optional<std::string> cid;
        bool is_inline;
        std::string data;
    };
    // The number in a generated name is the position among all attachments, not a count of
    // generated names: the zip is sixth, hence "attachment-6.bin". A Subject that filters down to
    // nothing gives "message.eml", whereas an absent one gives "message-5.eml". Types are
    // lower-cased and doubled angle brackets around a Content-ID are stripped. The PNG in the
    // related part is inline without saying so, but the GIF next to it is not, because its
    // disposition says attachment.
    const std::vector<Want> want = {
        {"attachment-1.png", "image/png", "img1", true, "\x89PNG"},
        {"shown.gif", "image/gif", "gif1", false, "GIF89a"},
        {"Re_ a_b_.eml", "message/rfc822", std::nullopt, false, "Subject: Re: a/b?\r\n\r\ninner body"},
        {"message.eml", "message/rfc822", std::nullopt, false, "Subject: ...\r\n\r\nx"},
        {"message-5.eml", "message/rfc822", std::nullopt, false, "From: nobody@example.com\r\n\r\nno subject"},
        {"attachment-6.bin", "application/zip", std::nullopt, false, "PK"},
        {"r\xC3\xA9sum\xC3\xA9.pdf", "application/pdf", std::nullopt, false, "%PDF"},
        {"n\xC3\xA4me.bin", "application/octet-stream", std::nullopt, false, "\x00\x01\x02"s},
        // An image in the body of a multipart/mixed: a body part by the
        // lists, kept as an attachment so that it is not lost.
        {"attachment-9.jpg", "image/jpeg", "photo", true, "JFIF"},
    };
    ASSERT_EQ(a.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(a[i].file_name, want[i].name) << i;
        EXPECT_EQ(a[i].mime_type, want[i].type) << i;
        EXPECT_EQ(a[i].content_id, want[i].cid) << i;
        EXPECT_EQ(a[i].is_inline, want[i].is_inline) << i;
        EXPECT_EQ(text_of(a[i].data), want[i].data) << i;
    }
    EXPECT_EQ(text_of(*r->message.html_body), "<img src=\"cid:img1\">");
    // The notes follow attachment order: the unnamed PNG, the three attached messages, the unnamed
    // zip, the base64 data with stray "!" characters, and the unnamed JPEG. The GIF and the PDF
    // carry usable names and add none. Broken base64 still yields the bytes decoded before the
    // damage.
    EXPECT_EQ(codes(r->notes), (std::vector<std::string>{"PST-W106", "PST-W103", "PST-W103", "PST-W103", "PST-W106",
                                                         "PST-W101", "PST-W106"}));
}

TEST(EmlReader, NameFilterForAttachedMessages) {
    // The filter replaces each forbidden or control character with one underscore, trims, and cuts
    // to 120 characters; an empty result becomes "message". Trimming is a single pass: "  . x .  "
    // loses its outer blanks, then its dots, and the blanks this uncovers stay. The literals with
    // hex escapes are split because a following letter such as "b" would otherwise be read as
    // another hex digit.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Re: a/b?", "Re_ a_b_"},
        {"...", "message"},
        {"", "message"},
        {"  . x .  ", " x "},  // white space first, then dots
        {"a\x01" "b\x7F" "c\xC2\x85" "d\"*<>|\\e", "a_b_c_d______e"},
        {std::string(130, 'x'), std::string(120, 'x')},
    };
    // The function returns the name without the ".eml" extension, which the attachment names in
    // the test above do carry.
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(name_attached_eml(cases[i].first), cases[i].second) << i;
    // 130 two-byte characters keep 120 characters, 240 bytes.
    std::string e_acute;
    // Two bytes for each character show that the limit counts characters; a cut at 120 bytes would
    // keep only 60 of them.
    for (int i = 0; i < 130; ++i) e_acute += "\xC3\xA9";
    EXPECT_EQ(name_attached_eml(e_acute).size(), 240u);
    // A byte that is not valid UTF-8 turns into U+FFFD and is not dropped.
    EXPECT_EQ(filter_import_name_chars("ok\xFF"), "ok\xEF\xBF\xBD");
}

// Hostile messages: each gives its notes, none crashes, limits hold.
TEST(EmlReader, HostileMessagesGiveTheirNotesAndNeverCrash) {
    // Wraps the leaf from the inside out, so the outermost boundary is n1 and the innermost
    // carries the full depth. Since "--n1" is also the start of "--n10", the nesting cases rely on
    // the parser telling such delimiters apart.
    auto nested = [](int depth, const std::string& leaf) {
        std::string inner = leaf;
        for (int d = depth; d > 0; --d) {
            const std::string b = "n" + std::to_string(d);
            inner = "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n" + inner + "\r\n--" + b +
                    "--\r\n";
        }
        return inner;
    };
    // 2500 leaves plus the multipart itself make 2501 parts. The text p0 to p2499 tells later
    // which leaf was the last one kept.
    std::string many_parts = "Content-Type: multipart/mixed; boundary=m\r\n\r\n";
    for (int i = 0; i < 2500; ++i) many_parts += "--m\r\nContent-Type: text/plain\r\n\r\np" + std::to_string(i) + "\r\n";
    many_parts += "--m--\r\n";
    std::string long_line(1 << 20, 'x');
    struct Case {
        std::string name;
        std::string message;
        std::vector<std::string> notes;
    };
    // The checks after the loop pick rows 11, 12 and 13 by index (encoded words, header block
    // without a body, NULs), so new rows must go after those or the indexes must be changed too.
    // Literals with embedded NULs need the s suffix, or they would end at the first NUL. In the
    // encoded-words row the Date is an encoded word as well; it is not decoded as a date, hence
    // PST-W102.
    const std::vector<Case> cases = {
        // 16 levels open; the 17th multipart is kept whole as an attachment.
        {"nesting 17", kHead + nested(17, "Content-Type: text/plain\r\n\r\ndeep"), {"PST-W106"}},
        {"nesting 16", kHead + nested(16, "Content-Type: text/plain\r\n\r\ndeep"), {}},
        {"nesting 300", kHead + nested(300, "\r\nx"), {"PST-W106"}},
        {"2500 parts", kHead + many_parts, {"PST-W112"}},
        {"broken base64 text", kHead + "Content-Transfer-Encoding: base64\r\n\r\naGVsbG8*\r\nA", {"PST-W101"}},
        {"broken base64 attachment",
         kHead + multipart("mixed", "b", {"Content-Type: application/pdf; name=a.pdf\r\n"
                                          "Content-Transfer-Encoding: base64\r\n\r\nJVBE=Rg=="}),
         {"PST-W101"}},
        {"broken quoted-printable", kHead + "Content-Transfer-Encoding: quoted-printable\r\n\r\nbad =ZZ and =4", {"PST-W101"}},
        {"unknown transfer encoding attachment",
         kHead + multipart("mixed", "b", {"Content-Type: application/pdf; name=a.pdf\r\n"
                                          "Content-Transfer-Encoding: x-gzip64\r\n\r\nxx"}),
         {"PST-W101"}},
        {"unknown charset", kHead + "Content-Type: text/plain; charset=klingon\r\n\r\nqapla'", {"PST-W101"}},
        {"charset the bytes break", kHead + "Content-Type: text/plain; charset=shift_jis\r\n\r\n\x81", {"PST-W101"}},
        {"replacement charset", kHead + "Content-Type: text/plain; charset=iso-2022-kr\r\n\r\nabc", {"PST-W101"}},
        {"encoded words everywhere",
         "From: =?utf-8?q?S=C3=B8ren?= <s@example.com>\r\nTo: =?iso-8859-1?q?Gr=FCppe?=: =?utf-8?b?w4Frb3M=?= "
         "<a@example.com>;\r\nSubject: =?utf-8?q?=E2=82=AC?= =?utf-8?q?_?= =?UTF-8?B?8J+Ygg==?=\r\n"
         "Date: =?utf-8?q?Mon=2C_5_Jan_2015_09=3A10=3A11_GMT?=\r\nMessage-ID: =?utf-8?q?x?=\r\n\r\nbody",
         {"PST-W102"}},
        {"header block without a body", kHead + "Subject: nothing follows", {}},
        {"NULs", kHead + "Subject: a\0b\r\n\r\nbody\0with\0nuls"s, {}},
        {"overlong lines", kHead + "Subject: " + long_line + "\r\n\r\n" + long_line, {}},
        {"raw 0xE9 in the header block", "From: a@b\r\nDate: 1 Jan 2015 00:00 GMT\r\nSubject: caf\xE9\r\n\r\nx",
         {"PST-W107"}},
        {"only an empty group as From", "From: undisclosed:;\r\nDate: 1 Jan 2015 00:00 GMT\r\n\r\nx", {"PST-W104"}},
        {"attached message", kHead + multipart("mixed", "b", {"\r\nbody", "Content-Type: message/rfc822\r\n\r\n"}),
         {"PST-W103"}},
        {"endless boundaries", kHead + "Content-Type: multipart/mixed; boundary=\"" + std::string(5000, '-') +
                                   "\"\r\n\r\n" + std::string(1 << 16, '-'),
         {"PST-W106"}},
    };
    for (const Case& c : cases) {
        const auto r = read_eml_message(c.message, std::nullopt);
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_EQ(codes(r->notes), c.notes) << c.name;
    }
    // What the limits leave of the hostile structures.
    const auto deep = mime::parse_mime_message(kHead + nested(17, "\r\ndeep"), kEmlMimeLimits);
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->parts.size(), 17u);  // 16 opened multiparts and the unopened 17th
    // The multipart that was not opened keeps its type but is of kind other, so its contents do
    // not appear as parts; the reader's PST-W106 for this message is for the unnamed attachment it
    // becomes.
    EXPECT_EQ(deep->parts.back().kind, mime::PartKind::other);
    EXPECT_EQ(deep->parts.back().type, "multipart");
    const auto wide = mime::parse_mime_message(kHead + many_parts, kEmlMimeLimits);
    ASSERT_TRUE(wide);
    // The root counts towards the limit, which leaves room for 1999 leaves, p0 to p1998.
    EXPECT_EQ(wide->parts.size(), 2000u);
    EXPECT_TRUE(wide->part_limit_reached);
    const auto wide_msg = read_eml_message(kHead + many_parts, std::nullopt);
    EXPECT_TRUE(wide_msg->message.text_body.ends_with("p1998"));
    const auto words = read_eml_message(cases[11].message, std::nullopt);
    // White space between neighbouring encoded words is dropped, so the one blank in the result
    // comes from the middle word, whose "_" stands for a space.
    EXPECT_EQ(words->message.subject, "\xE2\x82\xAC \xF0\x9F\x98\x82");
    EXPECT_EQ(words->message.sender_name, "S\xC3\xB8ren");
    ASSERT_EQ(words->message.recipients.size(), 1u);
    EXPECT_EQ(words->message.recipients[0].display_name, "\xC3\x81kos");
    const auto nuls = read_eml_message(cases[13].message, std::nullopt);
    EXPECT_EQ(nuls->message.subject, "a\0b"s);
    EXPECT_EQ(nuls->message.text_body, "body\0with\0nuls"s);
    const auto headers_only = read_eml_message(cases[12].message, std::nullopt);
    EXPECT_EQ(headers_only->message.subject, "nothing follows");
    EXPECT_EQ(headers_only->message.text_body, "");
}

// A message with more parts than the parser keeps says how many it left
// out: every part past the limit counts, also those nested in multiparts and
// in attached messages (encoded ones too), by the rules of the kept parts.
TEST(EmlReader, PartsPastTheLimitAreCountedInANote) {
    // Builds n delimited parts for a multipart with boundary m, without the closing delimiter, so
    // calls can be chained with other parts. The parts have no file name, so each one that is kept
    // becomes an attachment with exactly one PST-W106.
    const auto leaves = [](int n, const std::string& tag) {
        std::string out;
        for (int i = 0; i < n; ++i) out += "--m\r\nContent-Type: application/octet-stream\r\n\r\n" + tag + std::to_string(i) + "\r\n";
        return out;
    };
    // Counts as three parts: the multipart and its two bodies, which have no headers of their own.
    const std::string inner = "Content-Type: multipart/mixed; boundary=i\r\n\r\n--i\r\n\r\na\r\n--i\r\n\r\nb\r\n--i--\r\n";
    // The Subject line joins the header block of the multipart, so the attached message's root is
    // the multipart itself. As an attachment the whole counts 1 + 3: the message/rfc822 part, then
    // the three parts inside it.
    const std::string attached = "Subject: inside\r\n" + inner;
    // "Subject: inside" and the multipart above, base64-encoded.
    std::string encoded;
    {
        static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // Three bytes form a 24-bit value that is read out as four 6-bit indexes: "Sub" is 53 75
        // 62, giving 20, 55, 21, 34 and so "U3Vi". Bytes lacking in the last group count as zero
        // bits and their characters become "="; the 89 bytes here end in a group of two and get
        // one "=".
        for (size_t i = 0; i < attached.size(); i += 3) {
            // The cast through uint8_t keeps a char above 0x7F from being sign-extended into the
            // upper bits.
            uint32_t v = uint32_t(uint8_t(attached[i])) << 16;
            if (i + 1 < attached.size()) v |= uint32_t(uint8_t(attached[i + 1])) << 8;
            if (i + 2 < attached.size()) v |= uint8_t(attached[i + 2]);
            encoded += {k[(v >> 18) & 63], k[(v >> 12) & 63], i + 1 < attached.size() ? k[(v >> 6) & 63] : '=',
                        i + 2 < attached.size() ? k[v & 63] : '='};
        }
    }
    struct Case {
        std::string name;
        std::string parts;  // the parts of the outer multipart (root + these)
        uint64_t left_out;  // 0: the limit is not reached, no note
        size_t attachments;
    };
    // With the root counted, 1999 leaves fill the limit of 2000 exactly and nothing is reported.
    // 2500 leaves make 2501 parts and leave out 501. In the mixed row the three parts of the inner
    // multipart and the two leaves after it give five. The number of attachments stays at 1999
    // throughout, since whatever follows the full list is only counted.
    const std::vector<Case> cases = {
        {"1999 leaves: 2000 parts, all kept", leaves(1999, "x"), 0, 1999},
        {"2000 leaves: one left out", leaves(2000, "x"), 1, 1999},
        {"2500 leaves", leaves(2500, "x"), 501, 1999},
        {"a multipart past the limit counts with its parts",
         leaves(1999, "x") + "--m\r\n" + inner + "\r\n" + leaves(2, "y"), 3 + 2, 1999},
        {"an attached message past the limit counts with its parts",
         leaves(1999, "x") + "--m\r\nContent-Type: message/rfc822\r\n\r\n" + attached + "\r\n", 1 + 3, 1999},
        {"an encoded attached message past the limit too",
         leaves(1999, "x") + "--m\r\nContent-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
             encoded + "\r\n",
         1 + 3, 1999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = kHead + "Subject: many\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n" +
                                    c.parts + "--m--\r\n";
        // Parser and reader get the same message, so a wrong count can be told from a wrong note.
        const auto parsed = mime::parse_mime_message(message, kEmlMimeLimits);
        ASSERT_TRUE(parsed);
        // Reaching the limit exactly does not set the flag; at least one part must have been left
        // out.
        EXPECT_EQ(parsed->part_limit_reached, c.left_out > 0);
        EXPECT_EQ(parsed->parts_left_out, c.left_out);
        const auto r = read_eml_message(message, std::nullopt);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->message.attachments.size(), c.attachments);
        // One note for each kept attachment, then the PST-W112 at the very end. The full
        // comparison checks the texts as well as the codes.
        std::vector<ImportNote> want(c.attachments, ImportNote{"PST-W106", "attachment without a file name; a name was generated"});
        if (c.left_out > 0) want.push_back(ImportNote{"PST-W112", parts_left_out_text(c.left_out)});
        EXPECT_EQ(r->notes, want);
    }
    EXPECT_EQ(parts_left_out_text(501), "more than 2000 MIME parts; the 501 parts after the first 2000 were not imported");
    // Kept by the same rules without a limit: the counting scan agrees.
    const std::string nested = kHead + "Content-Type: multipart/mixed; boundary=m\r\n\r\n" + leaves(3, "x") + "--m\r\n" +
                               inner + "\r\n--m\r\nContent-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                               encoded + "\r\n--m--\r\n";
    const auto whole = mime::parse_mime_message(nested, kEmlMimeLimits);
    ASSERT_TRUE(whole);
    // Moves the cut through every position, including the middle of the inner multipart and of the
    // attached message, and one step past the end, where nothing is left out. Kept plus counted
    // parts must equal the total each time; a part counted twice or missed when its container is
    // only half kept would break the sum.
    for (uint32_t limit = 1; limit <= whole->parts.size() + 1; ++limit) {
        const auto cut = mime::parse_mime_message(nested, mime::MimeLimits{16, limit});
        ASSERT_TRUE(cut);
        EXPECT_EQ(cut->parts.size() + cut->parts_left_out, whole->parts.size()) << limit;
    }
}

// Four inputs go into the same lists and folder, and each must end up in exactly one place: an
// accepted one as a message in the folder plus an imported entry with its notes, a refused one as
// a skipped entry with its code and text.
TEST(EmlReader, ImportEmlBytesRecordsEntriesAndSkips) {
    ImportDetails lists;
    PlanFolder folder = new_plan_folder("Inbox");
    // The origin and the folder path are only carried into the entry, where the checks below
    // expect them unchanged.
    import_eml_bytes(lists, kHead + "Subject: hello\r\n\r\nx", std::nullopt, InputOrigin{"a.eml", std::nullopt}, folder,
                     "/Inbox");
    import_eml_bytes(lists, "  \r\n", std::nullopt, InputOrigin{"b.eml", std::nullopt}, folder, "/Inbox");
    import_eml_bytes(lists, "not a message", std::nullopt, InputOrigin{"c.mbox", 3}, folder, "/Inbox");
    // Enough to be accepted, but without Date and From, so it is imported with two notes and not
    // skipped.
    import_eml_bytes(lists, "Subject: s\r\n\r\n", std::nullopt, InputOrigin{"d.eml", std::nullopt}, folder, "/Inbox");
    ASSERT_EQ(folder.messages.size(), 2u);
    ASSERT_EQ(lists.imported.size(), 2u);
    // The empty braces at the end stand for no notes; the fourth field is the message's subject.
    EXPECT_EQ(lists.imported[0], (ImportedEntry{InputOrigin{"a.eml", std::nullopt}, "/Inbox", "hello", {}}));
    EXPECT_EQ(lists.imported[1].notes,
              (std::vector<ImportNote>{{"PST-W102", "missing or invalid Date header; times left unset"},
                                       {"PST-W104", "no From address"}}));
    ASSERT_EQ(lists.skipped.size(), 2u);
    EXPECT_EQ(lists.skipped[0], (SkippedEntry{InputOrigin{"b.eml", std::nullopt}, "PST-E002", "empty input"}));
    EXPECT_EQ(lists.skipped[1],
              (SkippedEntry{InputOrigin{"c.mbox", 3}, "PST-E003", "no header block: not an RFC 5322 message"}));
}

}  // namespace
}  // namespace kelvane
