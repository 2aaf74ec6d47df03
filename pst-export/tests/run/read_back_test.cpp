// The read-back comparison: records built from exported messages against the
// records the EML reader gives for the bytes the MIME writer made, field by
// field; the .msg model digest; the archive read-back's consumption of its
// expectations.
#include <gtest/gtest.h>

#include <functional>

#include "kelvane/pst-export/mime/mime_date.hpp"
#include "kelvane/pst-export/mbox/mbox_zip.hpp"
#include "kelvane/pst-export/mime/mime_writer.hpp"
#include "kelvane/pst-export/run/export_run.hpp"
#include "kelvane/pst-export/run/read_back.hpp"
#include "kelvane/pst-export/zip/zip_writer.hpp"
#include "kelvane/pst-reader/storage/output_storage.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

// Builds messages by hand, runs them through the export's writers, and checks that the read-back
// accepts what was written and names what differs. For a single message, read_back_diff sets the
// record built from the message against the one parsed from its MIME bytes. The archive tests
// write entries, then the central directory, then sync the output, and reopen the partial file
// before verifying it against a set of expectations. Tests start from base_message and edit their
// own copies, so no test depends on another.
std::vector<uint8_t> bytes(std::string_view t) { return {t.begin(), t.end()}; }

// A FILETIME counts 100-nanosecond ticks from 1601, and 11644473600 is the number of seconds from
// there to 1970. So -11644473600 gives 0, and an earlier second would wrap round to a huge
// unsigned value.
uint64_t filetime_of(int64_t unix_seconds) { return static_cast<uint64_t>(unix_seconds + 11644473600) * 10000000; }

// The fields are deliberately untidy: white space around the subject, a recipient without an
// address, blank lines ending the body and attachments out of name order. A plain message
// therefore already exercises the normalisation on both sides of the comparison.
ExportMessage base_message() {
    ExportMessage m;
    // The extra ticks are 0.1234567 s. Records hold whole seconds, so the date expected back is
    // exactly 1700000000.
    m.date = filetime_of(1700000000) + 1234567;  // a fraction of a second
    m.subject = "  Quarterly plan\t";
    m.sender = ExportAddress{"Ann", "ann@example.com"};
    m.to = {{"Bob", "bob@example.com"}, {"No address", std::nullopt}};
    m.cc = {{"Cy", "cy@example.com"}};
    m.body = "one\r\ntwo\r\n\r\n";
    m.message_id = "<id.1@example.com>";
    // b.txt stands before a.txt so that a record which merely kept the message's order would be
    // noticed; the expected record lists a.txt first.
    m.attachments = {{"b.txt", bytes("bee"), "text/plain", std::nullopt}, {"a.txt", bytes("ay"), std::nullopt, std::nullopt}};
    return m;
}

// Returns an empty string when the two records agree. A refusal by the reader gets its own prefix,
// so it cannot pass for an empty difference.
std::string read_back_diff(const ExportMessage& m) {
    // The expected side comes from the message itself, not from the MIME text, so a field the
    // writer loses or alters shows up as a difference.
    const ReadBackRecord expected = build_read_back_record(m);
    auto parsed = check_eml_read_back(export_mime::write_mime_message(m));
    if (!parsed) return "refused: " + parsed.error();
    return diff_read_back_fields(expected, *parsed);
}

// Messages the export writes must read back equal.
TEST(ReadBack, WrittenMessagesReadBackEqual) {
    const std::vector<std::pair<std::string, std::function<void(ExportMessage&)>>> cases = {
        {"plain", [](ExportMessage&) {}},
        {"html body", [](ExportMessage& m) { m.html = ExportHtmlBody{bytes("<p>caf\xE9</p>"), 1252}; }},
        // A text message with an attached HTML file: the file is no HTML body.
        {"attached html file",
         [](ExportMessage& m) {
             m.attachments.push_back({"page.html", bytes("<html>page</html>"), "text/html", std::nullopt});
         }},
        {"html body and an attached html file",
         [](ExportMessage& m) {
             // 65001 is the code page number of UTF-8, while the earlier HTML case uses 1252,
             // where the byte E9 is an accented e.
             m.html = ExportHtmlBody{bytes("<p>body</p>"), 65001};
             m.attachments.push_back({"page.html", bytes("<html>page</html>"), "text/html", std::nullopt});
         }},
        {"attachment names with white space around them",
         [](ExportMessage& m) { m.attachments.push_back({" spaced.txt\t", bytes("s"), std::nullopt, std::nullopt}); }},
        {"rtf only",
         [](ExportMessage& m) {
             // The base message has a text body, which must go before the RTF can be the only
             // body.
             m.body.reset();
             m.rtf = bytes("{\\rtf1 hi}");
         }},
        {"no date", [](ExportMessage& m) { m.date.reset(); }},
        {"message id with a byte outside printable ASCII", [](ExportMessage& m) { m.message_id = "<id\x01@x>"; }},
        {"two attachments of one name", [](ExportMessage& m) {
             // The base message already has an a.txt holding "ay", so the name alone cannot tell
             // the two attachments apart.
             m.attachments.push_back({"a.txt", bytes("other"), std::nullopt, std::nullopt});
         }},
    };
    for (const auto& [name, edit] : cases) {
        SCOPED_TRACE(name);
        // Each case edits a fresh message, so one case's changes do not carry over into the next.
        ExportMessage m = base_message();
        edit(m);
        EXPECT_EQ(read_back_diff(m), "");
    }
}

