// The message model over nodes written by the LTP and NDB writers: the typed
// getters and the named lookup rules, attachments and embedded messages read
// only when asked for, and a damaged attachment failing its own access only.
#include "kelvane/pst-format/messaging/store_message.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/catalog/property_types.hpp"
#include "kelvane/pst-format/le/utf16.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "written_nodes.hpp"

namespace kelvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian bytes, low byte first, whatever the host's own order: 0x12345678 becomes 78 56 34
// 12.
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes le64(uint64_t v) {
    Bytes b(8);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}
Bytes utf16(std::string_view text) { return encode_utf16le(text).value(); }
// Takes ID and type first so the lists below read like a property table; LogicalProperty itself is
// filled with the value first.
LogicalProperty prop(uint16_t id, uint16_t type, Bytes value) { return LogicalProperty{std::move(value), id, type}; }

using testing::property_node;
using testing::subnode_of;

constexpr NodeId kMessage = 0x200024;
constexpr NodeId kEmbeddedParent = 0x200044;
// The low five bits of a NID are its type: 0x8025 & 0x1F is 5, an attachment, and so for the next
// three. attachment_nids() must report exactly these four, so a new NID here needs the same low
// bits.
constexpr NodeId kByValue = 0x8025;
constexpr NodeId kEmbedded = 0x8045;
constexpr NodeId kDamaged = 0x8065;
constexpr NodeId kDangling = 0x8085;
// Stored a second time as the bytes A4 20 00 00 in the embedded attachment's object value in
// build(). The two must change together, or the lookup ends as it does for kDangling.
constexpr NodeId kEmbeddedMessage = 0x20A4;
constexpr uint64_t kSubmitTime = 0x01D9'0000'1234'5678;

// One message with a recipient table and four attachments: by value, an
// embedded message, one whose node is no heap, and one whose object names a
// subnode it does not have.
struct ModelStore {
    PstFile file;

