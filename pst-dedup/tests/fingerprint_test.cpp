/*
 * Pins the byte layout of duplicate keys and shows which differences between two messages change
 * them. The early tests feed hand-made values to the field writers, the class check and the
 * keyword lookup. The later ones build a store image in memory, load it back and compare the keys
 * of plan messages 0 and 1. An edit is handed in while the image is built, so the loaded store
 * already holds it; embedded_pair adds one step, hanging an inner message on each host before it
 * calls pair_store. Expected bytes are spelled out with u64, bytes_of and cat, independently of
 * the writers under test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dedup_fixtures.hpp"
#include "kelvane/pst-dedup/fingerprint/fingerprint.hpp"
#include "kelvane/pst-format/catalog/guids.hpp"
#include "kelvane/pst-format/catalog/property_types.hpp"
#include "kelvane/pst-merge/digest.hpp"

namespace kelvane {
namespace {

using testing::plan_message_nid;

// The iterators do not convert to uint8_t, so the braces choose the range constructor. The result
// holds the characters alone, with no terminator or length; callers put a u64 length in front.
std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Eight bytes, lowest first: u64(7) is 07 followed by seven zero bytes.
std::vector<uint8_t> u64(uint64_t v) {
    std::vector<uint8_t> out;
    append_u64_le(out, v);
    return out;
}

// A braced part such as {0x00} becomes a vector of one zero byte, not an empty one, so presence
// bytes can be written in place between the other parts.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A field is the name's length, the name and a presence byte. A present value adds its own length
// and bytes, and an absent one ends at the presence byte.
TEST(DedupFingerprint, FieldEncodings) {
    DuplicateKey key;
    // Present but empty still writes a length: 8 + 7 + 1 + 8 = 24 bytes, the same 24 that
    // ContentKeysOfEditedPairs cuts from the front of a key.
    write_fingerprint_text(key, "message", std::span<const uint8_t>());
    EXPECT_EQ(key, cat({u64(7), bytes_of("message"), {0x01}, u64(0)}));
    // The writers append to the key, so it is emptied before each new field.
    key.clear();
    // An absent value ends after 0x00 with no length, which keeps it apart from the empty value
    // above.
    write_fingerprint_text(key, "html", std::nullopt);
    EXPECT_EQ(key, cat({u64(4), bytes_of("html"), {0x00}}));
    key.clear();
    const std::vector<uint8_t> value = {0xAA, 0xBB};
    write_fingerprint_text(key, "x", std::span<const uint8_t>(value));
    EXPECT_EQ(key, cat({u64(1), bytes_of("x"), {0x01}, u64(2), {0xAA, 0xBB}}));
    key.clear();
    // The value bytes are the number 5, lowest byte first. The id 0x3705 does not appear in the
    // expected bytes; the field name stands for it.
    const LogicalProperty p{{0x05, 0x00, 0x00, 0x00}, 0x3705, kPtLong};
    write_fingerprint_property(key, "method", &p);
    // The value is the two-byte property type 0x0003 and then the four data bytes, hence a length
    // of 6. With the type inside, equal bytes of different types give different fields.
    EXPECT_EQ(key, cat({u64(6), bytes_of("method"), {0x01}, u64(6), {0x03, 0x00, 0x05, 0x00, 0x00, 0x00}}));
    key.clear();
    // A null property pointer is written as an absent field, just like nullopt for text.
    write_fingerprint_property(key, "data", nullptr);
    EXPECT_EQ(key, cat({u64(4), bytes_of("data"), {0x00}}));
}

// Case does not count, and a longer class matches only after a dot: "IPM.Post.Rss" is in,
// "IPM.Notes" is out. A report needs a further part behind the reported class, so
// "REPORT.IPM.Note" alone is compared exactly.
TEST(DedupFingerprint, ClassesComparedByContent) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"IPM.Note", true},           {"ipm.note", true},           {"IPM.Note.SMIME", true},
        {"IPM.Post", true},           {"IPM.Post.Rss", true},       {"REPORT.IPM.Note.NDR", true},
        {"Report.IPM.Note.IPNRN", true}, {"REPORT.IPM.Post.DR", true}, {"IPM.Notes", false},
        {"IPM.Appointment", false},   {"IPM.Contact", false},       {"IPM.Schedule.Meeting.Request", false},
        {"REPORT.IPM.Note", false},   {"REPORT.IPM.Appointment.NDR", false}, {"IPM", false},
        {"", false},
    };
    for (const auto& [message_class, by_content] : cases) EXPECT_EQ(is_content_keyed_class(message_class), by_content) << message_class;
}

TEST(DedupFingerprint, KeywordsLookup) {
    using testing::named_lid;
    using testing::named_string;
    const PropertySetGuid other = testing::kOtherSet;
    struct Case {
        std::vector<PropertySetGuid> guids;
        std::vector<NamedPropertyEntry> entries;
        std::optional<uint16_t> id;
    };
    // In named_string the second argument is the property set index and the third is added to
    // 0x8000 to give the id. Index 2 is the public strings set itself, while 3 and up count into
    // guids from zero: in the second row 3 is the other set and is passed over, 4 is
    // kPsPublicStrings, and the answer is 0x8000 + 2. An index past the end of guids skips that
    // entry and the search goes on.
    const std::vector<Case> cases = {
        {{}, {named_string("Keywords", 2, 4)}, 0x8004},
        {{other, kPsPublicStrings}, {named_string("Keywords", 3, 1), named_string("Keywords", 4, 2)}, 0x8002},
        {{}, {named_string("Keywords", 1, 0), named_string("Keywords", 0, 1)}, std::nullopt},  // PS_MAPI, none
        {{}, {named_string("keywords", 2, 0)}, std::nullopt},                                   // case counts
        {{}, {named_string("Keywords", 7, 0), named_string("Keywords", 2, 3)}, 0x8003},         // beyond the stream
        {{}, {named_lid(0x1234, 2, 0)}, std::nullopt},
        {{}, {}, std::nullopt},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        NameToIdMap map;
        map.guids = cases[i].guids;
        map.entries = cases[i].entries;
        EXPECT_EQ(find_keywords_property_id(map), cases[i].id) << i;
    }
}

// Owns the loaded image, because each key is read from the file at the time of the call. Messages
// are named by plan number, and a failed read comes back as an error in the result.
struct KeyedStore {
    testing::LoadedImage store;
    WriterResult<DuplicateKey> key(uint32_t k, DedupMode mode = DedupMode::content) const {
        return fingerprint_message(store.file, plan_message_nid(k), store.names, mode);
    }
};

// Two messages of one folder (plan messages 0 and 1), made from `a` and `b`
// and then edited.
KeyedStore pair_store(const PlanMessage& a, const PlanMessage& b, const testing::NodeEdit& edit = {}) {
    using namespace testing;
    return KeyedStore{load_image_store(build_store(store_plan("Pair", {plan_folder("Inbox", {a, b})}, 0x33), edit))};
}

// Each row changes one thing in the second message and says whether the content keys must still
// agree.
TEST(DedupFingerprint, ContentKeysOfEditedPairs) {
    using namespace testing;
    const PlanMessage note = rich_message("Same", "Text\r\n");
    // Sets one property, whichever it is given, on message 1 only; message 0 stays as planned and
    // serves as the reference.
    const auto body = [](LogicalProperty p) {
        return [p](std::vector<OutputNode>& nodes) { set_node_properties(nodes, plan_message_nid(1), {p}); };
    };
    struct Case {
        std::string name;
        PlanMessage a, b;
        NodeEdit edit;
        bool equal;
    };
    PlanMessage other_inner = note;
    other_inner.text_body = "Texts\r\n";
    PlanMessage other_subject = note;
    PlanMessage cc = note;
    // Type 2 is MAPI's Cc. The rest of the recipient is untouched, so only the type can part the
    // keys.
    cc.recipients[0].recipient_type = 2;
    // The planned "Text\r\n" must match both "Text\n\n" as 8-bit text and "Text\r\r" as Unicode,
    // so neither a body's string type nor the choice between CR and LF counts. The sender name
    // gets no such leniency: setting it as 8-bit text changes the key.
    const std::vector<Case> cases = {
        {"same plan", note, note, {}, true},
        {"one inner character", note, other_inner, {}, false},
        {"a recipient's type", note, cc, {}, false},
        {"body as 8-bit text", note, note, body(string8_property(kPidTagBody, "Text\n\n")), true},
        {"body as Unicode with CR", note, note, body(unicode_property(kPidTagBody, "Text\r\r")), true},
        {"empty body against a body", note, note, body(unicode_property(kPidTagBody, "")), false},
        {"sender name as 8-bit text", note, note, body(string8_property(kPidTagSenderName, "Sender")), false},
        {"a property outside the fields", note, note, body(long_property(testing::kPidTagLastVerbExecuted, 1)), true},
        {"importance", note, note, body(long_property(kPidTagImportance, 2)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const KeyedStore s = pair_store(c.a, c.b, c.edit);
        auto a = s.key(0);
        auto b = s.key(1);
        // Both keys are dereferenced below, so a failed read has to end the test here.
        ASSERT_TRUE(a.has_value() && b.has_value());
        EXPECT_EQ(*a == *b, c.equal);
        // The content key starts with the "message" field and the class.
        EXPECT_EQ(std::vector<uint8_t>(a->begin(), a->begin() + 24), cat({u64(7), bytes_of("message"), {0x01}, u64(0)}));
    }
}

// Message 0 is planned with an empty text and message 1 gets an explicit empty body property. The
// first search below also shows that the plan's empty text leaves the property out.
TEST(DedupFingerprint, MessageWithoutBodyDiffersFromEmptyBody) {
    using namespace testing;
    PlanMessage none = rich_message("Bodiless", "");
    const KeyedStore s = pair_store(none, none, [](std::vector<OutputNode>& nodes) {
        set_node_properties(nodes, plan_message_nid(1), {unicode_property(kPidTagBody, "")});
    });
    auto a = s.key(0);
    auto b = s.key(1);
    ASSERT_TRUE(a.has_value() && b.has_value());
    // The two patterns share their first 12 bytes and part at the presence byte, 0x00 against
    // 0x01.
    const std::vector<uint8_t> absent = cat({u64(4), bytes_of("body"), {0x00}});
    const std::vector<uint8_t> empty = cat({u64(4), bytes_of("body"), {0x01}, u64(0)});
    // The body field comes after others, so it is searched for rather than read at a fixed offset.
    // The length in front of the name keeps ordinary text containing "body" from matching.
    EXPECT_NE(std::search(a->begin(), a->end(), absent.begin(), absent.end()), a->end());
    EXPECT_NE(std::search(b->begin(), b->end(), empty.begin(), empty.end()), b->end());
}

TEST(DedupFingerprint, CategoriesThroughTheNameMap) {
    using namespace testing;
    const PlanMessage note = rich_message("Tagged", "T\r\n");
    // Besides the keyword, the two messages get different values, 1 and 2, in a second named
    // property, so even the "red", "red" pair is not identical.
    const auto tagged = [](std::string first, std::string second) {
        // The strings are captured by value, since the edit runs after this call has returned.
        return [=](std::vector<OutputNode>& nodes) {
            // Ids of named properties mean something only through the store's name map, so the map
            // is set together with them.
            set_name_map(nodes, alpha_names());
            set_node_properties(nodes, plan_message_nid(0), {unicode_property(kAlphaKeywords, first), long_property(kAlphaCommon, 1)});
            set_node_properties(nodes, plan_message_nid(1), {unicode_property(kAlphaKeywords, second), long_property(kAlphaCommon, 2)});
        };
    };
    const KeyedStore same = pair_store(note, note, tagged("red", "red"));
    const KeyedStore differ = pair_store(note, note, tagged("red", "blue"));
    EXPECT_EQ(*same.key(0), *same.key(1));  // the other named property does not count
    EXPECT_NE(*differ.key(0), *differ.key(1));
    // Exact mode sees the 1 against 2 that content mode ignores.
    EXPECT_NE(*same.key(0, DedupMode::exact), *same.key(1, DedupMode::exact));
}

// A class outside the content-keyed ones falls back to the exact key even in content mode, so the
// last-verb property, ignored for notes above, separates two appointments.
TEST(DedupFingerprint, OtherClassesUseTheirExactKey) {
    using namespace testing;
    PlanMessage appointment = rich_message("Meeting", "Room\r\n");
    appointment.message_class = "IPM.Appointment";
    const KeyedStore s = pair_store(appointment, appointment, [](std::vector<OutputNode>& nodes) {
        set_node_properties(nodes, plan_message_nid(1), {long_property(kPidTagLastVerbExecuted, 1)});
    });
    auto content = s.key(0);
    auto exact = s.key(0, DedupMode::exact);
    ASSERT_TRUE(content.has_value() && exact.has_value());
    // An empty "exact" field of 22 bytes goes in front, and the exact key follows without a length
    // of its own. The first byte is then 5, where a content-keyed message has 7, so the two kinds
    // of key cannot be equal.
    EXPECT_EQ(*content, cat({u64(5), bytes_of("exact"), {0x01}, u64(0), *exact}));
    EXPECT_NE(*s.key(0), *s.key(1));
}

// The exact key is the whole stream that write_message_digest feeds its sink, not a hash of it, so
// equal keys mean equal streams.
TEST(DedupFingerprint, ExactKeyIsTheDigestStream) {
    using namespace testing;
    const PlanMessage note = rich_message("Same", "Text\r\n");
    const KeyedStore s = pair_store(note, note);
    BufferDigestSink sink;
    ASSERT_TRUE(write_message_digest(s.store.file, plan_message_nid(0), s.store.names, sink));
    EXPECT_EQ(*s.key(0, DedupMode::exact), sink.bytes);
}

TEST(DedupFingerprint, MissingNodeIsM001InBothModes) {
    using namespace testing;
    const KeyedStore s = pair_store(rich_message("A", "a"), rich_message("B", "b"));
    for (const DedupMode mode : {DedupMode::exact, DedupMode::content}) {
        // The low five bits of 0x7FFFE4 are 0x04, the type of a message node, so the id is well
        // formed and simply not in the store.
        auto key = fingerprint_message(s.store.file, 0x7FFFE4, s.store.names, mode);
        ASSERT_FALSE(key.has_value());
        EXPECT_STREQ(key.error().code(), "PST-M001");
        EXPECT_NE(key.error().to_string().find("message node 0x7FFFE4 not found"), std::string::npos) << key.error().to_string();
    }
}

// Embedded messages: message 0 and 1 each carry `inner` (and 1 `other` when
// given) as an attached message.
KeyedStore embedded_pair(const PlanMessage& inner_a, const PlanMessage& inner_b,
                         const std::function<void(OutputNode&)>& edit_host = {}) {
    using namespace testing;
    // The inner messages come from a separate plan that is only turned into a node list, which
    // gives finished message nodes to hang on the hosts.
    auto inner_nodes = store_node_list(store_plan("Inner", {plan_folder("Inner", {inner_a, inner_b})}, 0x71));
    EXPECT_TRUE(inner_nodes.has_value());
    const OutputNode first = *find_output_node(inner_nodes->nodes, plan_message_nid(0));
    const OutputNode second = *find_output_node(inner_nodes->nodes, plan_message_nid(1));
    PlanMessage host = rich_message("Host", "Carries one\r\n");
    // An ordinary file attachment comes first, so the embedded message is not the host's only
    // attachment.
    host.attachments.push_back(plan_attachment("file.bin", byte_pattern(300, 2)));
    // The captures by reference hold because the edit runs inside pair_store, while first and
    // second still exist.
    return pair_store(host, host, [&](std::vector<OutputNode>& nodes) {
        embed_message(nodes, plan_message_nid(0), first);
        embed_message(nodes, plan_message_nid(1), second);
        // Runs after embedding, so the edit finds the attachment in place. Only message 1 is
        // changed; message 0 stays intact for comparison.
        if (edit_host) edit_host(*find_output_node(nodes, plan_message_nid(1)));
    });
}

TEST(DedupFingerprint, AttachedMessagesAreComparedByTheirContent) {
    using namespace testing;
    const PlanMessage inner = rich_message("Inner", "Inside\r\n");
    PlanMessage changed = inner;
    changed.text_body = "Inside!\r\n";
    const KeyedStore same = embedded_pair(inner, inner);
    const KeyedStore differ = embedded_pair(inner, changed);
    auto a = same.key(0);
    ASSERT_TRUE(a.has_value()) << a.error().to_string();
    EXPECT_EQ(*a, *same.key(1));
    EXPECT_NE(*differ.key(0), *differ.key(1));
    // An empty "embedded" field directly followed by a "message" field shows that the inner
    // message's own content key is written inline, not as a digest.
    const std::vector<uint8_t> marker = cat({u64(8), bytes_of("embedded"), {0x01}, u64(0), u64(7), bytes_of("message")});
    EXPECT_NE(std::search(a->begin(), a->end(), marker.begin(), marker.end()), a->end());
}

// The attached message's attachment, found in a host node.
SubnodeSpec* embedding_attachment(OutputNode& host) {
    // Stays null when the host has no attachment. The pointer leads into host.subnodes and holds
    // only until that vector changes size.
    SubnodeSpec* found = nullptr;
    // The loop has no break, so the last match wins and the host's own file attachment is passed
    // over. The low five bits of a node id give its type.
    for (SubnodeSpec& s : host.subnodes)
        if ((s.nid & 0x1F) == nid::kTypeAttachment) found = &s;  // embed_message adds it last
    return found;
}

TEST(DedupFingerprint, AnObjectIsAnAttachedMessageOnlyWithMethodFive) {
    using namespace testing;
    const PlanMessage inner = rich_message("Inner", "Inside\r\n");
    PlanMessage changed = inner;
    changed.text_body = "Other\r\n";
    // Method 6 (an OLE object) on both hosts: the objects are compared by
    // their subnodes' content, never read as messages.
    const auto ole = [](OutputNode& host) {
        SubnodeSpec* attachment = embedding_attachment(host);
        ASSERT_NE(attachment, nullptr);
        // The children are passed along because property values may be stored in subnodes instead
        // of in the data itself.
        auto map = read_property_map(attachment->data.chunks(), attachment->children);
        ASSERT_TRUE(map.has_value());
        (*map)[kPidTagAttachMethod] = PropertyMapValue{kPtLong, {6, 0, 0, 0}};
        // A property context is encoded as a whole, so changing one value means listing every
        // property again and building the node anew. The existing children go in as well, to keep
        // the object the attachment points to.
        std::vector<LogicalProperty> list;
        for (auto& [id, v] : *map) list.push_back(LogicalProperty{v.value, id, v.prop_type});
        auto encoded = encode_property_node(attachment->nid, 0, list, std::vector<SubnodeSpec>(attachment->children));
        ASSERT_TRUE(encoded.has_value());
        *attachment = SubnodeSpec(attachment->nid, std::move(encoded->data), std::move(encoded->subnodes));
    };
    // The edit reaches message 1, which also holds the inner text "Other", so key(1) is the one
    // examined.
    const KeyedStore s = embedded_pair(inner, changed, ole);
    auto key = s.key(1);
    ASSERT_TRUE(key.has_value()) << key.error().to_string();
    const std::vector<uint8_t> marker = cat({u64(8), bytes_of("embedded")});
    // The value length is 2 + 32: the object type 0x000D in two bytes, then the digest.
    const std::vector<uint8_t> data = cat({u64(4), bytes_of("data"), {0x01}, u64(2 + 32), {0x0D, 0x00}});
    const std::vector<uint8_t> inner_body = bytes_of("Other");
    // The host's own attachment is by value; the object is its 32-byte digest.
    EXPECT_NE(std::search(key->begin(), key->end(), data.begin(), data.end()), key->end());
    size_t embedded_markers = 0;
    // Moves one byte past each hit before searching again, so overlapping matches would be counted
    // too.
    for (auto it = key->begin(); (it = std::search(it, key->end(), marker.begin(), marker.end())) != key->end(); ++it) ++embedded_markers;
    EXPECT_EQ(embedded_markers, 0u);
    EXPECT_EQ(std::search(key->begin(), key->end(), inner_body.begin(), inner_body.end()), key->end());
}

TEST(DedupFingerprint, MissingAttachedMessageSubnodeIsL006) {
    using namespace testing;
    const PlanMessage inner = rich_message("Inner", "Inside\r\n");
    const KeyedStore s = embedded_pair(inner, inner, [](OutputNode& host) {
        SubnodeSpec* attachment = embedding_attachment(host);
        ASSERT_NE(attachment, nullptr);
        // Removes the message subnode but leaves the attachment's properties alone, so it still
        // declares an embedded message that is no longer there.
        std::erase_if(attachment->children, [](const SubnodeSpec& c) { return (c.nid & 0x1F) == 0x04; });
    });
    auto key = s.key(1);
    ASSERT_FALSE(key.has_value());
    EXPECT_STREQ(key.error().code(), "PST-L006");
    EXPECT_NE(key.error().to_string().find("embedded message subnode missing"), std::string::npos) << key.error().to_string();
    // The failure belongs to one message: its neighbour in the same store still gets a key.
    EXPECT_TRUE(s.key(0).has_value());
}

}  // namespace
}  // namespace kelvane