// The EML reader drops dates outside 1900 to 3000: such a date is expected
// back as no date (the export does not write it).
TEST(ReadBack, DatesOutsideTheReadersYearsAreNotExpected) {
    // The values lie on both sides of the range: FILETIME 0 in 1601, a date far past 3000, the
    // last second of 1899, and a moment in January 3001.
    for (const int64_t seconds : {int64_t{-11644473600}, int64_t{79547097600}, int64_t{-2208988801}, int64_t{32536850400}}) {
        SCOPED_TRACE(seconds);
        ExportMessage m = base_message();
        m.date = filetime_of(seconds);
        // The writer's test and the record must agree on which dates count. If they did not, a
        // date left out of the MIME text would still be expected back, and a sound message would
        // fail.
        EXPECT_FALSE(export_mime::mime_date_readable(*m.date));
        EXPECT_FALSE(build_read_back_record(m).date.has_value());
    }
    ExportMessage m = base_message();
    // The lower bound is inclusive: one second earlier is refused above, and this one survives the
    // whole round trip.
    m.date = filetime_of(-2208988800);  // 1900-01-01 00:00:00
    EXPECT_TRUE(export_mime::mime_date_readable(*m.date));
    EXPECT_EQ(build_read_back_record(m).date, std::optional<int64_t>(-2208988800));
    EXPECT_EQ(read_back_diff(m), "");
}

TEST(ReadBack, DifferencesAreNamedInRecordOrder) {
    const ReadBackRecord expected = build_read_back_record(base_message());
    // A recipient without an Internet address is written, and read back,
    // with the stand-in address.
    EXPECT_EQ(expected.recipients, (std::vector<std::pair<uint8_t, std::string>>{
                                        {1, "bob@example.com"}, {1, "no-address@invalid"}, {2, "cy@example.com"}}));
    EXPECT_EQ(expected.subject, "Quarterly plan");
    EXPECT_EQ(expected.date, std::optional<int64_t>(1700000000));
    // A fatal check, because the next line indexes the list.
    ASSERT_EQ(expected.attachments.size(), 2u);
    EXPECT_EQ(expected.attachments[0].first, "a.txt");

    // Each case pairs an edit of the parsed record with the exact text the comparison must then
    // give.
    const std::vector<std::pair<std::function<void(ReadBackRecord&)>, std::string>> cases = {
        {[](ReadBackRecord& r) { r.subject += "x"; }, "subject"},
        {[](ReadBackRecord& r) { r.sender.reset(); }, "sender"},
        {[](ReadBackRecord& r) { r.recipients[2].first = 1; }, "recipients"},
        {[](ReadBackRecord& r) { r.text_body = digest_normalized_body("one two"); }, "text body"},
        {[](ReadBackRecord& r) { r.html_body = ReadBackDigest{}; }, "HTML body"},
        {[](ReadBackRecord& r) { r.attachments.pop_back(); }, "attachments"},
        {[](ReadBackRecord& r) { r.message_id = "other"; }, "Message-ID"},
        {[](ReadBackRecord& r) { r.date = 1; }, "date"},
        {[](ReadBackRecord& r) {
             // With two fields changed, both names are given, joined by a comma in record order
             // rather than stopping at the first.
             r.text_body = ReadBackDigest{};
             r.attachments.clear();
         },
         "text body, attachments"},
    };
    for (const auto& [edit, want] : cases) {
        SCOPED_TRACE(want);
        ReadBackRecord parsed = expected;
        edit(parsed);
        // Equality and the field-by-field difference are both checked, so neither can overlook a
        // field that the other notices.
        EXPECT_FALSE(equal_read_back_records(expected, parsed));
        EXPECT_EQ(diff_read_back_fields(expected, parsed), want);
    }
    // CR LF, a lone CR and a lone LF each count as one line break, and line breaks at the end are
    // dropped. Runs of spaces inside a line still matter, as the next check shows.
    EXPECT_EQ(digest_normalized_body("a\r\nb\rc\n\n\n"), digest_normalized_body("a\nb\nc"));
    EXPECT_NE(digest_normalized_body("a b"), digest_normalized_body("a  b"));
}