    // Static because the constructor runs it to initialise `file`, before there is an object to
    // work on.
    static PstFile build() {
        std::vector<SubnodeSpec> subnodes;
        uint32_t counter = 1025;
        // The cells of each row below follow this order: address first, then display name.
        const std::vector<uint32_t> columns = {make_property_tag(kPidTagEmailAddress, kPtUnicode),
                                               make_property_tag(kPidTagDisplayName, kPtUnicode)};
        std::vector<LogicalRow> rows;
        rows.emplace_back(1, std::vector<std::optional<Bytes>>{utf16("a@example.org"), utf16("A")});
        // An absent address, not an empty one: the table test expects nullopt for this row.
        rows.emplace_back(2, std::vector<std::optional<Bytes>>{std::nullopt, utf16("B")});
        subnodes.push_back(subnode_of(write_table_context(columns, rows, counter).value(), nid::kRecipientTableSubnode));

        subnodes.push_back(subnode_of(property_node({prop(kPidTagAttachMethod, kPtLong, le32(1)),
                                                     prop(kPidTagAttachDataBinary, kPtBinary, Bytes{1, 2, 3}),
                                                     prop(kPidTagAttachFilename, kPtUnicode, utf16("a.bin"))}),
                                   kByValue));
        // The first four bytes of the object value are a little-endian NID, here 0x20A4.
        SubnodeSpec embedded = subnode_of(property_node({prop(kPidTagAttachMethod, kPtLong, le32(5)),
                                                         prop(kPidTagAttachDataBinary, kPtObject,
                                                              Bytes{0xA4, 0x20, 0, 0, 0x40, 0, 0, 0})}),
                                       kEmbedded);
        // The embedded message hangs below its attachment, not below the outer message, because
        // the object's NID is looked up among the attachment's own subnodes.
        embedded.children.push_back(subnode_of(
            property_node({prop(kPidTagSubject, kPtUnicode, utf16("inner")),
                              prop(kPidTagMessageClass, kPtUnicode, utf16("IPM.Note"))}),
            kEmbeddedMessage));
        subnodes.push_back(std::move(embedded));
        // Raw bytes without a heap header. The writers would only produce valid heaps, so the
        // damage has to be placed as plain data.
        subnodes.emplace_back(kDamaged, DataChunks{Bytes{9, 9, 9, 9, 9, 9, 9, 9}});
        // E4 20 00 00 reads as 0x20E4, and no child is added under that NID. The property context
        // is intact, so the attachment opens and only the step to its message fails.
        subnodes.push_back(subnode_of(property_node({prop(kPidTagAttachMethod, kPtLong, le32(5)),
                                                     prop(kPidTagAttachDataBinary, kPtObject,
                                                          Bytes{0xE4, 0x20, 0, 0, 0x40, 0, 0, 0})}),
                                   kDangling));

        // Each value serves one getter rule: the subject starts with two control characters that
        // subject() drops, the size is -16 when read as signed, and the HTML has a text type where
        // binary is wanted. The escape \x05 ends only because R is no hex digit; a text starting
        // with a to f would be swallowed by it.
        EncodedNode message = property_node({
            prop(kPidTagSubject, kPtUnicode, utf16("\x01\x05Re: hello")),
            prop(kPidTagClientSubmitTime, kPtSysTime, le64(kSubmitTime)),
            prop(kPidTagMessageDeliveryTime, kPtSysTime, le64(0)),
            prop(kPidTagMessageFlags, kPtLong, le32(kMsgFlagRead)),
            prop(kPidTagMessageSize, kPtLong, le32(0xFFFFFFF0)),
            prop(kPidTagSenderName, kPtString8, Bytes{'S', 'e', 'n', 'd', 0, 0}),
            prop(kPidTagBody, kPtUnicode, utf16("body")),
            prop(kPidTagHtml, kPtUnicode, utf16("<p>not binary</p>")),
            prop(kPidTagRtfCompressed, kPtBinary, Bytes{}),
        });
        // Appended rather than assigned, so that subnodes property_node may have made for large
        // values are kept.
        for (SubnodeSpec& s : subnodes) message.subnodes.push_back(std::move(s));
        OutputNode node;
        node.data = std::move(message.data);
        node.subnodes = std::move(message.subnodes);
        node.nid = kMessage;
        node.parent_nid = 0x8022;

        // A message whose subject is stored under another type.
        OutputNode other;
        // The same property as PT_STRING8: subject() must refuse it while text() still reads it.
        EncodedNode other_message = property_node({prop(kPidTagSubject, kPtString8, Bytes{'x'})});
        other.data = std::move(other_message.data);
        other.nid = kEmbeddedParent;
        other.parent_nid = 0x8022;

        // Pushed one by one because the elements of an initializer list are const and could not be
        // moved from.
        std::vector<OutputNode> nodes;
        nodes.push_back(std::move(node));
        nodes.push_back(std::move(other));
        return testing::open_written_nodes(std::move(nodes));
    }

    ModelStore() : file(build()) {}
};

// Written on the first call and then shared by the tests. A static local is initialised once, and
// if build() throws, the next call tries again.
const ModelStore& store() {
    static const ModelStore s;
    return s;
}

// Throws instead of asserting, since the ASSERT macros work only in functions returning void.
// GoogleTest reports the exception as a failure of the calling test.
StoreMessage open_message(NodeId nid = kMessage) {
    auto message = StoreMessage::open(store().file, nid);
    if (!message) throw std::runtime_error(message.error().to_string());
    return std::move(*message);
}

