// .msg files written from the model read by independent readers: python3-
// olefile (the compound file, its property streams and name map) and
// msgconvert (Debian's libemail-outlook-message-perl, .msg to .eml), against
// what was built, and for every message of the sample stores against what
// python3-pypff reads from the store.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "external_tools.hpp"
#include "kelvane/pst-export/msg/msg_model_builder.hpp"
#include "kelvane/pst-format/messaging/name_to_id_map_reader.hpp"
#include "kelvane/pst-msg/msg_reader.hpp"
#include "kelvane/pst-msg/msg_writer.hpp"
#include "kelvane/pst-split/mailbox_listing.hpp"
#include "msg_store_fixture.hpp"
#include "report_fixtures.hpp"
#include "samples.hpp"

namespace kelvane {
namespace {

using testing::AttachedRef;
using testing::AttachmentSpec;
using testing::Bytes;
using testing::long_property;
using testing::MessageSpec;
using testing::unicode_property;
using testing::utf16_bytes;

// The checks are joined with &&, so the first reader that is missing settles the answer and the
// later commands are not started. The tests reach this through KV_REQUIRE_MSG_READERS, which turns
// a false answer into a skip, or into a failure under CI.
bool have_msg_readers() {
    // A static local, so the shell commands run once per process and later calls reuse the answer.
    static const bool ok =
        std::system("/usr/bin/python3 -c 'import olefile, pypff' >/dev/null 2>&1") == 0 &&
        testing::have_command("msgconvert") &&
        // Debian's package does not pull in Email::Address, without which
        // msgconvert does not start.
        std::system("perl -MEmail::Outlook::Message -MEmail::Address -e 1 >/dev/null 2>&1") == 0;
    return ok;
}

// Skips without the readers, fails instead when CI is set.
#define KV_REQUIRE_MSG_READERS()                                                                              \
    do {                                                                                                      \
        if (!have_msg_readers()) {                                                                            \
            if (::kelvane::testing::in_ci()) FAIL() << "python3-olefile, python3-pypff or msgconvert missing"; \
            GTEST_SKIP() << "python3-olefile, python3-pypff or msgconvert missing";                           \
        }                                                                                                     \
    } while (0)

// The script's standard error is merged into the returned text, so a Python traceback shows up in
// the failed comparison instead of getting lost. The fixed UTF-8 encoding keeps names such as the
// one with \xC3\xBC independent of the locale. The arguments go to the shell as they are, so
// callers must quote paths themselves.
std::string run_check(const std::string& args) {
    // The script is looked up beside this source file, so the source tree must still be at its
    // build-time path when the test runs.
    const auto script = std::filesystem::path(__FILE__).parent_path() / "msg_model_check.py";
    return testing::command_output("PYTHONIOENCODING=utf-8 /usr/bin/python3 " + testing::shell_quoted(script) + " " +
                                   args + " 2>&1");
}

// Gives the size in decimal, a colon and the CRC-32 as eight lowercase hex digits; no bytes at all
// give "0:00000000". The expected text compares attachment data in this form, so it must stay the
// same as what the script prints.
std::string crc_of(const Bytes& data) {
    return fmt::format("{}:{:08x}", data.size(), ::crc32(0, data.data(), static_cast<uInt>(data.size())));
}

// Byte i is (i * 7 + 3) mod 256: 3, 10, 17 and so on, with i = 37 wrapping to 6. As 7 is odd, all
// 256 values occur before the sequence repeats, so data that is cut short or shifted by a few
// bytes gives another checksum.
Bytes pattern(std::size_t n) {
    Bytes v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 7 + 3) & 0xFF);
    return v;
}

// The cells must stand in the order of kRecipientColumns, since a row is matched to its columns by
// position alone. The two empty cells at the end belong to the row ID and row version columns.
std::vector<std::optional<Bytes>> recipient(uint32_t type, const std::string& name, const std::string& address) {
    return {u32_le_bytes(type), utf16_bytes(name), utf16_bytes("SMTP"), utf16_bytes(address), std::nullopt,
            std::nullopt};
}

// A tag holds the property ID in its high 16 bits and the type in its low 16 bits: 0x3001001F is
// property 0x3001 of type 0x001F, a Unicode string.
const std::vector<uint32_t> kRecipientColumns = {0x0C150003, 0x3001001F, 0x3002001F, 0x3003001F, kTagLtpRowId,
                                                  kTagLtpRowVer};

