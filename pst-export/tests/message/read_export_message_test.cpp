// The export conversion of built messages: one row per rule of the reader
// (dates, class, subject, sender, recipients, bodies, attachments) with the
// exact record and notes it must give, and the failures of messages that
// cannot be read.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "built_messages.hpp"
#include "kelvane/pst-export/message/export_address.hpp"
#include "kelvane/pst-export/message/read_export_message.hpp"
#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"

namespace kelvane {
namespace {

using namespace testing;

// In a column tag the upper 16 bits are the property ID and the lower 16 the type: 0x0C150003 is
// property 0x0C15 as a 32-bit integer, and the tags ending in 001F hold UTF-16 text. The cells of
// a row must follow the order in which a case lists its tags.
constexpr uint32_t kTagType = 0x0C150003;
constexpr uint32_t kTagName = 0x3001001F;
constexpr uint32_t kTagAddrType = 0x3002001F;
constexpr uint32_t kTagAddr = 0x3003001F;
constexpr uint32_t kTagSmtp = 0x39FE001F;

// A present cell with text; a missing cell is written as std::nullopt in the rows.
Cell text_cell(std::string_view s) { return utf16(s); }

// Sorts by property ID, so the cases can list properties in whatever order reads best.
std::vector<LogicalProperty> props(std::initializer_list<LogicalProperty> list) {
    std::vector<LogicalProperty> v(list);
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.prop_id < b.prop_id; });
    return v;
}

ExportNote note(const char* code, std::string text) { return ExportNote{code, std::move(text)}; }

// One rule of the reader. The expected record starts from the defaults, so a field the case does
// not mention must come out at its default; a reader that fills in something extra fails the case.
struct Case {
    const char* what;
    BuiltMessage message;
    std::function<void(ExportMessage&)> expect;  // fills in what differs from the default record
};

// Runs a built message through the whole path: a store with one message is written, that message
// is replaced, the image is opened and the message read. Errors are thrown, because a function
// that returns a value cannot use the ASSERT macros; the caller turns them into a failure.
ExportMessage convert(const BuiltMessage& built) {
    const BuiltStore store = build_message_store(
        1, [&](std::vector<OutputNode>& nodes, const std::vector<NodeId>& nids) { replace_with_built(nodes, nids[0], built); });
    auto pst = open_pst(PstSource(store.image), standard_reader_limits());
    if (!pst) throw std::runtime_error(pst.error().to_string());
    auto message = read_export_message(*pst, store.messages[0]);
    if (!message) throw std::runtime_error(message.error().to_string());
    return std::move(*message);
}

std::vector<LogicalProperty> attachment(std::initializer_list<LogicalProperty> list) { return props(list); }