TEST(ReadBack, BytesThatAreNoMessageAreRefused) {
    EXPECT_EQ(check_eml_read_back(""), std::unexpected(std::string("not readable back: empty input")));
    EXPECT_EQ(check_eml_read_back("just text\r\n"),
              std::unexpected(std::string("not readable back: no header block: not an RFC 5322 message")));
}

TEST(ReadBack, MsgDigestCoversEverythingButFlags) {
    MsgMessage m;
    m.properties = {MsgProperty::make(0x0037, 0x001F, bytes("s\0"), 6), MsgProperty::make(0x0E07, 0x0003, bytes("\1\0\0\0"), 6)};
    m.recipients.push_back(MsgRecipient{{MsgProperty::make(0x3001, 0x001F, bytes("n\0"), 6)}});
    MsgAttachment a;
    a.properties = {MsgProperty::make(0x3707, 0x001F, bytes("f\0"), 6)};
    a.embedded = std::make_unique<MsgMessage>();
    a.embedded->properties = {MsgProperty::make_multi(0x1000, 0x101F, {bytes("x\0"), bytes("y\0")}, 6)};
    m.attachments.push_back(std::move(a));
    // This property is identified by a number, 0x8205; one of the changes below puts a string in
    // its place, which must give another digest.
    m.named_properties[0x8000] = MsgNamedProperty{{1, 2, 3}, uint32_t{0x8205}};
    const ReadBackDigest d = digest_msg_model(m);

    MsgMessage flags = m;
    // The flags go from 6 to 2 and nothing else changes, so the digest must stay equal to d.
    flags.properties[0].flags = 2;
    EXPECT_EQ(digest_msg_model(flags), d);
    // Each change touches one thing the digest must cover: property order, recipients, an embedded
    // message, the number of values in a multi-value property, a property's name, and its type.
    const std::vector<std::function<void(MsgMessage&)>> changes = {
        [](MsgMessage& x) { std::swap(x.properties[0], x.properties[1]); },
        [](MsgMessage& x) { x.recipients.clear(); },
        [](MsgMessage& x) { x.attachments[0].embedded.reset(); },
        [](MsgMessage& x) { x.attachments[0].embedded->properties[0].multi(); x.attachments[0].embedded->properties[0] = MsgProperty::make_multi(0x1000, 0x101F, {bytes("x\0")}, 6); },
        [](MsgMessage& x) { x.named_properties[0x8000].name = std::string("name"); },
        [](MsgMessage& x) { x.properties[1].type = 0x0002; },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(i);
        MsgMessage changed = m;
        changes[i](changed);
        EXPECT_NE(digest_msg_model(changed), d);
    }
}

// An archive whose entry is repeated while another is missing: the second
// copy is unexpected (each expectation is met once).
TEST(ReadBack, ARepeatedEntryDoesNotStandInForAMissingOne) {
    // Declared before the archive, so the directory is removed only after the archive opened from
    // it has been destroyed.
    const testing::TempDir dir;
    const std::string d = dir.path().string();
    ExportMessage a = base_message();
    ExportMessage b = base_message();
    b.subject = "other";
    const std::string mime_a = export_mime::write_mime_message(a);
    {
        auto file = create_partial_file(d, "x.zip");
        ASSERT_TRUE(file);
        ZipWriter writer(std::move(*file));
        // The span only points into mime_a, which has to stay alive and unchanged until both
        // entries are added.
        const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(mime_a.data()), mime_a.size());
        ASSERT_TRUE(add_zip_entry(writer, "a.eml", data));
        ASSERT_TRUE(add_zip_entry(writer, "a.eml", data));
        // The writer is moved from here, so every entry must have been added before this call.
        auto end = write_zip_central_directory(std::move(writer));
        ASSERT_TRUE(end);
        ASSERT_TRUE(sync_output_file(std::move(end->output)));
    }
    // The file was never given its final name, so it is opened as a partial file under the same
    // directory and name.
    auto archive = open_partial_for_reading(d, "x.zip");
    ASSERT_TRUE(archive);
    const auto expect = [&] {
        ExportExpectations e;
        e.records["a.eml"].emplace_back(0x200024, build_read_back_record(a));
        e.records["b.eml"].emplace_back(0x200044, build_read_back_record(b));
        return e;
    };
    // Two entries against an exported count of 2 would satisfy a bare total. The failure comes
    // from the second a.eml, whose one expectation the first copy has already used up.
    auto result = verify_export_archive(*archive, ExportFormat::eml, expect(), 2);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "verification failed: unexpected entry a.eml");

    // One copy, one expectation too many: the count test.
    ExportExpectations one;
    // Both records are filed under one name, so the first a.eml entry is expected to hold two
    // messages but yields one.
    one.records["a.eml"].emplace_back(0x200024, build_read_back_record(a));
    one.records["a.eml"].emplace_back(0x200044, build_read_back_record(a));
    result = verify_export_archive(*archive, ExportFormat::eml, std::move(one), 2);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "verification failed: a.eml: 1 messages read back, 2 written");

    // A different subject names the entry, the position, the NID and the field.
    ExportExpectations other;
    // The archive holds message a while the record describes b, and they differ in subject alone.
    // Positions count from 1, hence "#1" in the text.
    other.records["a.eml"].emplace_back(0x200044, build_read_back_record(b));
    result = verify_export_archive(*archive, ExportFormat::eml, std::move(other), 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "verification failed: a.eml #1 (message 0x200044): subject differ from the PST");
}