// A message with recipients of two types, a file, a multi-valued string
// named property and a numeric one, and an attached message with its own
// recipient, file and named property.
MessageSpec rich_message(const Bytes& report, const Bytes& inner_file) {
    // A multi-valued string starts with its count, then one offset per string, measured from the
    // start of the value. Two strings put the first at 4 + 2 * 4 = 12, and "red" takes 6 bytes in
    // UTF-16, so "green" starts at 18 and runs to the end. Other words need other offsets.
    Bytes keywords = u32_le_bytes(2);
    append_u32_le(keywords, 12);
    append_u32_le(keywords, 18);
    for (const char* k : {"red", "green"}) {
        const Bytes b = utf16_bytes(k);
        keywords.insert(keywords.end(), b.begin(), b.end());
    }
    auto inner = std::make_shared<MessageSpec>();
    // The subject literal is split after \x05 because the F of "FWD" is a hex digit and would
    // otherwise be read as part of the escape.
    inner->properties = {unicode_property(kPidTagMessageClass, "IPM.Note"),
                         unicode_property(kPidTagSubject, "\x01\x05" "FWD: Inner note"),
                         unicode_property(kPidTagSenderName, "Dave Inner"),
                         unicode_property(kPidTagSenderEmailAddress, "dave@example.com"),
                         unicode_property(kPidTagDisplayTo, "Erin Inner"),
                         unicode_property(kPidTagBody, "Inner body\r\n"),
                         testing::typed_property(0x8002, 0x101F, keywords)};
    inner->recipient_columns = kRecipientColumns;
    inner->recipient_rows = {recipient(1, "Erin Inner", "erin@example.com")};
    inner->attachments = {AttachmentSpec{{long_property(kPidTagAttachMethod, 1),
                                          unicode_property(kPidTagAttachFilename, "inner.txt"),
                                          unicode_property(kPidTagAttachLongFilename, "inner.txt"),
                                          testing::binary_property(kPidTagAttachDataBinary, inner_file)},
                                         nullptr,
                                         AttachedRef::None}};
    MessageSpec m;
    // 0x8002 comes before 0x8005 here, and new IDs are given in order of first use, so they become
    // 0x8000 and 0x8001 in the expected text. The inner message uses 0x8002 too and shares the ID
    // 0x8000.
    m.properties = {unicode_property(kPidTagMessageClass, "IPM.Note"),
                    unicode_property(kPidTagSubject, "\x01\x04RE: Quarterly report \xC3\xBC"),
                    unicode_property(kPidTagSenderName, "Ann Sender"),
                    unicode_property(kPidTagSenderEmailAddress, "ann@example.com"),
                    unicode_property(kPidTagDisplayCc, "Carol Copy"),
                    unicode_property(kPidTagDisplayTo, "Bob Example"),
                    unicode_property(kPidTagBody, "Line one\r\nLine two\r\n"),
                    testing::typed_property(0x8002, 0x101F, keywords),
                    long_property(0x8005, 7)};
    m.recipient_columns = kRecipientColumns;
    m.recipient_rows = {recipient(1, "Bob Example", "bob@example.com"), recipient(2, "Carol Copy", "carol@example.com")};
    // One attachment by value (method 1) and one attached message (method 5). The second has a
    // display name but no file name, and that is the name the expected text shows for it.
    m.attachments = {
        AttachmentSpec{{long_property(kPidTagAttachMethod, 1), unicode_property(kPidTagAttachFilename, "report.pdf"),
                        unicode_property(kPidTagAttachLongFilename, "report.pdf"),
                        testing::binary_property(kPidTagAttachDataBinary, report)},
                       nullptr,
                       AttachedRef::None},
        AttachmentSpec{{long_property(kPidTagAttachMethod, 5), unicode_property(kPidTagDisplayName, "Inner note")},
                       inner,
                       AttachedRef::HeapItem}};
    return m;
}