TEST(ReadExportMessage, TableOfBuiltMessages) {
    // The byte 0xE9 followed by '<' is no valid UTF-8. The cases expect it back unchanged, so HTML
    // has to be carried as raw bytes with its code page and not decoded.
    const std::vector<uint8_t> html = {'<', 'p', '>', 0xE9, '<', '/', 'p', '>'};
    // The message of each case is filled by position: properties, recipient columns, recipient
    // rows, attachments. Empty braces stand for a part that is left out.
    const std::vector<Case> cases = {
        {"no properties at all: the defaults, no notes", {}, [](ExportMessage&) {}},
        {"submit time 0 and a delivery time: the delivery time",
         {props({systime_property(kPidTagClientSubmitTime, 0), systime_property(kPidTagMessageDeliveryTime, 77),
                 systime_property(kPidTagCreationTime, 99)})},
         [](ExportMessage& m) { m.date = 77, m.delivery_time = 77; }},
        {"only a creation time", {props({systime_property(kPidTagCreationTime, 99)})},
         [](ExportMessage& m) { m.date = 99; }},
        {"lower-case S/MIME class: no note", {props({string8_property(kPidTagMessageClass, "ipm.note.smime")})},
         [](ExportMessage& m) { m.message_class = "ipm.note.smime"; }},
        {"IPM.Post passes", {props({unicode_property(kPidTagMessageClass, "IPM.Post")})},
         [](ExportMessage& m) { m.message_class = "IPM.Post"; }},
        {"W501: a meeting request",
         {props({unicode_property(kPidTagMessageClass, "IPM.Schedule.Meeting.Request")})},
         [](ExportMessage& m) {
             // The class is kept as stored even when it earns a note. The cases above show which
             // ones pass without: IPM.Post, and the S/MIME class also in lower case.
             m.message_class = "IPM.Schedule.Meeting.Request";
             m.notes = {note("PST-W501", "IPM.Schedule.Meeting.Request item exported as a plain message (its specific "
                                         "fields are not converted)")};
         }},
        {"W501: a class shorter than 8 bytes", {props({unicode_property(kPidTagMessageClass, "IPM")})},
         [](ExportMessage& m) {
             // This class is shorter than "IPM.Note", so a comparison with that prefix has to look
             // at the length first.
             m.message_class = "IPM";
             m.notes = {note("PST-W501", "IPM item exported as a plain message (its specific fields are not converted)")};
         }},
        {"subject marker and its prefix-length character removed",
         {props({unicode_property(kPidTagSubject, "\x01\x05RE: hello")})},
         [](ExportMessage& m) { m.subject = "RE: hello"; }},
        {"a subject of only the marker", {props({unicode_property(kPidTagSubject, "\x01")})}, [](ExportMessage&) {}},
        {"threading identifiers, importance and body as stored; trailing NULs dropped",
         {props({unicode_property(kPidTagInternetMessageId, "<a@b>"), string8_property(kPidTagInReplyToId, "<c@d>"),
                 unicode_property(kPidTagInternetReferences, "<e@f>"), long_property(kPidTagImportance, 7),
                 raw_unicode_property(kPidTagBody, {'h', 0, 'i', 0, 0, 0, 0})})},
         [](ExportMessage& m) {
             // The stored body is two letters, one NUL unit and an odd zero byte, and only "hi"
             // remains. Importance 7 lies outside the usual 0 to 2 and is passed on without being
             // clamped.
             m.message_id = "<a@b>", m.in_reply_to = "<c@d>", m.references = "<e@f>", m.importance = 7, m.body = "hi";
         }},
        {"W503: sender EX without SMTP and no representing address",
         {props({unicode_property(kPidTagSenderName, "Exchange Person"), unicode_property(kPidTagSenderAddressType, "EX"),
                 unicode_property(kPidTagSenderEmailAddress, "/o=Org/cn=person")})},
         [](ExportMessage& m) {
             // An address of type EX is a directory path and no Internet address, so only the name
             // is exported. In the case after this one a representing SMTP address exists: it is
             // taken, with the spaces around it trimmed, and no note is given.
             m.sender = ExportAddress{"Exchange Person", std::nullopt};
             m.notes = {note("PST-W503", "sender has no Internet address (Exchange only); exported with the name only")};
         }},
        {"sender name from the representing name, address from the representing SMTP address",
         {props({unicode_property(kPidTagSentRepresentingName, "Rep"), unicode_property(kPidTagSenderAddressType, "EX"),
                 unicode_property(kPidTagSentRepresentingSmtpAddress, " rep@example.com ")})},
         [](ExportMessage& m) { m.sender = ExportAddress{"Rep", "rep@example.com"}; }},
        {"W506: a display form with a bracketed address",
         {props({unicode_property(kPidTagSenderName, "Ann"),
                 unicode_property(kPidTagSenderEmailAddress, "Ann Smith <ann@example.com>")})},
         [](ExportMessage& m) {
             // The name comes from the sender name property, not from the "Ann Smith" in front of
             // the brackets.
             m.sender = ExportAddress{"Ann", "ann@example.com"};
             m.notes = {note("PST-W506", "sender: stored address is not a plain address; exported as <ann@example.com>")};
         }},
        {"W506 then W503: two '@' with a name",
         {props({unicode_property(kPidTagSenderName, "Bob"), unicode_property(kPidTagSenderEmailAddress, "b@b@example.com")})},
         [](ExportMessage& m) {
             m.sender = ExportAddress{"Bob", std::nullopt};
             // The order counts, since the notes are compared as a list: the address is rejected
             // first, and only then is the sender found to have none.
             m.notes = {note("PST-W506", "sender: stored address is not an address; exported with the name only"),
                        note("PST-W503", "sender has no Internet address (Exchange only); exported with the name only")};
         }},
        {"a dropped address without a name: no sender, only W506",
         {props({unicode_property(kPidTagSenderEmailAddress, "x@y@z")})},
         [](ExportMessage& m) {
             // With neither name nor address left the sender stays unset, so there is nothing for
             // W503 to report.
             m.notes = {note("PST-W506", "sender: stored address is not an address; exported with the name only")};
         }},
        {"recipients by type: 0, 1, 2, 3, 5 and no type cell",
         {{}, {kTagType, kTagName, kTagSmtp},
          {{le32(0), text_cell("r0"), text_cell("r0@x.org")}, {le32(1), text_cell("r1"), text_cell("r1@x.org")},
           {le32(2), text_cell("r2"), text_cell("r2@x.org")}, {le32(3), text_cell("r3"), text_cell("r3@x.org")},
           {le32(5), text_cell("r5"), text_cell("r5@x.org")}, {std::nullopt, text_cell("rn"), text_cell("rn@x.org")}}},
         [](ExportMessage& m) {
             // Only type 2 goes to Cc and type 3 to Bcc. Types 0 and 5 and a missing type cell all
             // count as To, and within a list the order of the rows is kept.
             m.to = {{"r0", "r0@x.org"}, {"r1", "r1@x.org"}, {"r5", "r5@x.org"}, {"rn", "rn@x.org"}};
             m.cc = {{"r2", "r2@x.org"}};
             m.bcc = {{"r3", "r3@x.org"}};
         }},
        {"a recipient table without a type column: every row To; EX without SMTP is W503",
         {{}, {kTagName, kTagAddrType, kTagAddr},
          {{text_cell("Ex"), text_cell("EX"), text_cell("/o=x")}, {text_cell("Plain"), text_cell("SMTP"), text_cell("p@x.org")}}},
         [](ExportMessage& m) {
             // No type column means the same as an empty type cell. The second row has no SMTP
             // column to draw on and gets its address from the general address column, because its
             // type is SMTP.
             m.to = {{"Ex", std::nullopt}, {"Plain", "p@x.org"}};
             m.notes = {note("PST-W503", "recipient Ex has no Internet address (Exchange only); exported with the name only")};
         }},
        {"W503: a recipient with neither name nor address is kept",
         {{}, {kTagType, kTagName}, {{le32(2), std::nullopt}}},
         [](ExportMessage& m) {
             // A row without name and address is still a recipient, so the list does not shrink
             // unnoticed; type 2 puts it in Cc.
             m.cc = {{"", std::nullopt}};
             // The two spaces after "recipient" enclose the empty name.
             m.notes = {note("PST-W503", "recipient  has no Internet address (Exchange only); exported with the name only")};
         }},
        {"W506 for a recipient, labelled with its name",
         {{}, {kTagName, kTagSmtp}, {{text_cell("Cy"), text_cell("Cy <cy@x.org>")}}},
         [](ExportMessage& m) {
             // The value of the SMTP column goes through the same address check as the others, and
             // the label tells which recipient the note is about.
             m.to = {{"Cy", "cy@x.org"}};
             m.notes = {note("PST-W506", "recipient Cy: stored address is not a plain address; exported as <cy@x.org>")};
         }},
        {"HTML with code page 1252",
         {props({binary_property(kPidTagHtml, html), long_property(kPidTagInternetCodepage, 1252)})},
         [&](ExportMessage& m) { m.html = ExportHtmlBody{html, 1252}; }},
        {"HTML without a code page is UTF-8", {props({binary_property(kPidTagHtml, html)})},
         [&](ExportMessage& m) { m.html = ExportHtmlBody{html, 65001}; }},
        {"W504: HTML as PT_UNICODE is not seen, the RTF body is taken",
         {props({unicode_property(kPidTagHtml, "<p>x</p>"), binary_property(kPidTagRtfCompressed, mela_stream("{\\rtf1 x}"))})},
         [](ExportMessage& m) {
             // The HTML property counts only when it is stored as binary. The expected bytes are
             // the RTF text alone, without the 16-byte header that mela_stream puts in front.
             const std::string rtf = "{\\rtf1 x}";
             m.rtf = std::vector<uint8_t>(rtf.begin(), rtf.end());
             m.notes = {note("PST-W504", "the message has only an RTF body; exported as the attachment message.rtf")};
         }},
        {"W504: beside a plain body of only white space the RTF body travels",
         {props({unicode_property(kPidTagBody, " \r\n\t\r\n "), binary_property(kPidTagRtfCompressed, mela_stream("{\\rtf1 x}"))})},
         [](ExportMessage& m) {
             // The blank body is exported as stored, yet it does not count as a body when the
             // reader decides whether the RTF is needed.
             m.body = " \r\n\t\r\n ";
             const std::string rtf = "{\\rtf1 x}";
             m.rtf = std::vector<uint8_t>(rtf.begin(), rtf.end());
             m.notes = {note("PST-W504", "the message has only an RTF body; exported as the attachment message.rtf")};
         }},
        {"a plain body of only white space beside an HTML body: no RTF body",
         {props({unicode_property(kPidTagBody, "\r\n"), binary_property(kPidTagHtml, html),
                 binary_property(kPidTagRtfCompressed, mela_stream("{\\rtf1 x}"))})},
         [&](ExportMessage& m) {
             // Here the HTML body is enough, so the RTF stays unset and no W504 is given although
             // the plain text is blank.
             m.body = "\r\n";
             m.html = ExportHtmlBody{html, 65001};
         }},
        {"an RTF body beside a text body is not read",
         {props({unicode_property(kPidTagBody, "text"), binary_property(kPidTagRtfCompressed, mela_stream("{\\rtf1 x}"))})},
         [](ExportMessage& m) { m.body = "text"; }},
        {"an RTF body with a wrong magic: no body, no note",
         {props({binary_property(kPidTagRtfCompressed, {0x10, 0, 0, 0, 4, 0, 0, 0, 'X', 'X', 'X', 'X', 0, 0, 0, 0, 'a', 'b', 'c', 'd'})})},
         [](ExportMessage&) {}},
        {"W502: attachment methods 1, 5, 6, 2, 0 and none",
         {{}, {}, {},
          {attachment({unicode_property(kPidTagAttachLongFilename, "one.txt"), long_property(kPidTagAttachMethod, 1),
                       binary_property(kPidTagAttachDataBinary, {1, 2, 3}), unicode_property(kPidTagAttachMimeTag, "text/plain"),
                       unicode_property(kPidTagAttachContentId, "cid1")}),
           attachment({unicode_property(kPidTagAttachFilename, "mail.msg"), long_property(kPidTagAttachMethod, 5)}),
           attachment({unicode_property(kPidTagDisplayName, "ole.bin"), long_property(kPidTagAttachMethod, 6)}),
           attachment({unicode_property(kPidTagAttachLongFilename, "link.lnk"), long_property(kPidTagAttachMethod, 2)}),
           attachment({unicode_property(kPidTagAttachLongFilename, "zero"), long_property(kPidTagAttachMethod, 0)}),
           attachment({unicode_property(kPidTagAttachFilename, "last.dat")})}},
         [](ExportMessage& m) {
             // Only method 1 and a missing method are exported; an explicit 0 is not the same as a
             // missing one. The last attachment has no data property and is kept with empty
             // content.
             m.attachments = {{"one.txt", {1, 2, 3}, "text/plain", "cid1"}, {"last.dat", {}, std::nullopt, std::nullopt}};
             // Each skipped attachment gets its own note, in the order of the attachments. The
             // name in it is taken from the long file name, the short one or the display name,
             // whichever the attachment has.
             m.notes = {note("PST-W502", "attachment mail.msg not exported: an attached message (the EML and MBOX formats "
                                         "do not carry attached messages; the .msg format does)"),
                        note("PST-W502", "attachment ole.bin not exported: an OLE object"),
                        note("PST-W502", "attachment link.lnk not exported: stored by reference (a link to a file elsewhere)"),
                        note("PST-W502", "attachment zero not exported: unknown attachment method")};
         }},
        {"two unnamed attachments, the first an OLE object: both are attachment-1",
         {{}, {}, {},
          {attachment({long_property(kPidTagAttachMethod, 6)}),
           attachment({binary_property(kPidTagAttachDataBinary, std::vector<uint8_t>(20000, 0x5A))})}},
         [](ExportMessage& m) {
             // The OLE object is not exported and does not use up a number, so the second
             // attachment is named attachment-1 as well. Its 20000 bytes are too many for a heap
             // item, so the data is read from a subnode.
             m.attachments = {{"attachment-1", std::vector<uint8_t>(20000, 0x5A), std::nullopt, std::nullopt}};
             m.notes = {note("PST-W502", "attachment attachment-1 not exported: an OLE object")};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExportMessage expected;
        c.expect(expected);
        ExportMessage got;
        // A throw ends the whole table here, since there would be no record to compare; the trace
        // above names the case.
        ASSERT_NO_THROW(got = convert(c.message));
        EXPECT_EQ(got, expected);
        // Compared on their own as well, so a wrong note is reported as such.
        EXPECT_EQ(got.notes, expected.notes);
    }
}

TEST(ReadExportMessage, FailuresOfMessagesThatCannotBeRead) {
    // An attachment object whose data is no heap.
    BuiltMessage broken;
    // Takes the place of the first attachment object: (0x401 << 5) | 5 is 0x8025.
    broken.raw_subnodes.push_back(SubnodeSpec(0x8025, DataChunks{std::vector<uint8_t>(64, 0xEE)}));
    const BuiltStore store = build_message_store(3, [&](std::vector<OutputNode>& nodes, const std::vector<NodeId>& nids) {
        replace_with_built(nodes, nids[0], broken);
        // This node can be read, but it is a table where a message needs a property list. The
        // third message is left as the store builder wrote it.
        replace_with_table(nodes, nids[1], {0x3001001F});
    });
    auto pst = open_pst(PstSource(store.image), standard_reader_limits());
    ASSERT_TRUE(pst.has_value());

    // One unreadable attachment fails the whole message; it is not dropped with a note.
    auto attachment = read_export_message(*pst, store.messages[0]);
    ASSERT_FALSE(attachment.has_value());
    EXPECT_STREQ(attachment.error().code(), "PST-L001") << attachment.error().to_string();

    auto table = read_export_message(*pst, store.messages[1]);
    ASSERT_FALSE(table.has_value());
    EXPECT_STREQ(table.error().code(), "PST-X008");
    // This text has no code in front of it, unlike the one for a missing node below.
    EXPECT_EQ(table.error().to_string(), fmt::format("cannot copy: message 0x{:X} is not a property context", store.messages[1]));

    // The low five bits of this ID are 4, the type of a normal message, so the read fails because
    // the node is absent and not because of its type.
    auto missing = read_export_message(*pst, 0x7FFFE4);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), "PST-M001: message node 0x7FFFE4 not found");

    // The plain message next to them reads.
    auto plain = read_export_message(*pst, store.messages[2]);
    ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
    // Damage in the two other messages stays within them; the subject shows that the right node
    // was read.
    EXPECT_EQ(plain->subject, "message 2");
    EXPECT_EQ(plain->sender, (ExportAddress{"Sender", "sender@example.com"}));
}

