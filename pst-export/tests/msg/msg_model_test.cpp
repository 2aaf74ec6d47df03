// The .msg model of hand-made message nodes: which properties travel and how,
// the added PidTagStoreSupportMask, named-property renumbering and the
// dropped count, recipients, attachments and attached messages, the depth
// limit, and the failures that end a message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvane/pst-export/msg/msg_model_builder.hpp"
#include "kelvane/pst-msg/msg_reader.hpp"
#include "kelvane/pst-msg/msg_writer.hpp"
#include "msg_store_fixture.hpp"

namespace kelvane {
namespace {

using testing::AttachedRef;
using testing::AttachmentSpec;
using testing::Bytes;
using testing::long_property;
using testing::MessageSpec;
using testing::spec_message_nid;
using testing::unicode_property;
using testing::utf16_bytes;

// The property ID is in the high half of the tag and the type in the low half: 0x0C15 with type
// 0x0003, a 32-bit integer.
constexpr uint32_t kTagRecipientType = 0x0C150003;
constexpr uint32_t kTagDisplayName = 0x3001001F;

// Keeps the order and any duplicates, so comparing the result with a list checks the order of the
// properties too, not just which ones are there.
std::vector<uint16_t> ids_of(const std::vector<MsgProperty>& props) {
    std::vector<uint16_t> ids;
    for (const MsgProperty& p : props) ids.push_back(p.id);
    return ids;
}

// Throws when the ID is absent, which gtest reports as a failure of the running test, where a null
// pointer would crash it. The message gives the ID in decimal, so 0x0037 reads as 55. The result
// refers into props, which must outlive it.
const MsgProperty& property(const std::vector<MsgProperty>& props, uint16_t id) {
    const MsgProperty* p = find_msg_property(props, id);
    if (p == nullptr) throw std::runtime_error("no property " + std::to_string(id));
    return *p;
}

// The two properties come out as 0x001A and 0x0037, which is why the ID lists expected in these
// tests start with that pair.
MessageSpec with_subject(const std::string& subject) {
    MessageSpec m;
    m.properties = {unicode_property(kPidTagMessageClass, "IPM.Note"), unicode_property(kPidTagSubject, subject)};
    return m;
}

// k is the place of the message in the list its store was made from. Tests that need a node ID
// outside that list, or a start depth, call the conversion directly.
WriterResult<MsgModel> build(const testing::SpecStore& store, uint32_t k,
                             const NameToIdMap& names = testing::test_name_map()) {
    return build_msg_model(*store.file, names, spec_message_nid(k));
}

TEST(MsgModel, StoreSupportMaskKeptOrAddedExceptOnRecipients) {
    MessageSpec plain = with_subject("plain");
    plain.recipient_columns = {kTagRecipientType, kTagDisplayName, kTagLtpRowId, kTagLtpRowVer};
    plain.recipient_rows = {{u32_le_bytes(1), utf16_bytes("Ann"), std::nullopt, std::nullopt}};
    // The first attachment has no mask and must get one; the second has its own value, 0x11, which
    // must not be replaced.
    plain.attachments = {AttachmentSpec{{long_property(kPidTagAttachMethod, 1)}, nullptr, AttachedRef::None},
                         AttachmentSpec{{long_property(kPidTagAttachMethod, 1),
                                         long_property(kPidTagStoreSupportMask, 0x11)},
                                        nullptr, AttachedRef::None}};
    MessageSpec masked = with_subject("masked");
    masked.properties.push_back(long_property(kPidTagStoreSupportMask, 0x1234));
    // A property with a higher ID than the mask, to show that a stored mask keeps its place in ID
    // order and is not moved to the end.
    masked.properties.push_back(long_property(0x6000, 7));
    testing::SpecStore store({plain, masked});

    auto a = build(store, 0);
    ASSERT_TRUE(a.has_value()) << a.error().to_string();
    EXPECT_EQ(ids_of(a->message.properties), (std::vector<uint16_t>{0x001A, 0x0037, kPidTagStoreSupportMask}));
    const MsgProperty& added = a->message.properties.back();
    // The last argument is the flags, 6: readable (2) and writable (4). Stored properties get the
    // same flags, as the loop over the second message checks.
    EXPECT_EQ(added, MsgProperty::make(0x340D, 0x0003, u32_le_bytes(0x00040000), 6));
    ASSERT_EQ(a->message.recipients.size(), 1u);
    // Recipients get no mask, and their row ID and row version columns are gone.
    EXPECT_EQ(ids_of(a->message.recipients[0].properties), (std::vector<uint16_t>{0x0C15, 0x3001}));
    ASSERT_EQ(a->message.attachments.size(), 2u);
    // The added mask stands after 0x3705 although its ID is lower: it is appended once the stored
    // properties are converted. On the second attachment the stored mask comes first, in ID order,
    // even though the spec lists it last.
    EXPECT_EQ(ids_of(a->message.attachments[0].properties), (std::vector<uint16_t>{0x3705, 0x340D}));
    EXPECT_EQ(property(a->message.attachments[0].properties, 0x340D).single(), u32_le_bytes(0x00040000));
    EXPECT_EQ(ids_of(a->message.attachments[1].properties), (std::vector<uint16_t>{0x340D, 0x3705}));
    EXPECT_EQ(property(a->message.attachments[1].properties, 0x340D).single(), u32_le_bytes(0x11));

    auto b = build(store, 1);
    ASSERT_TRUE(b.has_value()) << b.error().to_string();
    EXPECT_EQ(ids_of(b->message.properties), (std::vector<uint16_t>{0x001A, 0x0037, 0x340D, 0x6000}));
    EXPECT_EQ(property(b->message.properties, 0x340D).single(), u32_le_bytes(0x1234));
    for (const MsgProperty& p : b->message.properties) EXPECT_EQ(p.flags, 6u);
}

// Named properties in order of first use: 0x8005 on the message, 0x8002 on a
// recipient, 0x8005 again on an attachment; 0x8010, which the source map
// does not define, on the message and on two recipients.
TEST(MsgModel, NamedPropertiesRenumberedInOrderOfFirstUse) {
    MessageSpec m = with_subject("named");
    m.properties.push_back(long_property(0x8005, 41));
    m.properties.push_back(unicode_property(0x8010, "undefined"));
    m.recipient_columns = {kTagRecipientType, kTagDisplayName, kTagLtpRowId, kTagLtpRowVer, 0x8002001F, 0x80100003};
    // Ann has a value for 0x8002 and Bob has none, while both have one for the undefined 0x8010.
    // The missing cell of Bob is not a dropped value.
    m.recipient_rows = {
        {u32_le_bytes(1), utf16_bytes("Ann"), std::nullopt, std::nullopt, utf16_bytes("blue"), u32_le_bytes(1)},
        {u32_le_bytes(2), utf16_bytes("Bob"), std::nullopt, std::nullopt, std::nullopt, u32_le_bytes(2)},
    };
    m.attachments = {AttachmentSpec{{long_property(kPidTagAttachMethod, 1), long_property(0x8005, 42)},
                                    nullptr,
                                    AttachedRef::None}};
    testing::SpecStore store({m});
    auto model = build(store, 0);
    ASSERT_TRUE(model.has_value()) << model.error().to_string();
    const MsgMessage& msg = model->message;
    // One value of 0x8010 on the message and one on each of the two recipients: 1 + 2 = 3. The
    // count is of values, not of distinct names.
    EXPECT_EQ(model->dropped_named_values, 3u);

    // 0x8005 was met first and became 0x8000; 0x8010 is gone without using up an ID, so the next
    // name gets 0x8001.
    EXPECT_EQ(ids_of(msg.properties), (std::vector<uint16_t>{0x001A, 0x0037, 0x8000, 0x340D}));
    EXPECT_EQ(property(msg.properties, 0x8000).single(), u32_le_bytes(41));
    ASSERT_EQ(msg.recipients.size(), 2u);
    // Row ID and row version never appear; absent cells are left out.
    EXPECT_EQ(ids_of(msg.recipients[0].properties), (std::vector<uint16_t>{0x0C15, 0x3001, 0x8001}));
    EXPECT_EQ(property(msg.recipients[0].properties, 0x8001).single(), utf16_bytes("blue"));
    EXPECT_EQ(ids_of(msg.recipients[1].properties), (std::vector<uint16_t>{0x0C15, 0x3001}));
    ASSERT_EQ(msg.attachments.size(), 1u);
    // The attachment uses 0x8005 again and gets the ID given on the message, 0x8000, with its own
    // value 42.
    EXPECT_EQ(ids_of(msg.attachments[0].properties), (std::vector<uint16_t>{0x3705, 0x8000, 0x340D}));
    EXPECT_EQ(property(msg.attachments[0].properties, 0x8000).single(), u32_le_bytes(42));

    ASSERT_EQ(msg.named_properties.size(), 2u);
    // A name is either a number or a string, and the variant must hold the right kind: 0x8233 in
    // the test set, "Keywords" in the public strings set.
    EXPECT_EQ(msg.named_properties.at(0x8000), (MsgNamedProperty{testing::kTestPropertySet, uint32_t{0x8233}}));
    EXPECT_EQ(msg.named_properties.at(0x8001), (MsgNamedProperty{kPsPublicStrings, std::string("Keywords")}));

    // The model is what the .msg writer takes and its reader gives back.
    auto bytes = write_msg(msg);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
    auto back = read_msg(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, msg);
}

// A .msg has no subject prefix marker: the subject is the one a client shows,
// on the message and on every attached message; other texts keep their bytes.
TEST(MsgModel, SubjectLosesThePrefixMarker) {
    struct Case {
        const char* name;
        LogicalProperty stored;
        Bytes want;
    };
    // The marker is U+0001 and the character after it, dropped at the start of a subject only.
    // U+1F600 takes two UTF-16 units and goes as one character, leaving "x", not half a surrogate
    // pair. A marker with nothing after it leaves an empty value, and the property stays.
    const std::vector<Case> cases = {
        {"unicode with a marker", unicode_property(kPidTagSubject, "\x01\x04RE: Plan"), utf16_bytes("RE: Plan")},
        {"unicode, length character past the BMP", unicode_property(kPidTagSubject, "\x01\xF0\x9F\x98\x80x"),
         utf16_bytes("x")},
        {"only the marker", unicode_property(kPidTagSubject, "\x01"), {}},
        {"no marker", unicode_property(kPidTagSubject, "RE: \x01 inside"), utf16_bytes("RE: \x01 inside")},
        {"string8 with a marker", testing::string8_property(kPidTagSubject, "\x01\x05" "FWD: Plan"),
         {'F', 'W', 'D', ':', ' ', 'P', 'l', 'a', 'n'}},
        {"another text with a leading U+0001", unicode_property(kPidTagDisplayTo, "\x01\x04" "Ann"),
         utf16_bytes("\x01\x04" "Ann")},
    };
    std::vector<MessageSpec> specs;
    for (const Case& c : cases) {
        // The same property goes on an attached message as well, so one case covers both levels.
        auto inner = std::make_shared<MessageSpec>();
        inner->properties = {unicode_property(kPidTagMessageClass, "IPM.Note"), c.stored};
        MessageSpec m;
        m.properties = {unicode_property(kPidTagMessageClass, "IPM.Note"), c.stored};
        m.attachments = {AttachmentSpec{{long_property(kPidTagAttachMethod, 5)}, inner, AttachedRef::HeapItem}};
        specs.push_back(std::move(m));
    }
    testing::SpecStore store(specs);
    for (uint32_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        auto model = build(store, k);
        ASSERT_TRUE(model.has_value()) << model.error().to_string();
        // The ID comes from the case, because the last one stores a display text and not a
        // subject.
        const uint16_t id = cases[k].stored.prop_id;
        EXPECT_EQ(property(model->message.properties, id).single(), cases[k].want);
        ASSERT_EQ(model->message.attachments.size(), 1u);
        ASSERT_NE(model->message.attachments[0].embedded, nullptr);
        EXPECT_EQ(property(model->message.attachments[0].embedded->properties, id).single(), cases[k].want);
    }
}

// One attachment of each kind, and what becomes of it.
TEST(MsgModel, AttachmentsAndAttachedMessages) {
    // Shared by several cases. Its named property, recipient and attachment show whether an
    // attached message was converted in full, or not at all.
    auto inner = std::make_shared<MessageSpec>(with_subject("inner"));
    inner->properties.push_back(long_property(0x8002, 5));
    inner->recipient_columns = {kTagRecipientType, kTagDisplayName, kTagLtpRowId, kTagLtpRowVer};
    inner->recipient_rows = {{u32_le_bytes(2), utf16_bytes("Inner Cc"), std::nullopt, std::nullopt}};
    inner->attachments = {AttachmentSpec{{long_property(kPidTagAttachMethod, 1),
                                          unicode_property(kPidTagAttachLongFilename, "deep.txt"),
                                          testing::binary_property(kPidTagAttachDataBinary, {1, 2, 3})},
                                         nullptr,
                                         AttachedRef::None}};

    struct Case {
        const char* name;
        AttachmentSpec attachment;
        bool embedded;
        std::vector<uint16_t> ids;  // the attachment's property IDs
        std::string error;          // code and display text, when it fails
    };
    // Only method 5 with an object value gives an embedded message, and then a missing subnode is
    // an error. In the other cases the attachment stays with its remaining properties: the object
    // value itself is left out, as the lists without 0x3701 show, while a binary 0x3701 is kept.
    const std::vector<Case> cases = {
        {"method 5, heap item naming a subnode",
         {{long_property(kPidTagAttachMethod, 5), unicode_property(kPidTagDisplayName, "inner")}, inner,
          AttachedRef::HeapItem},
         true,
         {0x3001, 0x3705, 0x340D},
         ""},
        {"method 5, subnode missing",
         {{long_property(kPidTagAttachMethod, 5)}, inner, AttachedRef::MissingSubnode},
         false,
         {},
         "PST-L006 PST-L006: value reference 0x202004: attached message subnode missing"},
        {"method 6 (OLE) with a PT_OBJECT",
         {{long_property(kPidTagAttachMethod, 6), unicode_property(kPidTagDisplayName, "ole")}, inner,
          AttachedRef::HeapItem},
         false,
         {0x3001, 0x3705, 0x340D},
         ""},
        {"method 5 without 0x3701",
         {{long_property(kPidTagAttachMethod, 5)}, inner, AttachedRef::None},
         false,
         {0x3705, 0x340D},
         ""},
        {"method 5, 0x3701 binary",
         {{long_property(kPidTagAttachMethod, 5), testing::binary_property(kPidTagAttachDataBinary, {9, 9})},
          nullptr,
          AttachedRef::None},
         false,
         {0x3701, 0x3705, 0x340D},
         ""},
    };
    std::vector<MessageSpec> specs;
    for (const Case& c : cases) {
        MessageSpec m = with_subject(c.name);
        m.attachments = {c.attachment};
        specs.push_back(m);
    }
    testing::SpecStore store(specs);
    for (uint32_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        auto model = build(store, k);
        if (!c.error.empty()) {
            ASSERT_FALSE(model.has_value());
            // The code is put before the text, and the text of this error starts with its code
            // already, so PST-L006 appears twice in the expected string.
            EXPECT_EQ(std::string(model.error().code()) + " " + model.error().to_string(), c.error);
            continue;
        }
        ASSERT_TRUE(model.has_value()) << model.error().to_string();
        ASSERT_EQ(model->message.attachments.size(), 1u);
        const MsgAttachment& a = model->message.attachments[0];
        EXPECT_EQ(ids_of(a.properties), c.ids);
        ASSERT_EQ(a.embedded != nullptr, c.embedded);
        if (!c.embedded) {
            // An inner message that had been converted would have left its 0x8002 in the map, so
            // an empty map shows that it was not touched.
            EXPECT_TRUE(model->message.named_properties.empty());
            continue;
        }
        const MsgMessage& e = *a.embedded;
        EXPECT_EQ(property(e.properties, 0x0037).single(), utf16_bytes("inner"));
        EXPECT_EQ(ids_of(e.properties), (std::vector<uint16_t>{0x001A, 0x0037, 0x8000, 0x340D}));
        // Named properties are numbered for the whole file and listed on the top message alone;
        // the embedded message uses the ID 0x8000 but carries no map of its own.
        EXPECT_TRUE(e.named_properties.empty());
        EXPECT_EQ(model->message.named_properties.size(), 1u);
        ASSERT_EQ(e.recipients.size(), 1u);
        EXPECT_EQ(property(e.recipients[0].properties, 0x3001).single(), utf16_bytes("Inner Cc"));
        ASSERT_EQ(e.attachments.size(), 1u);
        EXPECT_EQ(property(e.attachments[0].properties, 0x3701).single(), (Bytes{1, 2, 3}));
        EXPECT_EQ(e.attachments[0].embedded, nullptr);
    }
}

// A chain of messages, each attached to the one above.
MessageSpec chain(uint32_t levels) {
    // The number in the subject counts down: chain(3) is "level 3" at the top and ends with "level
    // 0", which has no attachment and stops the recursion.
    MessageSpec m = with_subject("level " + std::to_string(levels));
    if (levels > 0)
        m.attachments = {AttachmentSpec{{long_property(kPidTagAttachMethod, 5)},
                                        std::make_shared<MessageSpec>(chain(levels - 1)),
                                        AttachedRef::HeapItem}};
    return m;
}

// The top message has depth 0 and at most 32 levels of attached messages
// convert: a chain of three attached messages converts from depth 29 (the
// last at 32) but not from depth 30 (the last would be at 33).
TEST(MsgModel, AttachedMessagesNestAtMost32Deep) {
    testing::SpecStore store({chain(3)});
    auto whole = build(store, 0);
    ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
    // Goes down one attached message per turn, checking levels 3, 2 and 1, and ends on level 0.
    const MsgMessage* m = &whole->message;
    for (int level = 3; level > 0; --level) {
        EXPECT_EQ(property(m->properties, 0x0037).single(), utf16_bytes("level " + std::to_string(level)));
        ASSERT_EQ(m->attachments.size(), 1u);
        ASSERT_NE(m->attachments[0].embedded, nullptr);
        m = m->attachments[0].embedded.get();
    }
    EXPECT_TRUE(m->attachments.empty());

    // The conversion below the message level takes the block IDs of the node's data and subnodes,
    // so the node is looked up here. This allows a start depth to be given, and the limit is
    // reached with a short chain.
    const NodeEntry* node = find_node(*store.file, spec_message_nid(0));
    ASSERT_NE(node, nullptr);
    const NameToIdMap names = testing::test_name_map();
    for (uint32_t start : {29u, 30u}) {
        SCOPED_TRACE(start);
        // A new conversion for each start depth, so the second run does not begin with names or
        // counts from the first.
        MsgModelConversion conversion(*store.file, names);
        auto converted = convert_msg_object(conversion, node->bid_data, node->bid_sub, start);
        if (start + 3 <= 32) {
            EXPECT_TRUE(converted.has_value()) << converted.error().to_string();
        } else {
            ASSERT_FALSE(converted.has_value());
            EXPECT_STREQ(converted.error().code(), "PST-X008");
            EXPECT_EQ(converted.error().to_string(), "cannot copy: attached messages nested more than 32 deep");
        }
    }
}

TEST(MsgModel, FailuresEndTheMessage) {
    MessageSpec table = with_subject("table");
    table.as_table = true;
    table.recipient_columns = {kTagRecipientType, kTagDisplayName, kTagLtpRowId, kTagLtpRowVer};
    table.recipient_rows = {{u32_le_bytes(1), utf16_bytes("Ann"), std::nullopt, std::nullopt}};
    MessageSpec bad_mv = with_subject("bad multi-value");
    // Type 0x1003 holds 32-bit integers, so its length must be a multiple of 4, and 10 is not.
    bad_mv.properties.push_back(testing::typed_property(0x8005, 0x1003, Bytes(10, 1)));
    MessageSpec lost_value = with_subject("lost value");
    // 6000 characters are 12,000 bytes in UTF-16, too large for a heap item, so the value is kept
    // in a subnode, and that subnode is then left out of the store.
    lost_value.properties.push_back(unicode_property(kPidTagBody, std::string(6000, 'x')));
    lost_value.drop_value_subnodes = true;
    testing::SpecStore store({table, bad_mv, lost_value});

    // The store has messages 0 to 2, so 7 names a node that is not there. In 0x6000E4 the low five
    // bits are the node type, 4, and the 7 stands just above them: 7 * 32 + 4 = 0xE4.
    auto missing = build_msg_model(*store.file, testing::test_name_map(), spec_message_nid(7));
    ASSERT_FALSE(missing.has_value());
    EXPECT_STREQ(missing.error().code(), "PST-M001");
    EXPECT_EQ(missing.error().to_string(), "PST-M001: message node 0x6000E4 not found");

    auto is_table = build(store, 0);
    ASSERT_FALSE(is_table.has_value());
    EXPECT_EQ(is_table.error().to_string(), "cannot copy: expected a property context");

    // The error names the ID after renumbering and the type as stored.
    auto mv = build(store, 1);
    ASSERT_FALSE(mv.has_value());
    EXPECT_STREQ(mv.error().code(), "PST-X008");
    // 0x80001003 is the new ID 0x8000 followed by the type 0x1003; the stored ID was 0x8005. The
    // property is therefore renumbered before its value is split.
    EXPECT_EQ(mv.error().to_string(), "cannot copy: multi-valued property 0x80001003: 10 bytes is not a multiple of 4");

    auto lost = build(store, 2);
    ASSERT_FALSE(lost.has_value());
    EXPECT_STREQ(lost.error().code(), "PST-L006");
    // Only the code and the end of the text are compared; the part that says which value was meant
    // is left open.
    EXPECT_TRUE(lost.error().to_string().ends_with(": no such subnode")) << lost.error().to_string();
}

// A recipient "table" that is a property list gives no recipients and no
// failure.
TEST(MsgModel, RecipientTableThatIsAPropertyListGivesNoRecipients) {
    MessageSpec m = with_subject("odd recipients");
    m.recipients_as_properties = true;
    testing::SpecStore store({m});
    auto model = build(store, 0);
    ASSERT_TRUE(model.has_value()) << model.error().to_string();
    // The message must still convert with its own properties intact, so the odd recipients cost
    // nothing else.
    EXPECT_TRUE(model->message.recipients.empty());
    EXPECT_EQ(ids_of(model->message.properties), (std::vector<uint16_t>{0x001A, 0x0037, 0x340D}));
}

// These tests hand single properties to the conversion and read no message. The store is empty and
// serves only to give MsgModelConversion a file, so one is shared by the whole suite.
class MsgPropertyConversion : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, and TearDownTestSuite deletes the store after
    // the last. The tests must leave it unchanged.
    static void SetUpTestSuite() { store_ = new testing::SpecStore(std::vector<MessageSpec>{}); }
    static void TearDownTestSuite() {
        delete store_;
        store_ = nullptr;
    }
    static testing::SpecStore* store_;
};
testing::SpecStore* MsgPropertyConversion::store_ = nullptr;

TEST_F(MsgPropertyConversion, ValuesAsTheMsgFileKeepsThem) {
    const NameToIdMap names = testing::test_name_map();
    // Two strings at offsets 4 + 2 * 4 = 12 and 12 + 4 = 16, each one letter and a zero terminator
    // in UTF-16. The terminators must be gone from the converted values.
    Bytes mv_unicode = u32_le_bytes(2);
    append_u32_le(mv_unicode, 12);
    append_u32_le(mv_unicode, 16);
    for (uint8_t b : Bytes{'a', 0, 0, 0, 'b', 0, 0, 0}) mv_unicode.push_back(b);
    struct Case {
        const char* name;
        uint16_t id, type;
        Bytes value;
        std::optional<MsgProperty> expected;  // nothing: left out
    };
    // The order matters, because all cases share one conversion: 0x8005 is the first defined name,
    // so it becomes 0x8000. Trailing zeros are cut from both string types, even two in a row, but
    // kept in binary values, where they are data.
    const std::vector<Case> cases = {
        {"unicode terminators", 0x0037, 0x001F, {'H', 0, 'i', 0, 0, 0, 0, 0},
         MsgProperty::make(0x0037, 0x001F, {'H', 0, 'i', 0}, 6)},
        {"string8 terminators", 0x0E04, 0x001E, {'a', 'b', 0, 0}, MsgProperty::make(0x0E04, 0x001E, {'a', 'b'}, 6)},
        {"binary unchanged", 0x0FF9, 0x0102, {0, 1, 0, 0}, MsgProperty::make(0x0FF9, 0x0102, {0, 1, 0, 0}, 6)},
        {"boolean", 0x0E1B, 0x000B, {1}, MsgProperty::make(0x0E1B, 0x000B, {1}, 6)},
        {"object left out", 0x3701, 0x000D, {1, 2, 3, 4, 5, 6, 7, 8}, std::nullopt},
        {"mv long", 0x6001, 0x1003, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0},
         MsgProperty::make_multi(0x6001, 0x1003, {{1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}}, 6)},
        {"mv unicode trimmed", 0x6002, 0x101F, mv_unicode,
         MsgProperty::make_multi(0x6002, 0x101F, {{'a', 0}, {'b', 0}}, 6)},
        {"named numeric", 0x8005, 0x0003, {7, 0, 0, 0}, MsgProperty::make(0x8000, 0x0003, {7, 0, 0, 0}, 6)},
        {"named undefined", 0x8010, 0x0003, {7, 0, 0, 0}, std::nullopt},
        {"named object", 0x8002, 0x000D, {7, 0, 0, 0}, std::nullopt},
    };
    MsgModelConversion conversion(*store_->file, names);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = convert_msg_property(conversion, c.id, c.type, c.value);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        // A property that is left out is a success with an empty optional, not an error.
        EXPECT_EQ(*got, c.expected);
    }
    // The object is left out before its name is looked up: only 0x8010 counts.
    EXPECT_EQ(conversion.dropped_named_values, 1u);
    // Just 0x8005 was given an ID. The object under 0x8002 has a defined name but was left out
    // before it could take one.
    EXPECT_EQ(conversion.msg_names.size(), 1u);
}