TEST(MsgModelReaders, BuiltMessageReadsBackInOlefileAndMsgconvert) {
    KV_REQUIRE_MSG_READERS();
    const Bytes report = pattern(3000), inner_file = pattern(10);
    testing::SpecStore store({rich_message(report, inner_file)});
    auto model = build_msg_model(*store.file, testing::test_name_map(), testing::spec_message_nid(0));
    ASSERT_TRUE(model.has_value()) << model.error().to_string();
    auto bytes = write_msg(model->message);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
    testing::ScratchDir dir;
    // The bytes are passed as a range, so zero bytes inside the compound file do not end the
    // string early.
    testing::put_text(dir / "rich.msg", std::string(bytes->begin(), bytes->end()));

    // Property sets appear as the hex digits of their stored bytes, where the first GUID field is
    // little-endian: PS_PUBLIC_STRINGS, 00020329-0000-0000-C000-000000000046, starts with
    // 29030200.
    const std::string set = "2020060000000000c000000000000046";
    const std::string public_strings = "2903020000000000c000000000000046";
    // The subjects were stored with the prefix marker, which a .msg does
    // not keep.
    const std::string expected = "subject RE: Quarterly report \xC3\xBC\n"
                                 "sender Ann Sender <ann@example.com>\n"
                                 "body 'Line one\\r\\nLine two\\r\\n'\n"
                                 "recipient 1 Bob Example <bob@example.com>\n"
                                 "recipient 2 Carol Copy <carol@example.com>\n"
                                 "attachment report.pdf " + crc_of(report) + "\n"
                                 "attachment Inner note -\n"
                                 "  subject FWD: Inner note\n"
                                 "  sender Dave Inner <dave@example.com>\n"
                                 "  body 'Inner body\\r\\n'\n"
                                 "  recipient 1 Erin Inner <erin@example.com>\n"
                                 "  attachment inner.txt " + crc_of(inner_file) + "\n"
                                 "  named 8000:101F " + public_strings + " string Keywords\n"
                                 "named 8000:101F " + public_strings + " string Keywords\n"
                                 "named 8001:0003 " + set + " id 00008233\n";
    // The whole output is compared, so an additional line, a changed order or an error message
    // fails the test as well.
    EXPECT_EQ(run_check("describe " + testing::shell_quoted(dir / "rich.msg")), expected);
}

// Every message of each sample store that opens, as .msg, against pypff's
// reading of the store; msgconvert reads each one too.
TEST(MsgModelReaders, SampleStoresAgreeWithPypffAndMsgconvert) {
    KV_REQUIRE_SAMPLES();
    KV_REQUIRE_MSG_READERS();
    uint64_t stores = 0;
    for (const std::string& name : testing::unicode_pst_samples()) {
        SCOPED_TRACE(name);
        const auto path = testing::sample_pst(name);
        auto file = open_pst(testing::read_whole_file(path), standard_reader_limits());
        // A store that does not open or load is passed over without a failure; the count of stores
        // at the end keeps this from hiding a sample that stopped opening.
        if (!file) continue;
        auto mailbox = load_mailbox(*file);
        if (!mailbox) continue;
        auto names = read_name_to_id_map_strict(*file);
        ASSERT_TRUE(names.has_value()) << names.error().to_string();
        // Built once per store and used for all of its messages.
        const NamedPropertyIndex index(*names);
        // A new directory for each store, because the script gets the directory as a whole and
        // must not find messages of the store before.
        testing::ScratchDir dir;
        uint64_t messages = 0;
        for (const ListedMessage& listed : list_mailbox_messages(*mailbox)) {
            const NodeId nid = listed.message->nid;
            auto model = build_msg_model(*file, *names, nid, &index);
            ASSERT_TRUE(model.has_value()) << nid << ": " << model.error().to_string();
            auto bytes = write_msg(model->message);
            ASSERT_TRUE(bytes.has_value()) << nid << ": " << bytes.error().to_string();
            // Our own reader must give back the same model first, so a fault in writing shows here
            // with its node ID before the outside readers run.
            auto back = read_msg(*bytes);
            ASSERT_TRUE(back.has_value()) << nid << ": " << back.error().to_string();
            EXPECT_EQ(*back, model->message) << nid;
            // The node ID in decimal is the file name, which keeps the messages of one store
            // apart.
            testing::put_text(dir / (std::to_string(nid) + ".msg"), std::string(bytes->begin(), bytes->end()));
            ++messages;
        }
        // The number of messages the script reports must equal the number written, so a file it
        // passed over is noticed.
        EXPECT_EQ(run_check("store " + testing::shell_quoted(path) + " " + testing::shell_quoted(dir.path())),
                  "checked " + std::to_string(messages) + " messages\n");
        ++stores;
    }
    // sample1, dist-list and attachAndInline open; the others are refused.
    EXPECT_EQ(stores, 3u);
}

}  // namespace
}  // namespace kelvane