// Checks the address rules directly, with "x" as the label that sender or recipient has in the
// notes.
TEST(ExportAddress, PlainAddressesAndTheirRewrites) {
    struct Row {
        std::optional<std::string> stored;
        std::optional<std::string> exported;
        std::vector<std::string> notes;
    };
    // Outer white space is trimmed without a note, and letters outside ASCII are allowed. An empty
    // side of the '@', inner white space, a control character or a quote rejects the address. Of
    // several bracketed parts only the first is tried: "N <  a@b  > <c@d>" gives a@b, while "<bad>
    // <c@d>" gives nothing although the second part would pass.
    const std::vector<Row> rows = {
        {std::nullopt, std::nullopt, {}},
        {"a@b", "a@b", {}},
        {"\xE2\x80\x83 a@b.c\t", "a@b.c", {}},  // EM SPACE and a tab trimmed
        {"\xC3\xA9t\xC3\xA9@\xC3\xA9t\xC3\xA9.fr", "\xC3\xA9t\xC3\xA9@\xC3\xA9t\xC3\xA9.fr", {}},
        {"@b", std::nullopt, {"x: stored address is not an address; exported with the name only"}},
        {"a@", std::nullopt, {"x: stored address is not an address; exported with the name only"}},
        {"a b@c", std::nullopt, {"x: stored address is not an address; exported with the name only"}},
        {"a\xC2\xA0" "b@c", std::nullopt, {"x: stored address is not an address; exported with the name only"}},
        {"a\x7F" "b@c", std::nullopt, {"x: stored address is not an address; exported with the name only"}},
        {"\"a\"@c", std::nullopt, {"x: stored address is not an address; exported with the name only"}},
        {"N <  a@b  > <c@d>", "a@b", {"x: stored address is not a plain address; exported as <a@b>"}},
        {"<bad> <c@d>", std::nullopt, {"x: stored address is not an address; exported with the name only"}},
        {"<a@b", std::nullopt, {"x: stored address is not an address; exported with the name only"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.stored.value_or("(none)"));
        // A fresh list for each row, so its notes are those of one call.
        std::vector<ExportNote> notes;
        EXPECT_EQ(validate_export_address(r.stored, "x", notes), r.exported);
        std::vector<std::string> texts;
        for (const ExportNote& n : notes) {
            // The check itself reports only W506; W503 is left to the code that knows whether a
            // name remains.
            EXPECT_EQ(n.code, "PST-W506");
            texts.push_back(n.message);
        }
        // Also fails on a note too many, such as one for an address that was merely trimmed.
        EXPECT_EQ(texts, r.notes);
    }
}

}  // namespace
}  // namespace kelvane
