// .msg messages as import records: which property fills which field, how
// 8-bit strings are decoded, which recipients and attachments survive and
// how, and the notes on the way. Messages are built in code and, where the
// reading matters, written with the kit's .msg writer and read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import_fixtures.hpp"
#include "kelvane/pst-format/catalog/guids.hpp"
#include "kelvane/pst-import/msg_conversion.hpp"
#include "kelvane/pst-msg/msg_reader.hpp"

namespace kelvane {
namespace {

using namespace kelvane::testing;

// Stores the bytes as they are, without conversion or terminator. The view carries its length, so
// text with NUL bytes, such as a UTF-16 sample, arrives complete.
MsgProperty string8(uint16_t id, std::string_view bytes) {
    return MsgProperty::make(id, kPtString8, MsgBytes(bytes.begin(), bytes.end()));
}

// Keeps the order of the notes and any repeats, so comparing the result checks the sequence as
// well as which codes appear.
std::vector<std::string> note_codes(const MsgConversion& c) {
    std::vector<std::string> out;
    for (const ImportNote& n : c.notes) out.push_back(n.code);
    return out;
}

// The subject stands for the 8-bit strings of a message: the same bytes must change their meaning
// with the code page, and a byte order mark must override it.
TEST(MsgConversion, EightBitStringsFollowTheCodePageUnlessAByteOrderMarkSaysOtherwise) {
    struct Case {
        const char* what;
        // Empty means that the message gets no code page property at all, which is a different
        // case from a number without a table entry such as 1200. Both end in windows-1252.
        std::optional<uint32_t> codepage;
        std::string subject_bytes;
        std::string subject;
    };
    // In the UTF-8 mark row the literal is split in two because the letters of "caf" are hex
    // digits and would be read as part of the escape before them. The UTF-16 row gives its length
    // of 6, since the NUL bytes would otherwise cut it short. Neither mark remains in the decoded
    // subject.
    const std::vector<Case> cases = {
        {"no code page: windows-1252", std::nullopt, "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"1200 is not in the table: windows-1252", 1200, "caf\xE9", "caf\xC3\xA9"},
        {"1251", 1251, "\xCF\xF0\xE8", "\xD0\x9F\xD1\x80\xD0\xB8"},
        {"65001", 65001, "caf\xC3\xA9", "caf\xC3\xA9"},
        {"a UTF-8 mark wins over 1251", 1251, "\xEF\xBB\xBF" "caf\xC3\xA9", "caf\xC3\xA9"},
        {"a UTF-16LE mark", 1252, std::string("\xFF\xFEh\0i\0", 6), "hi"},
        {"malformed UTF-8 becomes U+FFFD", 65001, "a\xFFz", "a\xEF\xBF\xBDz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MsgMessage m;
        m.properties = {string8(kPidTagSubject, c.subject_bytes)};
        // The code page is added after the subject, so the conversion has to look it up in the
        // whole message before decoding and cannot rely on the order of the properties.
        if (c.codepage) m.properties.push_back(msg_long(kPidTagMessageCodepage, *c.codepage));
        EXPECT_EQ(convert_msg_message(m).message.subject, c.subject);
    }
    // PT_UNICODE: an odd last byte is ignored, an unpaired surrogate replaced.
    MsgMessage m;
    // The bytes pair up as 6F 00, 00 D8, 6B 00 and a single x. The second pair is D800, a high
    // surrogate without its partner, so it becomes U+FFFD and the k after it survives.
    m.properties = {MsgProperty::make(kPidTagSubject, kPtUnicode, {'o', 0, 0x00, 0xD8, 'k', 0, 'x'})};
    EXPECT_EQ(convert_msg_message(m).message.subject, "o\xEF\xBF\xBDk");
    EXPECT_EQ(encoding_for_codepage(std::nullopt), encoding_for_codepage(1252));
    EXPECT_EQ(encoding_for_codepage(932), encoding_for_codepage(std::optional<uint32_t>(932)));
    // Shows that 932 has an entry of its own. Without this check the comparison above would also
    // hold if both calls simply fell back to windows-1252.
    EXPECT_NE(encoding_for_codepage(932), encoding_for_codepage(1252));
}

// Each row fixes the class, the sender's name and address, and the full list of notes. A row with
// no codes therefore also proves that its input raises none.
TEST(MsgConversion, ClassesSendersAndBodiesWithTheirNotes) {
    struct Case {
        const char* what;
        std::vector<MsgProperty> properties;
        std::string message_class;
        std::string sender_name;
        std::string sender_address;
        std::vector<std::string> notes;
    };
    // The address type is written in lower case and the Exchange address contains an at sign. Only
    // a comparison of the type that ignores case can keep this address from passing as an internet
    // address.
    const auto ex_sender = [](bool named) {
        std::vector<MsgProperty> p = {msg_text(kPidTagSenderAddressType, "ex"),
                                      msg_text(kPidTagSenderEmailAddress, "/O=ORG/OU=SITE/CN=RECIPIENTS/CN=X@Y")};
        // The name decides whether a note appears: a sender with a name but no usable address
        // gives PST-W104, and one with neither gives none.
        if (named) p.push_back(msg_text(kPidTagSenderName, "Ex Sender"));
        p.push_back(msg_text(kPidTagBody, "b"));
        return p;
    };
    // PST-W108 goes to classes outside the note and post families, compared without regard to
    // case, so IPM.Note.SMIME and ipm.post stay quiet. PST-W109 appears when compressed RTF is the
    // only body; an HTML property prevents it even when empty, yet the RTF still counts in
    // PST-W114. When several apply, the order is class, sender, body and last the count.
    const std::vector<Case> cases = {
        {"no class: IPM.Note", {msg_text(kPidTagBody, "b")}, "IPM.Note", "", "", {}},
        {"IPM.Note.SMIME", {msg_text(kPidTagMessageClass, "IPM.Note.SMIME"), msg_text(kPidTagBody, "b")},
         "IPM.Note.SMIME", "", "", {}},
        {"ipm.post", {msg_text(kPidTagMessageClass, "ipm.post"), msg_text(kPidTagBody, "b")}, "ipm.post", "", "", {}},
        {"IPM.Appointment", {msg_text(kPidTagMessageClass, "IPM.Appointment"), msg_text(kPidTagBody, "b")},
         "IPM.Appointment", "", "", {"PST-W108"}},
        {"Exchange sender with a name", ex_sender(true), "IPM.Note", "Ex Sender", "", {"PST-W104"}},
        {"Exchange sender without a name", ex_sender(false), "IPM.Note", "", "", {}},
        {"SMTP address wins",
         {msg_text(kPidTagSenderName, "S"), msg_text(kPidTagSenderAddressType, "EX"),
          msg_text(kPidTagSenderEmailAddress, "/O=X"), msg_text(kPidTagSenderSmtpAddress, "s@example.com"),
          msg_text(kPidTagBody, "b")},
         "IPM.Note", "S", "s@example.com", {}},
        {"sent-representing fallback",
         {msg_text(kPidTagSentRepresentingName, "Rep"), msg_text(kPidTagSentRepresentingSmtpAddress, "rep@example.com"),
          msg_text(kPidTagBody, "b")},
         "IPM.Note", "Rep", "rep@example.com", {}},
        {"stored address without an at sign",
         {msg_text(kPidTagSenderName, "N"), msg_text(kPidTagSenderAddressType, "SMTP"),
          msg_text(kPidTagSenderEmailAddress, "nobody"), msg_text(kPidTagBody, "b")},
         "IPM.Note", "N", "", {"PST-W104"}},
        // The compressed RTF is not carried: counted in the last note.
        {"only RTF", {msg_binary(kPidTagRtfCompressed, "rtf")}, "IPM.Note", "", "", {"PST-W109", "PST-W114"}},
        {"RTF beside an empty HTML body", {msg_binary(kPidTagRtfCompressed, "rtf"), msg_binary(kPidTagHtml, "")},
         "IPM.Note", "", "", {"PST-W114"}},
        {"HTML body with bytes its code page cannot decode",
         {msg_binary(kPidTagHtml, "<p>\xFF</p>"), msg_long(kPidTagInternetCodepage, 65001)}, "IPM.Note", "", "",
         {"PST-W101"}},
        {"notes in their order",
         {msg_text(kPidTagMessageClass, "IPM.Contact"), msg_text(kPidTagSenderName, "C"),
          msg_binary(kPidTagRtfCompressed, "rtf")},
         "IPM.Contact", "C", "", {"PST-W108", "PST-W104", "PST-W109", "PST-W114"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MsgMessage m;
        m.properties = c.properties;
        // The notes and the record come from one conversion, so a note here describes exactly the
        // fields checked beside it.
        const MsgConversion got = convert_msg_message(m);
        EXPECT_EQ(got.message.message_class, c.message_class);
        EXPECT_EQ(got.message.sender_name, c.sender_name);
        EXPECT_EQ(got.message.sender_address, c.sender_address);
        EXPECT_EQ(note_codes(got), c.notes);
    }
    MsgMessage appointment;
    appointment.properties = {msg_text(kPidTagMessageClass, "IPM.Appointment")};
    // The class note names the class as stored and comes first. Reading it with at makes an empty
    // list throw instead of giving undefined behaviour.
    EXPECT_EQ(convert_msg_message(appointment).notes.at(0).message,
              "IPM.Appointment item imported as a message: its specific fields (dates, places, phone numbers\xE2\x80\xA6)"
              " are not converted");
}

// Every property of the message that reaches no field of the store is
// counted in one last note, named properties among them: for properties
// built in code and for a .msg file with a named-property map written and
// read back.
TEST(MsgConversion, PropertiesNotCarriedAreCountedInTheLastNote) {
    // Importance is an ordinary property that the store has no field for. The two below have ids
    // from 0x8000 up, the range of named properties, so they count in the total and again in the
    // named share.
    const MsgProperty importance = msg_long(kPidTagImportance, 2);
    const MsgProperty named_a = msg_text(0x8000, "custom");
    const MsgProperty named_b = msg_long(0x8001, 7);
    struct Case {
        const char* what;
        std::vector<MsgProperty> properties;
        // Code and message are joined by a blank, so a row checks the numbers and the wording
        // together.
        std::vector<std::string> notes;  // "code message"
    };
    // In the second row only the body of four properties is carried, leaving 3, of which 2 are
    // named. The part in brackets is left out when no named property is among them, as in the last
    // row. Properties such as the size or the display list do not count as lost, since the store
    // works them out itself, and with nothing lost there is no note.
    const std::vector<Case> cases = {
        {"only carried fields and what the store derives",
         {msg_text(kPidTagMessageClass, "IPM.Note"), msg_text(kPidTagSubject, "s"), msg_text(kPidTagBody, "b"),
          msg_long(kPidTagMessageCodepage, 1252), msg_text(kPidTagDisplayTo, "T"), msg_long(kPidTagMessageSize, 9),
          msg_long(kPidTagMessageFlags, 1)},
         {}},
        {"named properties and another",
         {msg_text(kPidTagBody, "b"), named_a, importance, named_b},
         {"PST-W114 IPM.Note message: 3 of its 4 properties are not carried into the store (2 of them named "
          "properties)"}},
        {"one other property, after the class note",
         {msg_text(kPidTagMessageClass, "IPM.Contact"), importance},
         {"PST-W108 IPM.Contact item imported as a message: its specific fields (dates, places, phone "
          "numbers\xE2\x80\xA6) are not converted",
          "PST-W114 IPM.Contact message: 1 of its 2 properties are not carried into the store"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MsgMessage m;
        m.properties = c.properties;
        std::vector<std::string> notes;
        for (const ImportNote& n : convert_msg_message(m).notes) notes.push_back(n.code + " " + n.message);
        EXPECT_EQ(notes, c.notes);
    }

    // The second half sends the same properties through a real file, since the ids of named
    // properties depend there on a map that has to be written and read back.
    MsgMessage m;
    m.properties = {msg_text(kPidTagSubject, "Custom"), msg_text(kPidTagBody, "b"), named_a, named_b};
    // One name is a string and the next a number, so both kinds of entry in the map take part in
    // the round trip.
    m.named_properties[0x8000] = MsgNamedProperty{kPsPublicStrings, std::string("Custom A")};
    m.named_properties[0x8001] = MsgNamedProperty{kPsMapi, uint32_t{0x8233}};
    m.recipients = {msg_recipient("To One", "one@example.com", 1)};  // a recipient's own properties do not count
    // Writes the message to .msg bytes and opens these like a file from outside, which runs the
    // reader as well as the conversion.
    auto got = open_msg_input(msg_file_bytes(m));
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->notes.size(), 1u);
    // Subject and body are carried, so 2 of the 4 properties are left over and both are named.
    EXPECT_EQ(got->notes[0].code, "PST-W114");
    EXPECT_EQ(got->notes[0].message,
              "IPM.Note message: 2 of its 4 properties are not carried into the store (2 of them named properties)");
}

// All the recipients are converted in one call and compared by position, so the test also depends
// on their order being kept.
TEST(MsgConversion, RecipientTypesIgnoreTheirFlagBits) {
    // The type's own value is its low four bits; flag bits above them must
    // not make a Cc or Bcc recipient a To recipient (that would show hidden
    // recipients to everyone).
    struct Case {
        // An empty value leaves the type property out altogether, which is read as a To recipient.
        std::optional<uint32_t> stored;
        uint8_t type;
    };
    // 0x10000002 and 0x12 both have 2 in their low four bits and so stay Cc, whatever is set
    // above. A low value outside 1 to 3, here 0 or 4, becomes 1.
    const std::vector<Case> cases = {{std::nullopt, 1}, {1, 1},          {2, 2},          {3, 3},
                                     {0x10000002, 2},   {0x10000003, 3}, {0x10000001, 1}, {0x80000003, 3},
                                     {0, 1},            {4, 1},          {0x12, 2}};
    std::vector<MsgRecipient> recipients;
    for (const Case& c : cases) {
        MsgRecipient r{{msg_text(kPidTagDisplayName, "R"), msg_text(kPidTagSmtpAddress, "r@example.com")}};
        // The property is added only when the row has a value, so that the first row tests a
        // missing type and not a type of zero.
        if (c.stored) r.properties.push_back(msg_long(kPidTagRecipientType, *c.stored));
        recipients.push_back(std::move(r));
    }
    // The second argument is the encoding for 8-bit strings. A recipient has no code page of its
    // own here, so the caller passes the one chosen for the message.
    const auto got = convert_msg_recipients(recipients, encoding_for_codepage(std::nullopt));
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].recipient_type, cases[i].type);
        EXPECT_EQ(got[i].address, "r@example.com");
    }
    // None is dropped: one without any address or name stays, empty.
    const auto bare = convert_msg_recipients(std::vector<MsgRecipient>{MsgRecipient{}}, "windows-1252");
    // An empty recipient still takes its place in the list, with empty strings for name and
    // address.
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0].display_name, "");
    EXPECT_EQ(bare[0].address, "");
}

// The rule is tested on its own here; the sender rows further up show its effect on whole
// messages.
TEST(MsgConversion, InternetAddressRule) {
    using O = std::optional<std::string>;
    struct Case {
        O type, address, smtp, chosen;
    };
    const std::vector<Case> cases = {
        {"EX", "/O=X", "a@b.c", "a@b.c"},       {"EX", "x@y.z", std::nullopt, std::nullopt},
        {"eX", "x@y.z", std::nullopt, std::nullopt}, {"SMTP", "x@y.z", std::nullopt, "x@y.z"},
        {std::nullopt, "x@y.z", std::nullopt, "x@y.z"}, {"SMTP", "nobody", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(choose_internet_address(c.type, c.address, c.smtp), c.chosen);
}

// One message carries eight attachments that differ in method, naming and inline marks. They are
// converted together because generated names and notes depend on an attachment's position.
TEST(MsgConversion, AttachmentsByMethodWithGeneratedNames) {
    MsgMessage inner;
    inner.properties = {msg_text(kPidTagSubject, "Inner message"), msg_text(kPidTagBody, "inside")};
    MsgMessage m;
    m.properties = {msg_text(kPidTagSubject, "Outer"), msg_text(kPidTagBody, "b")};
    // Method 6 cannot be imported, so this one is dropped with a note. It stands first so that the
    // numbers after it show whether dropped attachments are counted.
    MsgAttachment ole;
    ole.properties = {msg_long(kPidTagAttachMethod, 6), msg_text(kPidTagAttachLongFilename, "object.bin")};
    MsgAttachment embedded;
    // Has no file name, so one is generated from its place in the source list: it is second, hence
    // "message-2.msg", although the one before it was dropped.
    embedded.properties = {msg_long(kPidTagAttachMethod, 5)};
    embedded.embedded = std::make_unique<MsgMessage>(inner);
    MsgAttachment unnamed;
    // The length of 3 is given because the data begins with a NUL, at which a plain literal would
    // end.
    unnamed.properties = {msg_binary(kPidTagAttachDataBinary, std::string("\0\1\2", 3))};  // no method: by value
    MsgAttachment image;
    // The short file name is used because there is no long one, and the content id loses its angle
    // brackets. Being hidden while having a content id makes the image inline.
    image.properties = {msg_long(kPidTagAttachMethod, 1), msg_text(kPidTagAttachFilename, "img.png"),
                        msg_text(kPidTagAttachContentId, "<img1>"), MsgProperty::make(kPidTagAttachmentHidden, kPtBoolean, {1}),
                        msg_text(kPidTagAttachMimeTag, "image/png"), msg_binary(kPidTagAttachDataBinary, "PNG")};
    MsgAttachment flagged;
    // With no file name property the display name takes its place. Here the attach flags make the
    // attachment inline, without the hidden property.
    flagged.properties = {msg_long(kPidTagAttachMethod, 1), msg_text(kPidTagDisplayName, "shown.gif"),
                          msg_text(kPidTagAttachContentId, "c2"), msg_long(kPidTagAttachFlags, 4)};
    MsgAttachment cid_only;
    // A content id alone is not enough: nothing hides or flags this attachment, so it keeps the id
    // but is not inline.
    cid_only.properties = {msg_long(kPidTagAttachMethod, 1), msg_text(kPidTagAttachLongFilename, "plain.txt"),
                           msg_text(kPidTagAttachContentId, "c3")};
    MsgAttachment named_embedded;
    // An attached message gets ".msg" appended to its own name even when the name already ends
    // that way, which gives "fwd.msg.msg".
    named_embedded.properties = {msg_long(kPidTagAttachMethod, 5), msg_text(kPidTagAttachLongFilename, "fwd.msg")};
    named_embedded.embedded = std::make_unique<MsgMessage>(inner);
    MsgAttachment embedded_missing;
    // Method 5 promises a message, but none is set. There is nothing to write as a .msg file, so
    // it is dropped with the same note as the object of method 6.
    embedded_missing.properties = {msg_long(kPidTagAttachMethod, 5)};
    // The braces copy each attachment, so MsgAttachment has to stay copyable even though it can
    // hold a whole embedded message.
    m.attachments = {ole, embedded, unnamed, image, flagged, cid_only, named_embedded, embedded_missing};

    const MsgConversion got = convert_msg_message(m);
    struct Expected {
        std::string name;
        std::optional<std::string> content_id;
        bool is_inline;
        std::optional<std::string> mime_type;
    };
    const std::vector<Expected> expected = {
        {"message-2.msg", std::nullopt, false, "application/vnd.ms-outlook"},
        {"attachment-3", std::nullopt, false, std::nullopt},
        {"img.png", "img1", true, "image/png"},
        {"shown.gif", "c2", true, std::nullopt},
        {"plain.txt", "c3", false, std::nullopt},
        {"fwd.msg.msg", std::nullopt, false, "application/vnd.ms-outlook"},
    };
    // Eight go in and two are dropped, which leaves six. The check comes before the loop because
    // both lists are read with the same index.
    ASSERT_EQ(got.message.attachments.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const PlanAttachment& a = got.message.attachments[i];
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(a.file_name, expected[i].name);
        EXPECT_EQ(a.content_id, expected[i].content_id);
        EXPECT_EQ(a.is_inline, expected[i].is_inline);
        EXPECT_EQ(a.mime_type, expected[i].mime_type);
    }
    // Index 1 is the unnamed attachment, third in the source, since the dropped object no longer
    // takes a place in the result.
    EXPECT_EQ(got.message.attachments[1].data, (std::vector<uint8_t>{0, 1, 2}));
    // The attached message is a .msg file that reads back as itself.
    auto reread = read_msg(got.message.attachments[0].data);
    ASSERT_TRUE(reread.has_value());
    // Converting the reread message shows that the stored bytes hold the inner message itself,
    // with its subject and body, and not only a placeholder.
    EXPECT_EQ(convert_msg_message(*reread).message.subject, "Inner message");
    EXPECT_EQ(convert_msg_message(*reread).message.text_body, "inside");

    std::vector<std::pair<std::string, std::string>> notes;
    for (const ImportNote& n : got.notes) notes.emplace_back(n.code, n.message);
    // The notes follow the order of the attachments, and the numbers in them count from 1 in the
    // source list, so the last one says 8. An attached message without a name gives only PST-W103;
    // PST-W106 is raised for the unnamed data attachment.
    const std::vector<std::pair<std::string, std::string>> expected_notes = {
        {"PST-W110", "attachment 1 not imported: attach method 6 (a link or an OLE object)"},
        {"PST-W103", "attached message stored as a .msg file attachment, not as an embedded message"},
        {"PST-W106", "attachment without a file name; a name was generated"},
        {"PST-W103", "attached message stored as a .msg file attachment, not as an embedded message"},
        {"PST-W110", "attachment 8 not imported: attach method 5 (a link or an OLE object)"},
    };
    EXPECT_EQ(notes, expected_notes);
}

// Times pass through as plain numbers without conversion, which is why small values such as 5 and
// 7 are enough here.
TEST(MsgConversion, TimesReadFlagAndInternetHeaders) {
    struct Case {
        const char* what;
        std::vector<MsgProperty> properties;
        std::optional<uint64_t> sent, delivered;
        bool read;
    };
    // A stored time of 0 means no time, so it is not used as a fallback for delivery either. A
    // time property stored as a 4-byte number has the wrong type and is ignored. The read flag is
    // the lowest bit: 0x11 has it and 0x10 does not, whatever the other bits say.
    const std::vector<Case> cases = {
        {"submit time 0 and no delivery time", {msg_time(kPidTagClientSubmitTime, 0)}, std::nullopt, std::nullopt, false},
        {"delivery falls back to the sent time", {msg_time(kPidTagClientSubmitTime, 5)}, 5, 5, false},
        {"both", {msg_time(kPidTagClientSubmitTime, 5), msg_time(kPidTagMessageDeliveryTime, 7)}, 5, 7, false},
        {"a time of 4 bytes is none", {msg_long(kPidTagClientSubmitTime, 5)}, std::nullopt, std::nullopt, false},
        {"read flag", {msg_long(kPidTagMessageFlags, 0x11)}, std::nullopt, std::nullopt, true},
        {"unread", {msg_long(kPidTagMessageFlags, 0x10)}, std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MsgMessage m;
        m.properties = c.properties;
        const PlanMessage got = convert_msg_message(m).message;
        EXPECT_EQ(got.sent_time, c.sent);
        EXPECT_EQ(got.delivery_time, c.delivered);
        EXPECT_EQ(got.read, c.read);
        // The conversion leaves the import time unset, even when the message has a sent or
        // delivery time.
        EXPECT_FALSE(got.import_time.has_value());
    }
    MsgMessage m;
    m.properties = {msg_text(kPidTagTransportMessageHeaders, "X-A: 1\r\n"), msg_text(kPidTagInternetMessageId, "<id@x>"),
                    msg_text(kPidTagInReplyToId, "<p@x>"), msg_text(kPidTagInternetReferences, "<r@x> <p@x>")};
    const PlanMessage got = convert_msg_message(m).message;
    EXPECT_EQ(got.transport_headers, "X-A: 1\r\n");
    // Message ids keep their angle brackets here, unlike the content ids of attachments, and a
    // list of references stays one string.
    EXPECT_EQ(got.internet_message_id, "<id@x>");
    EXPECT_EQ(got.in_reply_to, "<p@x>");
    EXPECT_EQ(got.references, "<r@x> <p@x>");
}

// A failure to read must reach the caller with the reader's own code, so that a damaged file can
// be told from a conversion problem.
TEST(MsgConversion, ReadingFailuresAreTheReadersOwnErrors) {
    // The inputs are empty, shorter than a compound file header, and exactly one header of 512
    // bytes long but without the signature, so size alone cannot let the last one through.
    for (const std::string& bytes : std::vector<std::string>{std::string(), std::string("not a compound file at all, but long enough? no"),
                                    std::string(512, '\xFF')}) {
        // The span only points into the string, which the loop keeps alive during the call.
        auto got = open_msg_input(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        // Stops the test if the bytes were accepted, because the error is read right after and
        // exists only on failure.
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(std::string(got.error().code()).starts_with("PST-Q00")) << got.error().to_string();
        // The printed form starts with the code, a colon and a blank, so a log line can be matched
        // by its code.
        EXPECT_TRUE(got.error().to_string().starts_with(std::string(got.error().code()) + ": "));
    }
    MsgMessage m;
    m.properties = {msg_text(kPidTagSubject, "Round trip")};
    // The type has a flag bit above the value 3, so this also checks that a Bcc recipient is still
    // one after being written to a file and read back.
    m.recipients = {msg_recipient("To One", "one@example.com", 0x10000003)};
    auto got = open_msg_input(msg_file_bytes(m));
    // The counterpart to the failures above: the same entry point accepts a well-formed file,
    // which rules out that it refuses everything.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->message.subject, "Round trip");
    ASSERT_EQ(got->message.recipients.size(), 1u);
    EXPECT_EQ(got->message.recipients[0].recipient_type, 3);
}

}  // namespace
}  // namespace kelvane
