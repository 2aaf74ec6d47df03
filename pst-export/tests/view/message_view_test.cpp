// The op "message" and the attachment bytes over a store with built
// messages: the exact JSON of a whole message, the "message.rtf" entry of an
// RTF-only body, the charset of an HTML body, and the viewer's errors.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "../message/built_messages.hpp"
#include "kelvane/pst-export/view/message_view.hpp"
#include "kelvane/pst-export/view/open_file.hpp"
#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/ndb/pst_source.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"

namespace kelvane {
namespace {

using namespace testing;

// Takes the list by value, so a fixture can write its properties in reading order in a braced list
// and get them back in ascending `prop_id` order. For example, the importance (0x0017), listed
// fourth in the first message below, comes out ahead of the subject (0x0037). Equal ids would come
// out in no fixed order, as `std::sort` is not stable.
std::vector<LogicalProperty> sorted(std::vector<LogicalProperty> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.prop_id < b.prop_id; });
    return v;
}

// The low five bits of a node id give its type: 0x7FFE4 & 0x1F is 4, a normal message. Another
// type here would make the lookup of this node test something else.
constexpr NodeId kUnlisted = 0x7FFE4;

// Members are destroyed in reverse order, so `open` goes before `file`. Keep that order: the open
// store reads from the temporary file.
struct ViewFixture {
    std::unique_ptr<TempFile> file;
    std::unique_ptr<OpenFile> open;
    std::vector<NodeId> messages;  // rtf-only, html, plain, table node
};