// An ".mbox" entry is compared message by message as it is split: a count
// that differs is reported before a message that differs, whichever comes
// first in the entry; otherwise the first message that differs is named.
TEST(ReadBack, MboxEntryCountsBeforeItComparesAndNamesTheFirstDifference) {
    const testing::TempDir dir;
    const std::string d = dir.path().string();
    std::vector<ExportMessage> messages(3, base_message());
    // Subjects run from "message 1" to "message 3" and are the only difference, so comparing a
    // message with the wrong record would be noticed.
    for (size_t i = 0; i < messages.size(); ++i) messages[i].subject = "message " + std::to_string(i + 1);
    {
        auto file = create_partial_file(d, "m.zip");
        ASSERT_TRUE(file);
        ZipWriter writer(std::move(*file));
        // The order is fixed: begin the entry, write its messages, finish it, and only then write
        // the central directory.
        auto stream = begin_zip_stream_entry(writer, "Inbox.mbox");
        ASSERT_TRUE(stream);
        for (const ExportMessage& m : messages) {
            ASSERT_TRUE(write_mbox_zip_message(writer, *stream, m, export_mime::write_mime_message(m)));
        }
        ASSERT_TRUE(finish_zip_stream_entry(writer, std::move(*stream)));
        auto end = write_zip_central_directory(std::move(writer));
        ASSERT_TRUE(end);
        ASSERT_TRUE(sync_output_file(std::move(end->output)));
    }
    auto archive = open_partial_for_reading(d, "m.zip");
    ASSERT_TRUE(archive);
    ExportMessage other = base_message();
    other.subject = "other";
    struct Case {
        const char* name;
        // These point at messages and other, which must outlive the cases and keep their elements
        // in place.
        std::vector<const ExportMessage*> records;
        std::string error;  // empty: verified
    };
    const std::vector<Case> cases = {
        {"every message equal", {&messages[0], &messages[1], &messages[2]}, ""},
        {"the second differs", {&messages[0], &other, &messages[2]},
         "verification failed: Inbox.mbox #2 (message 0x200044): subject differ from the PST"},
        {"the first and the third differ", {&other, &messages[1], &other},
         "verification failed: Inbox.mbox #1 (message 0x200024): subject differ from the PST"},
        {"one record fewer, the first differing", {&other, &messages[1]},
         "verification failed: Inbox.mbox: 3 messages read back, 2 written"},
        {"one record more", {&messages[0], &messages[1], &messages[2], &messages[0]},
         "verification failed: Inbox.mbox: 3 messages read back, 4 written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExportExpectations e;
        for (size_t i = 0; i < c.records.size(); ++i) {
            // NIDs step by 0x20, which leaves the low five bits, the node type, the same. Record 0
            // gets 0x200024 and record 1 gets 0x200044, the number named for "#2".
            e.records["Inbox.mbox"].emplace_back(static_cast<NodeId>(0x200024 + 0x20 * i), build_read_back_record(*c.records[i]));
        }
        // The exported count follows the records rather than the three messages in the archive, so
        // a count failure is that of the entry: with two records, 3 read back and 2 written.
        const auto result = verify_export_archive(*archive, ExportFormat::mbox, std::move(e), c.records.size());
        if (c.error.empty()) {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a successful result.
            EXPECT_TRUE(result) << result.error().to_string();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().to_string(), c.error);
        }
    }
}

}  // namespace
}  // namespace kelvane