// .msg named-property IDs end at 0xFFFE: 32,767 distinct named properties
// take 0x8000..0xFFFE and still write; one more fails the message instead of
// wrapping into the ordinary property IDs.
TEST_F(MsgPropertyConversion, NamedIdsStopBeforeWrappingPastFFFE) {
    // Defines 32,768 names, one more than the limit. Entry i belongs to source ID 0x8000 + i and
    // has the numeric name 0x10000 + i.
    NameToIdMap names;
    for (uint32_t i = 0; i <= 0x7FFF; ++i)
        names.entries.push_back(testing::named_entry(uint32_t{0x10000 + i}, 1, static_cast<uint16_t>(i)));
    const NamedPropertyIndex index(names);
    MsgModelConversion conversion(*store_->file, names, &index);
    MsgMessage message;
    // Used from the top down, so new IDs and source IDs differ.
    for (uint32_t n = 0; n < kMaxMsgNamedProperties; ++n) {
        // Source 0xFFFF becomes 0x8000, 0xFFFE becomes 0x8001, and the last turn, n = 32,766,
        // takes 0x8001 to 0xFFFE. That leaves 0x8000 as the one source ID not yet used.
        const auto source = static_cast<uint16_t>(0xFFFF - n);
        auto got = convert_msg_property(conversion, source, 0x0003, u32_le_bytes(n));
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        ASSERT_TRUE(got->has_value());
        ASSERT_EQ((*got)->id, 0x8000 + n);
        // Nine of the values are kept for the message written at the end: those at multiples of
        // 4096 and the last. The name map still holds all of the names.
        if (n % 4096 == 0 || n + 1 == kMaxMsgNamedProperties) message.properties.push_back(**got);
    }
    // The map is ordered by ID, so its last entry has the highest one. It came from source 0x8001,
    // entry 1, hence the name 0x10001.
    EXPECT_EQ(conversion.msg_names.rbegin()->first, 0xFFFE);
    EXPECT_EQ(conversion.msg_names.at(0xFFFE).name, (std::variant<uint32_t, std::string>(uint32_t{0x10001})));
    // A source ID seen before still maps.
    auto again = convert_msg_property(conversion, 0xFFFF, 0x0003, u32_le_bytes(1));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)->id, 0x8000);

    // The unused source ID needs a new number, which would be 0xFFFF, past the end of the range.
    auto past = convert_msg_property(conversion, 0x8000, 0x0003, u32_le_bytes(1));
    ASSERT_FALSE(past.has_value());
    EXPECT_STREQ(past.error().code(), "PST-X008");
    EXPECT_EQ(past.error().to_string(),
              "cannot copy: named property 0x8000: more than 32767 named properties in one message (a .msg file "
              "numbers them 0x8000 to 0xFFFE)");
    // The refused name has left nothing behind in the map.
    EXPECT_EQ(conversion.msg_names.size(), kMaxMsgNamedProperties);

    // With the map full to its limit, the writer must still accept the message.
    message.named_properties = conversion.msg_names;
    auto bytes = write_msg(message);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
}

}  // namespace
}  // namespace kelvane