TEST(StoreMessage, TypedGettersAndTheirRules) {
    const StoreMessage m = open_message();
    EXPECT_EQ(m.subject().value(), "Re: hello");
    // The delivery time is zero: the submit time is the first present one.
    EXPECT_EQ(m.first_message_time().value(), std::optional<uint64_t>(kSubmitTime));
    EXPECT_EQ(m.message_size().value(), 0u);  // negative as a signed value
    EXPECT_TRUE(m.is_read().value());
    EXPECT_EQ(m.sender_name().value(), std::optional<std::string>("Send"));  // PT_STRING8, NULs trimmed
    // Two layers: the outer value() shows that the lookup succeeded, and the inner nullopt that
    // the message has no such property.
    EXPECT_EQ(m.sent_representing_name().value(), std::nullopt);
    EXPECT_EQ(m.body().value(), std::optional<std::string>("body"));
    EXPECT_EQ(m.html_body().value(), std::nullopt);  // stored as text, not binary
    // A stored value of zero bytes is present and empty, which differs from the nullopt of a
    // property that is missing.
    EXPECT_EQ(m.rtf_compressed().value(), std::optional<Bytes>(Bytes{}));

    // Strict getters refuse another stored type.
    auto wrong = m.value(kPidTagSubject, kPtBinary);
    ASSERT_FALSE(wrong);
    EXPECT_STREQ(wrong.error().code(), "PST-M003");
    const StoreMessage other = open_message(kEmbeddedParent);
    auto subject = other.subject();
    ASSERT_FALSE(subject);
    // The text names the node, the property and both types, so it pins the order of found (0x001E)
    // and expected (0x001F).
    EXPECT_EQ(subject.error().to_string(),
              fmt::format("PST-M003: node 0x{:X}: property 0x0037: type 0x001E, expected 0x001F", kEmbeddedParent));
    EXPECT_EQ(other.text(kPidTagSubject).value(), std::optional<std::string>("x"));

    auto missing = StoreMessage::open(store().file, 0x999);
    ASSERT_FALSE(missing);
    EXPECT_STREQ(missing.error().code(), "PST-M001");

    // The whole list, in ascending ID.
    auto all = m.read_properties();
    ASSERT_TRUE(all) << all.error().to_string();
    // One entry for each property given in build(); adding one there changes this count.
    ASSERT_EQ(all->size(), 9u);
    EXPECT_EQ(all->front().prop_id, kPidTagSubject);
    ReaderLimits tight = standard_reader_limits();
    // The submit time alone takes eight bytes. Opening the message stays within this limit, and
    // reading all the values does not.
    tight.max_node_bytes = 4;
    auto over = StoreMessage::open(ReadContext(store().file, tight), kMessage)->read_properties();
    ASSERT_FALSE(over);
    EXPECT_STREQ(over.error().code(), "PST-N018");
}

TEST(StoreMessage, NamedLookupRules) {
    // Stored order decides among properties of one ID, whatever their types.
    const std::vector<LogicalProperty> list = {prop(0x0037, kPtString8, Bytes{'a'}),
                                               prop(0x0037, kPtUnicode, utf16("b")), prop(0x0E07, kPtLong, le32(7))};
    // Compares addresses, not contents, so it proves which of the two entries with ID 0x0037 was
    // chosen.
    EXPECT_EQ(first_property_with_id(list, 0x0037), &list[0]);
    EXPECT_EQ(first_property_with_tag(list, 0x0037, kPtUnicode), &list[1]);
    EXPECT_EQ(first_property_with_id(list, 0x1000), nullptr);
    EXPECT_EQ(first_value_with_id(list, 0x0E07), std::optional<Bytes>(le32(7)));
    EXPECT_EQ(first_value_with_id(list, 0x1000), std::nullopt);

    // The first column with the tag; short rows and absent cells give nothing.
    LogicalTable table;
    // A tag holds the ID in its upper half and the type in its lower: 0x3003001F is ID 0x3003 with
    // type 0x001F. The first two columns share it on purpose.
    table.columns = {0x3003001F, 0x3003001F, 0x0C150003};
    table.rows.emplace_back(1, std::vector<std::optional<Bytes>>{Bytes{1}, Bytes{2}, le32(1)});
    table.rows.emplace_back(2, std::vector<std::optional<Bytes>>{std::nullopt, Bytes{3}, le32(2)});
    table.rows.emplace_back(3, std::vector<std::optional<Bytes>>{});
    EXPECT_EQ(first_column_with_tag(table.columns, 0x3003001F), std::optional<std::size_t>(0));
    EXPECT_EQ(first_column_with_tag(table.columns, 0x3001001F), std::nullopt);
    // One entry per row, in row order. Row 2 gives nullopt although its second column with this
    // tag holds 3: a later duplicate never stands in for the first.
    EXPECT_EQ(first_column_cells(table, 0x3003001F),
              (std::vector<std::optional<Bytes>>{Bytes{1}, std::nullopt, std::nullopt}));
    // A tag without a column still gives three entries, all absent, so the result can be indexed
    // by row.
    EXPECT_EQ(first_column_cells(table, 0x3001001F), (std::vector<std::optional<Bytes>>(3)));
}

