/*
 * Builds small stores from plans, opens the images again and compares the message properties,
 * recipient and attachment tables and contents rows with expected values. Most tests go through
 * store_of, which puts the messages in one folder, and then look nodes up by NID, so the order in
 * which messages are passed decides which NID is which. The UTF-8 test calls the message encoder
 * directly to see its error. Properties are named by a 16-bit id; table cells by a 32-bit tag with
 * the id in the upper half and the type in the lower.
 */
#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-writer/store/message_nodes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvane/pst-writer/store/new_store.hpp"
#include "kelvane/pst-writer/store/template_columns.hpp"
#include "plan_fixtures.hpp"
#include "store_readback.hpp"

namespace kelvane {
namespace {

using testing::le32;
using testing::le64;
using testing::ReadProperties;
using testing::StoreReadback;
using testing::utf8_of;

// A store with one folder (0x80A2) holding `messages`; message i has NID
// 0x200024 + 0x20 * i.
StoreReadback store_of(std::vector<PlanMessage> messages) {
    StorePlan plan = testing::empty_plan();
    plan.top_folders.push_back(PlanFolder{"F", "IPF.Note", std::move(messages), {}});
    auto image = build_store_image(plan);
    // Throws because the gtest ASSERT macros need a function returning void; gtest reports the
    // exception as a failure of the running test.
    if (!image) throw std::runtime_error(image.error().to_string());
    return StoreReadback(std::move(*image));
}

// The low five bits of a NID are its type, the rest its index: 0x200024 is index 0x10001 with type
// 4. The next message has the next index, which adds 0x20.
constexpr uint32_t kMsg0 = 0x200024;
constexpr uint32_t kMsg1 = 0x200044;

// Strings are stored as UTF-16 (type 0x001F) and converted here, so they can be compared with
// plain literals.
std::string text(const ReadProperties& p, uint16_t id) { return utf8_of(p.at(id).bytes); }

TEST(MessageNodes, WritesTheFixedPropertiesAndDisplayLists) {
    PlanMessage m = testing::simple_message("Hello");
    // Type 1 goes to list 0x0E04, type 2 to 0x0E03 and type 3 to 0x0E02. No recipient here has
    // type 3, so 0x0E02 is present but empty. Type 4 is in none of the lists.
    m.recipients = {{"Ann", "ann.lee", 1}, {"Bob", "bob@x", 2}, {"Cy", "cy@x", 1}, {"Quinn", "q@x", 4}};
    PlanMessage bare;  // no recipients, no text, no times
    auto store = store_of({m, bare});

    const auto p = store.properties(kMsg0);
    EXPECT_EQ(text(p, 0x001A), "IPM.Note");
    EXPECT_EQ(text(p, 0x0037), "Hello");
    EXPECT_EQ(text(p, 0x0070), "Hello");
    EXPECT_EQ(le32(p.at(0x0017).bytes), 1u);
    EXPECT_EQ(le32(p.at(0x0036).bytes), 0u);
    // The plan has one sender, written twice: as the represented sender (0x0042, 0x0064, 0x0065)
    // and as the actual sender (0x0C1A, 0x0C1E, 0x0C1F).
    EXPECT_EQ(text(p, 0x0042), "Bob Stone");
    EXPECT_EQ(text(p, 0x0C1A), "Bob Stone");
    EXPECT_EQ(text(p, 0x0064), "SMTP");
    EXPECT_EQ(text(p, 0x0C1E), "SMTP");
    EXPECT_EQ(text(p, 0x0065), "bob.stone@example.com");
    EXPECT_EQ(text(p, 0x0C1F), "bob.stone@example.com");
    EXPECT_EQ(text(p, 0x0E04), "Ann; Cy");
    EXPECT_EQ(text(p, 0x0E03), "Bob");
    EXPECT_EQ(text(p, 0x0E02), "");
    EXPECT_EQ(le32(p.at(0x0E07).bytes), 0u);
    EXPECT_EQ(le32(p.at(0x0E17).bytes), 0u);
    EXPECT_EQ(p.at(0x0E1B).bytes, std::vector<uint8_t>{0});
    EXPECT_EQ(text(p, 0x1000), "Body of Hello\r\n");
    // 0x1016 follows the body: 1 for text alone, 3 for HTML alone, and absent when there is no
    // body.
    EXPECT_EQ(le32(p.at(0x1016).bytes), 1u);
    EXPECT_FALSE(p.contains(0x1013));
    EXPECT_FALSE(p.contains(0x3FDE));

    // Search key: the first 12 record key bytes, then the NID.
    const auto record_key = testing::test_record_key();
    std::vector<uint8_t> key(record_key.begin(), record_key.begin() + 12);
    // The NID is little-endian, so 0x200024 becomes 24 00 20 00 and the key has 16 bytes.
    key.insert(key.end(), {0x24, 0x00, 0x20, 0x00});
    EXPECT_EQ(p.at(0x300B).bytes, key);

    // Recipient rows, IDs and versions 1.., type 4 kept in the table.
    const auto recipients = store.table(kMsg0, nid::kRecipientTableSubnode);
    EXPECT_EQ(recipients.column_tags.size(), 14u);
    ASSERT_EQ(recipients.rows.size(), 4u);
    for (uint32_t k = 0; k < 4; ++k) {
        const auto& row = recipients.rows[k];
        EXPECT_EQ(row.row_id, k + 1);
        EXPECT_EQ(le32(row.cells.at(0x67F30003)), k + 1);
        // These two tags are among the 14 columns, but no row sets them, so a row has 12 cells.
        EXPECT_FALSE(row.cells.contains(0x0FF90102));
        EXPECT_FALSE(row.cells.contains(0x0FFF0102));
        EXPECT_EQ(le32(row.cells.at(0x0FFE0003)), 6u);
        EXPECT_EQ(le32(row.cells.at(0x39000003)), 0u);
        EXPECT_EQ(row.cells.at(0x0E0F000B), std::vector<uint8_t>{0});
        EXPECT_EQ(row.cells.at(0x3A40000B), std::vector<uint8_t>{0});
        // The address type is SMTP for all four rows, even for the first, whose address has no @
        // sign.
        EXPECT_EQ(utf8_of(row.cells.at(0x3002001F)), "SMTP");
    }
    EXPECT_EQ(le32(recipients.rows[3].cells.at(0x0C150003)), 4u);
    EXPECT_EQ(utf8_of(recipients.rows[0].cells.at(0x3001001F)), "Ann");
    EXPECT_EQ(utf8_of(recipients.rows[0].cells.at(0x39FF001F)), "Ann");
    EXPECT_EQ(utf8_of(recipients.rows[0].cells.at(0x3003001F)), "ann.lee");
    // The recipient search key is the address type, a colon and the address, all in upper case.
    // The expected bytes hold no terminating zero.
    const std::string search = "SMTP:ANN.LEE";
    EXPECT_EQ(recipients.rows[0].cells.at(0x300B0102), std::vector<uint8_t>(search.begin(), search.end()));

    // The bare message: empty lists, empty recipient table, no body, times 0.
    const auto q = store.properties(kMsg1);
    EXPECT_EQ(text(q, 0x0E04), "");
    EXPECT_EQ(text(q, 0x0E03), "");
    EXPECT_EQ(text(q, 0x0E02), "");
    // An empty message class is stored as it is; the writer does not fill in IPM.Note.
    EXPECT_EQ(text(q, 0x001A), "");
    EXPECT_FALSE(q.contains(0x1000));
    EXPECT_FALSE(q.contains(0x1016));
    // Without times, the sent and delivery properties are left out, while 0x3007 and 0x3008 are
    // still written with the value 0.
    EXPECT_FALSE(q.contains(0x0039));
    EXPECT_FALSE(q.contains(0x0E06));
    EXPECT_EQ(le64(q.at(0x3007).bytes), 0u);
    EXPECT_EQ(le64(q.at(0x3008).bytes), 0u);
    EXPECT_EQ(q.at(0x3007).type, 0x0040);
    const auto empty_recipients = store.table(kMsg1, nid::kRecipientTableSubnode);
    EXPECT_EQ(empty_recipients.column_tags.size(), 14u);
    EXPECT_TRUE(empty_recipients.rows.empty());
    // The recipient table is written even without rows; the attachment table exists when there is
    // an attachment, so one subnode is left here.
    const auto subs = store.subnodes_of(store.entry(kMsg1).bid_sub);
    EXPECT_EQ(subs.size(), 1u);
    EXPECT_FALSE(subs.find(nid::kAttachmentTableSubnode));
}

TEST(MessageNodes, ChoosesTimesBodiesAndOptionalTexts) {
    // Three distinct values show which time 0x3007 takes: import, then delivery, then sent.
    // Message a gives 333, b gives 222 and c gives 111; a message with none gives 0.
    const uint64_t sent = 111, delivered = 222, imported = 333;
    PlanMessage a;  // html only, every time
    a.sent_time = sent;
    a.delivery_time = delivered;
    a.import_time = imported;
    a.html_body = std::vector<uint8_t>{'<', 'p', '>'};
    a.in_reply_to = "";
    a.transport_headers = "X: y\r\n";
    PlanMessage b;  // delivery and sent time only, html present but empty
    b.sent_time = sent;
    b.delivery_time = delivered;
    b.html_body = std::vector<uint8_t>{};
    b.internet_message_id = "<id@x>";
    b.references = "<r@x>";
    PlanMessage c;  // sent time only
    c.sent_time = sent;
    auto store = store_of({a, b, c});

    const auto pa = store.properties(kMsg0);
    EXPECT_EQ(le64(pa.at(0x0039).bytes), sent);
    EXPECT_EQ(le64(pa.at(0x0E06).bytes), delivered);
    EXPECT_EQ(le64(pa.at(0x3007).bytes), imported);
    EXPECT_EQ(le64(pa.at(0x3008).bytes), imported);
    EXPECT_EQ(pa.at(0x1013).bytes, (std::vector<uint8_t>{'<', 'p', '>'}));
    EXPECT_EQ(pa.at(0x1013).type, 0x0102);
    // 65001 is the code page number of UTF-8. It accompanies the HTML body; the message with text
    // alone has no 0x3FDE.
    EXPECT_EQ(le32(pa.at(0x3FDE).bytes), 65001u);
    EXPECT_EQ(le32(pa.at(0x1016).bytes), 3u);
    EXPECT_FALSE(pa.contains(0x1000));
    // An optional text set to "" is written as an empty string, while one that is not set has no
    // property, as 0x1035 and 0x1039 show below.
    ASSERT_TRUE(pa.contains(0x1042));
    EXPECT_EQ(pa.at(0x1042).type, 0x001F);
    EXPECT_TRUE(pa.at(0x1042).bytes.empty());
    EXPECT_EQ(text(pa, 0x007D), "X: y\r\n");
    EXPECT_FALSE(pa.contains(0x1035));
    EXPECT_FALSE(pa.contains(0x1039));

    const auto pb = store.properties(kMsg1);
    EXPECT_EQ(le64(pb.at(0x3007).bytes), delivered);
    // HTML that is present but empty still counts as an HTML body: 0x1013 is written with no bytes
    // and 0x1016 stays 3.
    ASSERT_TRUE(pb.contains(0x1013));
    EXPECT_TRUE(pb.at(0x1013).bytes.empty());
    EXPECT_EQ(le32(pb.at(0x1016).bytes), 3u);
    EXPECT_EQ(text(pb, 0x1035), "<id@x>");
    EXPECT_EQ(text(pb, 0x1039), "<r@x>");
    EXPECT_FALSE(pb.contains(0x1042));
    EXPECT_FALSE(pb.contains(0x007D));

    // The third message: 0x200024 + 2 * 0x20.
    const auto pc = store.properties(0x200064);
    EXPECT_EQ(le64(pc.at(0x3007).bytes), sent);
    EXPECT_FALSE(pc.contains(0x0E06));
}

TEST(MessageNodes, WritesAttachmentsTheirTableAndFlags) {
    PlanMessage m = testing::simple_message("With files", true);
    m.attachments.push_back(PlanAttachment{"dir\\report.PDF", testing::pattern_bytes(10000, 1), "application/pdf", {}, false});
    m.attachments.push_back(PlanAttachment{"logo.", {1, 2, 3}, std::nullopt, "cid-1", true});
    m.attachments.push_back(PlanAttachment{".profile", {}, std::nullopt, std::nullopt, false});
    PlanMessage unread = testing::simple_message("No files", false);
    auto store = store_of({m, unread});

    const auto p = store.properties(kMsg0);
    // 0x01 marks the message as read and 0x10 says that it has attachments. The second message is
    // unread and without files, which gives 0.
    EXPECT_EQ(le32(p.at(0x0E07).bytes), 0x11u);
    EXPECT_EQ(p.at(0x0E1B).bytes, std::vector<uint8_t>{1});
    EXPECT_EQ(le32(store.properties(kMsg1).at(0x0E07).bytes), 0u);

    const auto subs = store.subnodes_of(store.entry(kMsg0).bid_sub);
    std::vector<uint32_t> nids;
    for (const auto& s : subs) nids.push_back(s.nid);
    // Subnodes are listed in ascending NID order. Attachment i has index 0x401 + i and type 5, so
    // the first is (0x401 << 5) | 5 = 0x8025.
    EXPECT_EQ(nids, (std::vector<uint32_t>{nid::kAttachmentTableSubnode, nid::kRecipientTableSubnode, 0x8025, 0x8045, 0x8065}));

    const auto a0 = store.properties(kMsg0, 0x8025);
    // The name is kept whole, directory part included, in all three name properties.
    EXPECT_EQ(text(a0, 0x3001), "dir\\report.PDF");
    EXPECT_EQ(text(a0, 0x3704), "dir\\report.PDF");
    EXPECT_EQ(text(a0, 0x3707), "dir\\report.PDF");
    // The extension runs from the last dot to the end and keeps its case. "logo." therefore gives
    // "." alone, and ".profile", whose one dot is the first character, gives no extension
    // property.
    EXPECT_EQ(text(a0, 0x3703), ".PDF");
    EXPECT_EQ(text(a0, 0x370E), "application/pdf");
    EXPECT_EQ(le32(a0.at(0x3705).bytes), 1u);
    // The rendering position is -1: the attachment has no place in the body text.
    EXPECT_EQ(le32(a0.at(0x370B).bytes), 0xFFFFFFFFu);
    EXPECT_EQ(a0.at(0x3701).bytes, testing::pattern_bytes(10000, 1));
    EXPECT_FALSE(a0.contains(0x3712));
    EXPECT_FALSE(a0.contains(0x3714));
    EXPECT_FALSE(a0.contains(0x7FFE));
    uint64_t sum = 0;
    for (const auto& [id, v] : a0) sum += v.bytes.size();
    EXPECT_EQ(le32(a0.at(0x0E20).bytes), sum);
    // The size counts its own 4 bytes as one of the three longs. The 14-character name takes 28
    // bytes in UTF-16, ".PDF" takes 8 and the MIME type 30, so the sum is 10000 + 84 + 12 + 8 + 30
    // = 10134.
    EXPECT_EQ(sum, 10000u + 3 * 28 + 3 * 4 + 8 + 30);  // data, names, longs, extension, MIME type
    // The 10,000 data bytes live in a subnode of the attachment object.
    const auto a0_subs = store.subnodes_of(subs.find(0x8025)->bid_sub);
    ASSERT_EQ(a0_subs.size(), 1u);
    // This is 0x803F. Its index 1025 equals that of attachment 0x8025, but the type bits differ
    // and the subnode belongs to the attachment, not to the message.
    EXPECT_EQ(a0_subs.entries()[0].nid, (1025u << 5) | 0x1F);

    const auto a1 = store.properties(kMsg0, 0x8045);
    EXPECT_EQ(text(a1, 0x3703), ".");
    EXPECT_EQ(text(a1, 0x3712), "cid-1");
    // This attachment has a content id and its last plan field is true; 0x3712, 0x3714 and 0x7FFE
    // appear here and are absent from the first one.
    EXPECT_EQ(le32(a1.at(0x3714).bytes), 4u);
    EXPECT_EQ(a1.at(0x7FFE).bytes, std::vector<uint8_t>{1});
    EXPECT_FALSE(a1.contains(0x370E));
    const auto a2 = store.properties(kMsg0, 0x8065);
    EXPECT_FALSE(a2.contains(0x3703));
    // An empty file still gets its data property, with no bytes in it.
    EXPECT_TRUE(a2.at(0x3701).bytes.empty());

    const auto table = store.table(kMsg0, nid::kAttachmentTableSubnode);
    EXPECT_EQ(table.column_tags.size(), 6u);
    ASSERT_EQ(table.rows.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        const auto& row = table.rows[i];
        // Attachment rows use the subnode NID as row id, so a row leads straight to its object;
        // recipient rows count from 1 instead.
        EXPECT_EQ(row.row_id, attachment_subnode_nid(i));
        EXPECT_EQ(le32(row.cells.at(0x67F20003)), attachment_subnode_nid(i));
        EXPECT_EQ(le32(row.cells.at(0x67F30003)), i + 1);
        EXPECT_EQ(le32(row.cells.at(0x37050003)), 1u);
        EXPECT_EQ(le32(row.cells.at(0x370B0003)), 0xFFFFFFFFu);
    }
    EXPECT_EQ(le32(table.rows[0].cells.at(0x0E200003)), sum);
    EXPECT_EQ(utf8_of(table.rows[1].cells.at(0x3704001F)), "logo.");
}

TEST(MessageNodes, MessageSizeIsTheEncodedSizeOfTheNodeAndItsSubnodes) {
    PlanMessage m = testing::simple_message("Sized");
    // 9000 characters take 18000 bytes in UTF-16.
    m.text_body = std::string(9000, 'b');  // a subnode of the message itself
    m.recipients = {{"Ann", "a@x", 1}};
    m.attachments.push_back(PlanAttachment{"a.bin", testing::pattern_bytes(50000, 2), std::nullopt, {}, false});
    auto store = store_of({m});

    const auto& file = store.file();
    // A std::function, because the lambda calls itself. It adds the data bytes of a node to those
    // of its subnodes at every depth; a data id of 0 counts as no bytes.
    std::function<uint64_t(BlockId, BlockId)> measure = [&](BlockId data, BlockId sub) -> uint64_t {
        uint64_t total = data ? testing::must(read_data_tree_bytes(file, data), "data").size() : 0;
        for (const auto& s : store.subnodes_of(sub)) total += measure(s.bid_data, s.bid_sub);
        return total;
    };
    const auto& e = store.entry(kMsg0);
    const uint64_t expected = measure(e.bid_data, e.bid_sub);
    // Guards the measurement itself: if it missed the subnodes holding the attachment and the
    // text, the total would fall below 68000.
    EXPECT_GT(expected, 50000u + 18000u);
    // The size is stored in the node being measured. It takes 4 bytes whatever its value, so
    // writing it does not change the total.
    EXPECT_EQ(le32(store.properties(kMsg0).at(0x0E08).bytes), expected);
}

TEST(MessageNodes, ContentsRowCarriesTheListedColumns) {
    PlanMessage m = testing::simple_message("Row", true);
    m.sent_time = 5;
    m.recipients = {{"Ann", "a@x", 1}, {"Bob", "b@x", 2}};
    PlanMessage n = testing::simple_message("Row 2");
    auto store = store_of({m, n});
    // The contents table shares index 0x405 with folder 0x80A2 and differs in the type bits: 0x0E
    // instead of 0x02.
    const auto contents = store.table(0x80AE);
    EXPECT_EQ(contents.column_tags.size(), 28u);
    ASSERT_EQ(contents.rows.size(), 2u);
    const auto& row = contents.rows[0];
    EXPECT_EQ(row.row_id, kMsg0);
    std::vector<uint32_t> present;
    for (const auto& [tag, v] : row.cells) present.push_back(tag);
    // Of the 28 columns, 15 are filled for this message; the rest have no cell in the row.
    EXPECT_EQ(present, (std::vector<uint32_t>{0x00170003, 0x001A001F, 0x00360003, 0x0037001F, 0x00390040, 0x0042001F,
                                              0x0070001F, 0x0E03001F, 0x0E04001F, 0x0E070003, 0x0E080003, 0x0E170003,
                                              0x30080040, 0x67F20003, 0x67F30003}));
    const auto p = store.properties(kMsg0);
    for (const auto& [tag, v] : row.cells) {
        // The row id and row version belong to the table and have no matching message property.
        if (tag == 0x67F20003 || tag == 0x67F30003) continue;
        // The shift turns a tag into its property id, 0x0037001F into 0x0037. The bytes must be
        // equal, so a row cannot drift from its message.
        EXPECT_EQ(v, p.at(static_cast<uint16_t>(tag >> 16)).bytes) << std::hex << tag;
    }
    EXPECT_EQ(le32(row.cells.at(0x67F20003)), kMsg0);
    EXPECT_EQ(le32(row.cells.at(0x67F30003)), 1u);
    EXPECT_EQ(le32(contents.rows[1].cells.at(0x67F30003)), 2u);
}

// Every property and cell written, by tag, for a message with every
// optional field present: nothing more, nothing less, each with its type.
TEST(MessageNodes, WritesExactlyTheListedTagsWithTheirTypes) {
    PlanMessage m = testing::simple_message("All", true);
    m.sent_time = 1;
    m.delivery_time = 2;
    m.import_time = 3;
    m.html_body = std::vector<uint8_t>{'<', 'p', '>'};
    m.transport_headers = "H: v\r\n";
    m.internet_message_id = "<id@x>";
    m.in_reply_to = "<r@x>";
    m.references = "<r@x>";
    m.recipients = {{"Ann", "a@x", 1}};
    m.attachments.push_back(PlanAttachment{"logo.png", {1, 2, 3}, "image/png", "cid-1", true});
    auto store = store_of({m});

    // Joins id and type into a tag, 0x0037 and 0x001F into 0x0037001F, so a property written with
    // the wrong type fails like a missing one.
    auto tags_of = [](const ReadProperties& p) {
        std::vector<uint32_t> tags;
        for (const auto& [id, v] : p) tags.push_back((static_cast<uint32_t>(id) << 16) | v.type);
        return tags;
    };
    auto cells_of = [](const testing::ReadRow& row) {
        std::vector<uint32_t> tags;
        for (const auto& [tag, v] : row.cells) tags.push_back(tag);
        return tags;
    };
    const auto recipients = store.table(kMsg0, nid::kRecipientTableSubnode);
    const auto attachments = store.table(kMsg0, nid::kAttachmentTableSubnode);
    ASSERT_EQ(recipients.rows.size(), 1u);
    ASSERT_EQ(attachments.rows.size(), 1u);
    struct Case {
        const char* what;
        std::vector<uint32_t> got;
        std::vector<uint32_t> want;  // ascending
    };
    // Whole lists are compared in order, so a new, lost or retyped tag fails. When the writer
    // gains a property, its tag must be inserted here at its ascending place, and also in the
    // column and row lists if a table carries it.
    const std::vector<Case> cases = {
        {"message", tags_of(store.properties(kMsg0)),
         {0x0017'0003, 0x001A'001F, 0x0036'0003, 0x0037'001F, 0x0039'0040, 0x0042'001F, 0x0064'001F, 0x0065'001F,
          0x0070'001F, 0x007D'001F, 0x0C1A'001F, 0x0C1E'001F, 0x0C1F'001F, 0x0E02'001F, 0x0E03'001F, 0x0E04'001F,
          0x0E06'0040, 0x0E07'0003, 0x0E08'0003, 0x0E17'0003, 0x0E1B'000B, 0x1000'001F, 0x1013'0102, 0x1016'0003,
          0x1035'001F, 0x1039'001F, 0x1042'001F, 0x3007'0040, 0x3008'0040, 0x300B'0102, 0x3FDE'0003}},
        {"attachment object", tags_of(store.properties(kMsg0, attachment_subnode_nid(0))),
         {0x0E20'0003, 0x3001'001F, 0x3701'0102, 0x3703'001F, 0x3704'001F, 0x3705'0003, 0x3707'001F, 0x370B'0003,
          0x370E'001F, 0x3712'001F, 0x3714'0003, 0x7FFE'000B}},
        {"folder", tags_of(store.properties(0x80A2)),
         {0x3001'001F, 0x3602'0003, 0x3603'0003, 0x360A'000B, 0x3613'001F}},
        {"recipient row", cells_of(recipients.rows[0]),
         {0x0C15'0003, 0x0E0F'000B, 0x0FFE'0003, 0x3001'001F, 0x3002'001F, 0x3003'001F, 0x300B'0102, 0x3900'0003,
          0x39FF'001F, 0x3A40'000B, 0x67F2'0003, 0x67F3'0003}},
        {"attachment row", cells_of(attachments.rows[0]),
         {0x0E20'0003, 0x3704'001F, 0x3705'0003, 0x370B'0003, 0x67F2'0003, 0x67F3'0003}},
        {"recipient columns", recipients.column_tags,
         {0x0C15'0003, 0x0E0F'000B, 0x0FF9'0102, 0x0FFE'0003, 0x0FFF'0102, 0x3001'001F, 0x3002'001F, 0x3003'001F,
          0x300B'0102, 0x3900'0003, 0x39FF'001F, 0x3A40'000B, 0x67F2'0003, 0x67F3'0003}},
        {"attachment columns", attachments.column_tags,
         {0x0E20'0003, 0x3704'001F, 0x3705'0003, 0x370B'0003, 0x67F2'0003, 0x67F3'0003}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(MessageNodes, RefusesTextsThatAreNotUtf8) {
    struct Case {
        PlanMessage message;
        const char* text;
    };
    PlanMessage subject;
    // C3 opens a two-byte sequence that the text cuts off. The cases below use FF, which UTF-8
    // does not allow anywhere, and E2 82, the first two bytes of a three-byte sequence.
    subject.subject = "bad \xC3";
    PlanMessage recipient;
    recipient.recipients = {{"Ann", "a\xFF@x", 1}};
    PlanMessage recipient_name;  // the name comes before the address
    recipient_name.recipients = {{"Ann", "a@x", 1}, {"\xC3", "\xFF", 4}};  // in no display list
    PlanMessage attachment;
    attachment.attachments.push_back(PlanAttachment{"\xE2\x82", {}, {}, {}, false});
    const std::vector<Case> cases = {
        {subject, "PST-X004: invalid input: property 0x0037: text is not valid UTF-8"},
        {recipient, "PST-X004: invalid input: property 0x3003: text is not valid UTF-8"},
        {recipient_name, "PST-X004: invalid input: property 0x3001: text is not valid UTF-8"},
        {attachment, "PST-X004: invalid input: property 0x3001: text is not valid UTF-8"},
    };
    // The error names the first property that fails, so the expected texts also fix the writing
    // order: 0x0037 before 0x0070, which holds the same subject. Recipient names and attachment
    // names are both reported as 0x3001.
    for (const auto& c : cases) {
        auto encoded = encode_message_node(c.message, testing::test_record_key(), 0x200024, 0x80A2);
        ASSERT_FALSE(encoded);
        EXPECT_EQ(encoded.error().to_string(), c.text);
    }
}

}  // namespace
}  // namespace kelvane