// Builds a store of four messages, replaces three of them, adds one that is in no folder, then
// writes the image to disk and opens it. Failures throw, because the ASSERT macros need a function
// that returns void.
ViewFixture make_fixture() {
    BuiltMessage rtf_only;
    // The subject holds a quote, a backslash, a two-byte UTF-8 letter and a newline, to exercise
    // the JSON escaping. The submit time is one 100 ns tick short of 1700000001, so the expected
    // date 1700000000 holds only if the fraction is cut off, not rounded. There is no text or HTML
    // body, which is what makes the message RTF-only.
    rtf_only.properties = sorted({unicode_property(kPidTagSubject, "S \"q\" \\ \xC3\xA9\n"),
                                  unicode_property(kPidTagSenderName, "Ann"),
                                  unicode_property(kPidTagSenderSmtpAddress, "ann@x.org"),
                                  long_property(kPidTagImportance, 2),
                                  systime_property(kPidTagClientSubmitTime, filetime_of_unix(1'700'000'000) + 9'999'999),
                                  binary_property(kPidTagRtfCompressed, mela_stream("{\\rtf1 hi}"))});
    // The low half of each tag is the value type (0003 a 32-bit integer, 001F Unicode text), and
    // the cells of a row follow the column order. Type 1 is a To recipient. Its address type EX
    // has no Internet address, hence the null email and the PST-W503 note.
    rtf_only.recipient_columns = {0x0C150003, 0x3001001F, 0x3002001F, 0x3003001F};
    rtf_only.recipient_rows = {{le32(1), utf16("Bo"), utf16("EX"), utf16("/o=x/cn=bo")}};
    // The second attachment has neither a name nor data: it must still be listed, under the
    // made-up name "attachment-2" and with size 0.
    rtf_only.attachments = {sorted({unicode_property(kPidTagAttachLongFilename, "a.txt"),
                                    unicode_property(kPidTagAttachMimeTag, "text/plain"),
                                    binary_property(kPidTagAttachDataBinary, {'a', 'b', 'c'})}),
                            sorted({unicode_property(kPidTagAttachContentId, "c2")})};

    // 0xFF can never occur in UTF-8, so the body survives only if its bytes are passed on
    // untouched.
    BuiltMessage html;
    html.properties = sorted({binary_property(kPidTagHtml, {'<', 'b', '>', 0xFF}),
                              long_property(kPidTagInternetCodepage, 50000)});

    ViewFixture f;
    // The callback changes the nodes before the image is made. `nids[2]` is left alone and serves
    // as the plain message.
    const BuiltStore store = build_message_store(4, [&](std::vector<OutputNode>& nodes, const std::vector<NodeId>& nids) {
        replace_with_built(nodes, nids[0], rtf_only);
        replace_with_built(nodes, nids[1], html);
        // A table in place of the property context: the node is found as a message but cannot be
        // read as one, which gives PST-V005.
        replace_with_table(nodes, nids[3], {0x3001001F});
        // A message in the node map that no folder lists.
        auto unlisted = encode_property_node(kUnlisted, 0x8022, std::vector<LogicalProperty>{unicode_property(kPidTagSubject, "alone")}, {});
        nodes.push_back(std::move(*unlisted));
    });
    f.messages = store.messages;
    f.file = std::make_unique<TempFile>(store.image);
    auto input = open_input_file(f.file->str());
    if (!input) throw std::runtime_error("cannot open the test store");
    auto opened = open_viewer(std::move(*input), standard_reader_limits());
    if (!opened) throw std::runtime_error(opened.error().to_string());
    f.open = std::move(*opened);
    return f;
}

// Folds success and failure into one string, so a test can compare either with a single EXPECT_EQ.
// An error reads "error", the code, then the text.
std::string json_of(OpenFile& file, NodeId nid) {
    auto view = view_message(file, nid);
    if (!view) return "error " + std::string(view.error().code()) + " " + view.error().to_string();
    return message_json(*view);
}

TEST(MessageView, WholeMessageAsJson) {
    const ViewFixture f = make_fixture();
    const NodeId nid = f.messages[0];
    // Compared as text, not parsed, so the order of the keys, the explicit nulls and the order of
    // the notes are pinned too. The size 10 of message.rtf is the length of the decoded `{\rtf1
    // hi}`. Doubled braces are fmt's escape for single ones.
    EXPECT_EQ(json_of(*f.open, nid),
              fmt::format(
                  "{{\"nid\":{},\"class\":\"IPM.Note\",\"subject\":\"S \\\"q\\\" \\\\ \xC3\xA9\\n\","
                  "\"from\":{{\"name\":\"Ann\",\"email\":\"ann@x.org\"}},\"to\":[{{\"name\":\"Bo\",\"email\":null}}],"
                  "\"cc\":[],\"bcc\":[],\"date\":1700000000,\"importance\":2,\"body\":null,\"html_base64\":null,"
                  "\"html_charset\":null,\"rtf_only\":true,\"attachments\":["
                  "{{\"index\":0,\"filename\":\"a.txt\",\"mime\":\"text/plain\",\"content_id\":null,\"size\":3}},"
                  "{{\"index\":1,\"filename\":\"attachment-2\",\"mime\":null,\"content_id\":\"c2\",\"size\":0}},"
                  "{{\"index\":2,\"filename\":\"message.rtf\",\"mime\":\"application/rtf\",\"content_id\":null,"
                  "\"size\":10}}],\"notes\":["
                  "{{\"code\":\"PST-W504\",\"message\":\"the message has only an RTF body; exported as the attachment "
                  "message.rtf\"}},"
                  "{{\"code\":\"PST-W503\",\"message\":\"recipient Bo has no Internet address (Exchange only); "
                  "exported with the name only\"}}]}}",
                  nid));
}

TEST(MessageView, HtmlBodiesAndPlainMessages) {
    const ViewFixture f = make_fixture();
    auto html = view_message(*f.open, f.messages[1]);
    ASSERT_TRUE(html.has_value());
    // The bytes 3C 62 3E give "PGI+", and the lone FF gives "/w==".
    EXPECT_EQ(html->html_base64, "PGI+/w==");
    EXPECT_EQ(html->html_charset, "utf-8");  // code page 50000 has no charset name
    EXPECT_FALSE(html->from.has_value());
    EXPECT_FALSE(html->importance.has_value());
    EXPECT_FALSE(html->rtf_only);

    auto plain = view_message(*f.open, f.messages[2]);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->subject, "message 2");
    EXPECT_EQ(plain->from, (ViewAddress{"Sender", "sender@example.com"}));
    EXPECT_TRUE(plain->attachments.empty());
    EXPECT_FALSE(plain->html_base64.has_value());
    EXPECT_FALSE(plain->html_charset.has_value());

    // Found through the node map alone; being listed in a folder is not required.
    auto unlisted = view_message(*f.open, kUnlisted);
    ASSERT_TRUE(unlisted.has_value()) << unlisted.error().to_string();
    EXPECT_EQ(unlisted->subject, "alone");
}

TEST(MessageView, AttachmentBytesAndErrors) {
    const ViewFixture f = make_fixture();
    const NodeId rtf = f.messages[0];
    struct Row {
        NodeId nid;
        uint64_t index;
        std::string name;  // empty: an error
        std::string bytes_or_error;
    };
    const NodeId table = f.messages[3];
    // Index 3 is one past the end, since message.rtf takes index 2 after the two stored
    // attachments. 0x7FFFE4 has the type of a message but no node, while 0x8062 has type 2, a
    // folder.
    const std::vector<Row> rows = {
        {rtf, 0, "a.txt", "abc"},
        {rtf, 1, "attachment-2", ""},
        {rtf, 2, "message.rtf", "{\\rtf1 hi}"},
        {rtf, 3, "", fmt::format("PST-V004 message 0x{:X} has no attachment 3", rtf)},
        {f.messages[2], 0, "", fmt::format("PST-V004 message 0x{:X} has no attachment 0", f.messages[2])},
        {0x8062, 0, "", "PST-V003 no message 0x8062 in this file"},  // a folder
        {rtf + 1, 0, "", fmt::format("PST-V003 no message 0x{:X} in this file", rtf + 1)},  // type 5
        {0x7FFFE4, 0, "", "PST-V003 no message 0x7FFFE4 in this file"},
        {table, 0, "",
         fmt::format("PST-V005 message 0x{0:X} cannot be read: cannot copy: message 0x{0:X} is not a property context", table)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(fmt::format("0x{:X} {}", r.nid, r.index));
        auto got = extract_attachment(*f.open, r.nid, r.index);
        if (r.name.empty()) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(std::string(got.error().code()) + " " + got.error().to_string(), r.bytes_or_error);
            // "message" gives the same refusal for the message itself.
            if (got.error().kind() != ViewErrorKind::NoAttachment) {
                // A missing attachment is left out of this check because the message itself can be
                // viewed then.
                EXPECT_EQ(json_of(*f.open, r.nid), "error " + r.bytes_or_error);
            }
        } else {
            ASSERT_TRUE(got.has_value()) << got.error().to_string();
            EXPECT_EQ(got->file_name, r.name);
            EXPECT_EQ(std::string(got->bytes.begin(), got->bytes.end()), r.bytes_or_error);
        }
    }
}

// Once a message's attachment list has been read ("message", or a first
// kv_attachment), fetching one of its attachments reads that attachment's
// object alone: an attachment object damaged on disk afterwards fails only
// its own fetch and the whole message, not the fetch of another. A first
// fetch on a message reads it whole, damage and all, as "message" does.
TEST(MessageView, AnAttachmentIsReadAlone) {
    PlanMessage message = plan_message("three attachments");
    // Each attachment is filled with its own index, so bytes taken from the wrong one would show.
    for (uint8_t k = 0; k < 3; ++k) {
        message.attachments.push_back(PlanAttachment{fmt::format("part{}.bin", k), std::vector<uint8_t>(5000, k),
                                                     "application/octet-stream", std::nullopt, false});
    }
    std::vector<NodeId> nids;
    // The callback is the only place where the node ids are picked up, so `nids` is filled as a
    // side effect of building the image.
    const std::vector<uint8_t> image = build_store(viewer_plan({PlanFolder{"Inbox", "IPF.Note", {message}, {}}}),
                                                   [&](std::vector<OutputNode>& nodes) { nids = message_nids(nodes); });
    const NodeId nid = nids.at(0);
    TempFile file(image);
    const auto open = [&] {
        auto input = open_input_file(file.str());
        EXPECT_TRUE(input.has_value());
        auto opened = open_viewer(std::move(*input), standard_reader_limits());
        EXPECT_TRUE(opened.has_value());
        return std::move(*opened);
    };
    const std::unique_ptr<OpenFile> viewer = open();
    // Has to run before the damage: it leaves the list of attachment objects in
    // `viewer->attachment_objects`, which the later fetches and the choice of the block to damage
    // depend on.
    auto view = view_message(*viewer, nid);
    ASSERT_TRUE(view.has_value()) << view.error().to_string();
    ASSERT_EQ(view->attachments.size(), 3u);
    ASSERT_TRUE(viewer->attachment_objects.has_value());
    ASSERT_EQ(viewer->attachment_objects->objects.size(), 3u);

    // The middle attachment's object damaged on disk.
    std::vector<uint8_t> damaged = image;
    // `ib` is the block's offset in the file, so it indexes the image directly. XOR with 0xFF
    // flips all bits of one byte, which therefore changes whatever its value was.
    const BlockEntry* block = find_block(viewer->store, viewer->attachment_objects->objects[1].bid_data);
    ASSERT_NE(block, nullptr);
    damaged[block->ib + 2] ^= 0xFF;
    file.write(damaged);
    // Belongs between the write and the fetches, which must see the damaged bytes and not ones
    // read earlier.
    drop_read_window();

    // Takes the neighbours on both sides of the damaged object, the later one first, so success
    // does not depend on reading in order.
    for (const uint64_t k : {2u, 0u}) {
        auto got = extract_attachment(*viewer, nid, k);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ(got->file_name, fmt::format("part{}.bin", k));
        EXPECT_EQ(got->bytes, std::vector<uint8_t>(5000, static_cast<uint8_t>(k)));
    }
    auto broken = extract_attachment(*viewer, nid, 1);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().kind(), ViewErrorKind::Unreadable);
    EXPECT_TRUE(broken.error().to_string().starts_with(fmt::format("message 0x{:X} cannot be read: PST-N", nid)))
        << broken.error().to_string();
    // Viewing the whole message needs the damaged object as well, so it must end in the very same
    // error.
    EXPECT_EQ(view_message(*viewer, nid).error(), broken.error());

    // Opened after the damage and with no attachment list read yet, so even the intact attachment
    // 0 cannot be fetched.
    const std::unique_ptr<OpenFile> fresh = open();
    auto first = extract_attachment(*fresh, nid, 0);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), broken.error());
}

}  // namespace
}  // namespace kelvane