TEST(StoreMessage, TablesAndAttachmentsOpenedOneAtATime) {
    const StoreMessage m = open_message();
    auto recipients = m.recipient_table();
    ASSERT_TRUE(recipients) << recipients.error().to_string();
    ASSERT_TRUE(recipients->has_value());
    EXPECT_EQ(first_column_cells(**recipients, make_property_tag(kPidTagEmailAddress, kPtUnicode)),
              (std::vector<std::optional<Bytes>>{utf16("a@example.org"), std::nullopt}));
    EXPECT_EQ(m.attachment_table().value(), std::nullopt);  // the message has none

    // The recipient table is a subnode too but is not listed. The damaged and dangling ones are,
    // since listing does not open them.
    EXPECT_EQ(m.attachment_nids(), (std::vector<NodeId>{kByValue, kEmbedded, kDamaged, kDangling}));

    // The damaged attachment fails alone; the others, before and after it, open.
    auto damaged = m.open_attachment(kDamaged);
    ASSERT_FALSE(damaged);
    EXPECT_STREQ(damaged.error().code(), "PST-L001");

    auto by_value = m.open_attachment(kByValue);
    ASSERT_TRUE(by_value) << by_value.error().to_string();
    EXPECT_EQ(by_value->method(), std::optional<uint32_t>(1));
    ASSERT_NE(by_value->data(), nullptr);
    EXPECT_EQ(by_value->data()->value, (Bytes{1, 2, 3}));
    // Asking a by-value attachment for a message is no error; the answer is a success holding
    // nothing.
    EXPECT_EQ(by_value->open_embedded_message().value(), std::nullopt);

    auto embedded = m.open_attachment(kEmbedded);
    ASSERT_TRUE(embedded) << embedded.error().to_string();
    EXPECT_EQ(embedded->data(), nullptr);  // the object is no binary value
    auto inner = embedded->open_embedded_message();
    ASSERT_TRUE(inner) << inner.error().to_string();
    ASSERT_TRUE(inner->has_value());
    // The NID comes from the object value, which ties the message found to the bytes written in
    // build().
    EXPECT_EQ((*inner)->nid(), kEmbeddedMessage);
    EXPECT_EQ((*inner)->subject().value(), "inner");
    EXPECT_EQ((*inner)->attachment_nids(), std::vector<NodeId>{});

    auto dangling = m.open_attachment(kDangling);
    ASSERT_TRUE(dangling) << dangling.error().to_string();
    auto none = dangling->open_embedded_message();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "PST-L006: value reference 0x20E4: no such subnode");

    // Has the type bits of an attachment but was never written, so it fails as not found rather
    // than as a damaged heap.
    auto absent = m.open_attachment(0x80C5);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().to_string(), "PST-M001: attachment node 0x80C5 not found");

    // The message's own values are unaffected by what its attachments hold.
    EXPECT_EQ(m.subject().value(), "Re: hello");
}

}  // namespace
}  // namespace kelvane
