// write_msg then read_msg gives the model back for a table of messages; the
// written files open in python3-olefile without problems, with the fixed
// time stamps, and their bytes are the ones the layout pins.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kelvane/pst-msg/cfb/cfb_times.hpp"
#include "kelvane/pst-msg/msg_reader.hpp"
#include "kelvane/pst-msg/msg_writer.hpp"
#include "msg_fixtures.hpp"
#include "olefile_probe.hpp"

namespace kelvane {
namespace {

using testing::bytes_of;
using testing::pattern;
using testing::prop;
using testing::utf16_of;

// The bytes are in stored order: PinnedBytes expects the property set stream of the named-property
// map to hold this array unchanged. Neither this set nor kThirdGuid has a fixed index, so the
// writer has to list both in that stream.
const PropertySetGuid kOtherGuid = {0x08, 0x20, 0x06, 0x00, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
const PropertySetGuid kThirdGuid = {0x86, 0x03, 0x02, 0x00, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};

// Base for most table cases. The subject is the same text as the case name or level, and it passes
// a fourth argument to prop that the other two properties leave at its default, so the round trip
// also covers a value other than the default.
MsgMessage note(std::string_view subject) {
    MsgMessage m;
    m.properties.push_back(prop(0x001A, 0x001F, utf16_of("IPM.Note")));
    m.properties.push_back(prop(0x0037, 0x001F, utf16_of(subject), 6));
    m.properties.push_back(prop(0x1000, 0x001F, utf16_of("Body text\r\n")));
    return m;
}

// Value 1 in 0x3705 goes with content held as plain bytes in 0x3701; embedded_attachment uses 5
// and carries a message instead. The data is taken by value and moved in, so large patterns are
// not copied again.
MsgAttachment file_attachment(std::string_view name, MsgBytes data) {
    MsgAttachment a;
    a.properties.push_back(prop(0x3705, 0x0003, {1, 0, 0, 0}));
    a.properties.push_back(prop(0x3707, 0x001F, utf16_of(name)));
    a.properties.push_back(prop(0x3701, 0x0102, std::move(data)));
    return a;
}

// The attachment takes ownership of the inner message. No 0x3701 property is added here: the
// writer makes that entry itself from `embedded`, which is why PinnedBytes counts three entries
// for these two properties.
MsgAttachment embedded_attachment(MsgMessage inner) {
    MsgAttachment a;
    a.properties.push_back(prop(0x3705, 0x0003, {5, 0, 0, 0}));
    a.properties.push_back(prop(0x3707, 0x001F, utf16_of("inner.msg")));
    a.embedded = std::make_unique<MsgMessage>(std::move(inner));
    return a;
}

// Each pair is a trace name and a model that write_msg must accept and read_msg must return equal.
// A case added here has to stay within the writer's limits; refused models belong in
// RefusesWhatItCannotWriteFaithfully.
std::vector<std::pair<std::string, MsgMessage>> messages() {
    std::vector<std::pair<std::string, MsgMessage>> out;

    MsgMessage types = note("every property type");
    // One property per type, each under its own ID so that no two share a value stream. Fixed-size
    // values are little-endian bytes, for example 34 12 for 0x1234 and 00 00 80 3F for the float
    // 1.0. The three empty string and binary values must come back as present but empty.
    const std::vector<MsgProperty> singles = {
        prop(0x6000, 0x0002, {0x34, 0x12}),
        prop(0x6001, 0x0003, {1, 2, 3, 4}, 2),
        prop(0x6002, 0x0004, {0, 0, 0x80, 0x3F}),
        prop(0x6003, 0x0005, pattern(8, 1)),
        prop(0x6004, 0x0006, pattern(8, 2)),
        prop(0x6005, 0x0007, pattern(8, 3)),
        prop(0x6006, 0x000A, {5, 0, 4, 0x80}),
        prop(0x6007, 0x000B, {1}),
        prop(0x6008, 0x0014, pattern(8, 4)),
        prop(0x6009, 0x0040, pattern(8, 5)),
        prop(0x600A, 0x001E, bytes_of("eight-bit text")),
        prop(0x600B, 0x001F, utf16_of("unicode text")),
        prop(0x600C, 0x0048, pattern(16, 6)),
        prop(0x600D, 0x0102, pattern(300, 7)),
        prop(0x600E, 0x001E, {}),
        prop(0x600F, 0x001F, {}),
        prop(0x6010, 0x0102, {}),
        // Types outside the list: a raw 8-byte field, and values that do not
        // fill it, kept whole in a value stream.
        prop(0x6011, 0x0001, pattern(8, 8)),
        prop(0x6012, 0x00FB, pattern(20, 9)),
        prop(0x6013, 0x00FD, {7, 7, 7}),
        prop(0x6014, 0x00FE, {}),
    };
    types.properties.insert(types.properties.end(), singles.begin(), singles.end());
    out.emplace_back("every property type", std::move(types));

    MsgMessage multi = note("multi-value streams");
    // Wraps make_multi so that each line below shows just ID, type and values. The types are the
    // single-valued ones with bit 0x1000 set, for example 0x0003 becomes 0x1003.
    auto mv = [](uint16_t id, uint16_t type, std::vector<MsgBytes> values) {
        return MsgProperty::make_multi(id, type, std::move(values));
    };
    multi.properties.push_back(mv(0x6100, 0x1002, {{1, 0}, {2, 0}, {3, 0}}));
    multi.properties.push_back(mv(0x6101, 0x1003, {{1, 0, 0, 0}}));
    multi.properties.push_back(mv(0x6102, 0x1004, {{0, 0, 0, 0}, {0, 0, 0x80, 0x3F}}));
    multi.properties.push_back(mv(0x6103, 0x1005, {pattern(8, 1), pattern(8, 2)}));
    multi.properties.push_back(mv(0x6104, 0x1006, {pattern(8, 3)}));
    multi.properties.push_back(mv(0x6105, 0x1007, {pattern(8, 4)}));
    multi.properties.push_back(mv(0x6106, 0x100A, {{1, 2, 3, 4}}));
    multi.properties.push_back(mv(0x6107, 0x100B, {{1}, {0}, {1}}));
    multi.properties.push_back(mv(0x6108, 0x1014, {pattern(8, 5), pattern(8, 6), pattern(8, 7)}));
    multi.properties.push_back(mv(0x6109, 0x1040, {pattern(8, 8)}));
    multi.properties.push_back(mv(0x610A, 0x1048, {pattern(16, 9), pattern(16, 10)}));
    // The empty string stands between two others, so dropping it would shift "three" to index 1
    // and break the comparison.
    multi.properties.push_back(mv(0x610B, 0x101E, {bytes_of("one"), {}, bytes_of("three")}));
    multi.properties.push_back(mv(0x610C, 0x101F, {utf16_of("alpha"), utf16_of("beta")}));
    // Mixes three storage situations in one property: 3 bytes fit the mini stream, the middle
    // value is empty, and 5000 bytes exceed the 4096-byte cutoff and go to regular sectors.
    multi.properties.push_back(mv(0x610D, 0x1102, {pattern(3, 11), {}, pattern(5000, 12)}));
    // Lists without values, one of a variable-size type and one of a fixed-size type: both must
    // read back as multi-valued properties with zero values, not vanish.
    multi.properties.push_back(mv(0x610E, 0x101F, {}));
    multi.properties.push_back(mv(0x610F, 0x1003, {}));
    out.emplace_back("multi-value streams", std::move(multi));

    MsgMessage named = note("named properties");
    // The explicit uint32_t or std::string selects a numeric or a string name. The cases include
    // the extremes 0 and 0xFFFFFFFF, an empty string name, and a UTF-8 name whose last character
    // takes four bytes and so needs a surrogate pair: 6 UTF-16 units, 12 bytes, in the file.
    const std::vector<MsgNamedProperty> names = {
        {kPsMapi, uint32_t{0x8233}},
        {kPsPublicStrings, std::string("Keywords")},
        {kOtherGuid, uint32_t{0x8503}},
        {kOtherGuid, std::string("x-custom-header")},
        {kThirdGuid, std::string("\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80")},
        {kThirdGuid, std::string()},
        {kPsMapi, uint32_t{0}},
        {kPsPublicStrings, uint32_t{0xFFFFFFFF}},
    };
    // IDs must run from 0x8000 without a gap or write_msg refuses the map. Each property's value
    // is its own index, so 0x8002 holds 2 and a mix-up between IDs shows in the comparison.
    for (size_t i = 0; i < names.size(); ++i) {
        named.named_properties[static_cast<uint16_t>(0x8000 + i)] = names[i];
        named.properties.push_back(prop(static_cast<uint16_t>(0x8000 + i), 0x0003, {uint8_t(i), 0, 0, 0}));
    }
    out.emplace_back("named properties", std::move(named));

    MsgMessage crowd = note("2048 recipients and 2048 attachments");
    // 2048 is the most the writer accepts of either kind, so this case sits exactly on both
    // limits.
    for (int i = 0; i < 2048; ++i) {
        MsgRecipient r;
        r.properties.push_back(prop(0x3001, 0x001F, utf16_of(fmt::format("Person {}", i))));
        r.properties.push_back(prop(0x0C15, 0x0003, {uint8_t(1 + i % 3), 0, 0, 0}));
        crowd.recipients.push_back(std::move(r));
        // Sizes cycle from 0 to 69 bytes, so the files include empty streams and ones just below,
        // at and above the 64-byte mini sector. The pattern seed wraps at 256.
        crowd.attachments.push_back(file_attachment(fmt::format("f{}.txt", i), pattern(i % 70, uint8_t(i))));
    }
    out.emplace_back("2048 recipients and 2048 attachments", std::move(crowd));

    // 65 levels: the top-level message and 64 embedded ones below it.
    MsgMessage deep = note("level 64");
    // Builds from the inside out: the innermost message "level 64" exists already, and each pass
    // moves it into an attachment of a new outer one. After the pass for level 0, `deep` is the
    // top-level message.
    for (int level = 63; level >= 0; --level) {
        MsgMessage outer = note(fmt::format("level {}", level));
        outer.attachments.push_back(embedded_attachment(std::move(deep)));
        deep = std::move(outer);
    }
    out.emplace_back("embedded messages 64 deep", std::move(deep));

    MsgMessage sizes = note("mini-stream and large-stream values");
    // The sizes sit on both sides of two boundaries: 63 and 64 bytes around a full mini sector,
    // and 4095 and 4096 around the cutoff where a stream moves from the mini stream to regular
    // sectors. The 1 MiB value needs a chain of 2048 sectors of 512 bytes.
    for (size_t n : {size_t(1), size_t(63), size_t(64), size_t(4095), size_t(4096), size_t(4097), size_t(1) << 20})
        sizes.attachments.push_back(file_attachment(fmt::format("{}.bin", n), pattern(n, uint8_t(n))));
    // The embedded message has a recipient and an attachment of its own, so writer and reader must
    // handle both below the top level, with the storage names starting again inside the inner
    // message.
    MsgMessage inner = note("inner with its own attachment");
    inner.attachments.push_back(file_attachment("nested.bin", pattern(10000, 3)));
    MsgRecipient r;
    r.properties.push_back(prop(0x3003, 0x001E, bytes_of("someone@example.com")));
    inner.recipients.push_back(r);
    sizes.attachments.push_back(embedded_attachment(std::move(inner)));
    out.emplace_back("mini-stream and large-stream values", std::move(sizes));

    out.emplace_back("empty message", MsgMessage{});
    // A recipient and an attachment without properties still count: they must come back as one
    // element each, not be skipped as empty.
    MsgMessage blank;
    blank.recipients.emplace_back();
    blank.attachments.emplace_back();
    out.emplace_back("empty recipient and attachment", std::move(blank));
    return out;
}

TEST(MsgRoundTrip, WrittenMessagesReadBackAndPassOlefile) {
    for (const auto& [name, message] : messages()) {
        SCOPED_TRACE(name);
        auto bytes = write_msg(message);
        ASSERT_TRUE(bytes) << bytes.error().to_string();
        // A second write of the same model must give identical bytes, so nothing that varies
        // between calls, such as the clock or a random value, may reach the file.
        auto again = write_msg(message);
        ASSERT_TRUE(again);
        EXPECT_EQ(*bytes, *again) << "not deterministic";
        auto back = read_msg(*bytes);
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_TRUE(*back == message);

        auto cfb = CfbReader::open(*bytes);
        ASSERT_TRUE(cfb);
        EXPECT_EQ(cfb->major_version(), 3);
        // Time stamps: the root only a modification time, every other
        // storage both, streams none.
        const CfbEntryInfo root = cfb->info(CfbReader::kRoot);
        EXPECT_EQ(root.creation_time, 0u);
        EXPECT_EQ(root.modification_time, kFiletimeUnixEpoch);
        // The rule in the callback fits entries below the root only. The root has creation time 0,
        // so it would fail the storage branch and is checked separately above.
        cfb->walk([&](const std::string& path, CfbEntryId id) {
            const CfbEntryInfo info = cfb->info(id);
            const uint64_t want = info.is_storage ? kFiletimeUnixEpoch : 0;
            EXPECT_EQ(info.creation_time, want) << path;
            EXPECT_EQ(info.modification_time, want) << path;
        });

        // The checks above need no olefile and have already run for this message; `continue` skips
        // just the comparison with the independent reader. In CI, FAIL ends the whole test
        // instead.
        if (!testing::have_olefile()) {
            if (testing::in_ci()) FAIL() << "python3-olefile is not installed";
            continue;
        }
        // olefile opens each stream in a time that grows with the mini
        // stream, so the crowd gets the structural check alone.
        if (message.recipients.size() + message.attachments.size() > 1000) {
            // The probe prints nothing when it finds no problem, so the empty string is the
            // passing result. The crowd reaches this branch with 2048 + 2048 = 4096 entries; the
            // other cases stay far below the threshold.
            EXPECT_EQ(testing::run_probe("check", *bytes), "");
            continue;
        }
        // "== check" directly followed by "== list" means the check section is empty. The listing
        // is rendered from our own reader's view of the file, while the message section comes from
        // the original model, so olefile is compared with the input and not with what read_msg
        // returned.
        EXPECT_EQ(testing::run_probe("all", *bytes), "== check\n== list\n" + testing::render_listing(*cfb) +
                                                         "== msg\n" + testing::render_msg(message));
    }
}

// Reads one stream of a written file.
std::vector<uint8_t> stream_at(const std::vector<uint8_t>& file, const std::string& path) {
    auto cfb = CfbReader::open(file);
    EXPECT_TRUE(cfb);
    auto id = cfb->find(path);
    EXPECT_TRUE(id) << path;
    // ASSERT macros cannot be used in a function that returns a value, so a missing path is
    // recorded as a failure above and an empty vector is returned. A test expecting a zero-size
    // stream therefore still fails when the stream is absent.
    if (!id) return {};
    auto data = cfb->read_stream(*id);
    EXPECT_TRUE(data) << path;
    return data ? *data : std::vector<uint8_t>{};
}

// Records no failure, unlike stream_at, so it can be used to show that a path is absent. It also
// returns false when the file does not open, so use it on a file that another check has already
// opened.
bool exists(const std::vector<uint8_t>& file, const std::string& path) {
    auto cfb = CfbReader::open(file);
    return cfb && cfb->find(path);
}

TEST(MsgWriter, PinnedBytes) {
    MsgMessage m;
    m.properties.push_back(prop(0x0037, 0x001F, utf16_of("Hi")));
    m.properties.push_back(prop(0x0E1B, 0x000B, {0x01}));
    m.properties.push_back(MsgProperty::make_multi(0x8001, 0x101F, {utf16_of("a"), utf16_of("bc")}));
    m.properties.push_back(MsgProperty::make_multi(0x8002, 0x1102, {{1, 2, 3}, {}}));
    m.properties.push_back(prop(0x8003, 0x00FB, pattern(20, 1)));
    // The map and the property list are independent: 0x8000 is named but has no property here,
    // while 0x8002 and 0x8003 are properties without a name, and the writer accepts both.
    m.named_properties[0x8000] = {kPsMapi, uint32_t{0x8233}};
    m.named_properties[0x8001] = {kOtherGuid, std::string("MY_NAMED_PROPERTY")};
    MsgAttachment with_object;
    with_object.properties.push_back(prop(0x3701, 0x000D, pattern(8, 2)));
    m.attachments.push_back(with_object);
    m.attachments.push_back(embedded_attachment(MsgMessage{}));
    auto file = write_msg(m);
    ASSERT_TRUE(file);

    // Property stream: 32-byte header with the counts, then the entries.
    const auto props = stream_at(*file, "/__properties_version1.0");
    // Entry i starts at 32 + 16 * i in the order the properties were added, which gives the
    // offsets 32, 48, 64 and 96 used below.
    ASSERT_EQ(props.size(), 32u + 5 * 16);
    // The 2 appears twice because the header holds the next free attachment number and then the
    // attachment count, each after its recipient counterpart, which is 0 here.
    EXPECT_EQ(testing::hex(std::span(props).first(32)),
              "0000000000000000" "00000000" "02000000" "00000000" "02000000" "0000000000000000");
    // A two-character PT_UNICODE subject: a 4-byte stream, size field 6.
    EXPECT_EQ(testing::hex(std::span(props).subspan(32, 16)), "1f003700" "00000000" "06000000" "00000000");
    // The stream holds the 4 bytes of text alone; the 6 in the entry also counts a two-byte
    // terminator that is not stored.
    EXPECT_EQ(stream_at(*file, "/__substg1.0_0037001F"), utf16_of("Hi"));
    // PT_BOOLEAN 0x01: the field 01 00 00 00 00 00 00 00.
    EXPECT_EQ(testing::hex(std::span(props).subspan(48, 16)), "0b001b0e" "00000000" "0100000000000000");
    // Multi-valued PT_UNICODE: an 8-byte length stream and one stream per
    // value, each ending in a zero unit.
    EXPECT_EQ(testing::hex(std::span(props).subspan(64, 16)), "1f100180" "00000000" "08000000" "00000000");
    // Lengths include the terminator: "a" is 2 + 2 = 4 bytes and "bc" is 4 + 2 = 6. Here the value
    // streams really store it, unlike the single-valued subject.
    EXPECT_EQ(testing::hex(stream_at(*file, "/__substg1.0_8001101F")), "04000000" "06000000");
    EXPECT_EQ(testing::hex(stream_at(*file, "/__substg1.0_8001101F-00000000")), "61000000");
    EXPECT_EQ(testing::hex(stream_at(*file, "/__substg1.0_8001101F-00000001")), "620063000000");
    // Multi-valued PT_BINARY of 3 and 0 bytes: 8-byte records.
    EXPECT_EQ(testing::hex(stream_at(*file, "/__substg1.0_80021102")), "03000000000000000000000000000000");
    // An empty value still gets its own stream; stream_at would report a failure if it were left
    // out.
    EXPECT_EQ(stream_at(*file, "/__substg1.0_80021102-00000001").size(), 0u);
    // A PtypServerId of 20 bytes is not cut to the 8-byte field: it lies
    // whole in its value stream, its size in the field.
    EXPECT_EQ(testing::hex(std::span(props).subspan(96, 16)), "fb000380" "00000000" "14000000" "00000000");
    EXPECT_EQ(stream_at(*file, "/__substg1.0_800300FB"), pattern(20, 1));

    // An attachment's own 0x3701000D property is dropped without an
    // embedded message; the embedded one's entry comes last.
    const std::string a0 = "/__attach_version1.0_#00000000/";
    // Just the 8-byte attachment header remains, since the one property this attachment had is
    // dropped.
    EXPECT_EQ(stream_at(*file, a0 + "__properties_version1.0").size(), 8u);
    EXPECT_FALSE(exists(*file, a0 + "__substg1.0_3701000D"));
    const std::string a1 = "/__attach_version1.0_#00000001/";
    const auto att = stream_at(*file, a1 + "__properties_version1.0");
    // Two properties of embedded_attachment plus the entry the writer adds. The third entry starts
    // at 8 + 2 * 16 = 40, and its tag 0x3701000D is stored low byte first.
    ASSERT_EQ(att.size(), 8u + 3 * 16);
    EXPECT_EQ(testing::hex(std::span(att).subspan(40, 16)), "0d000137" "06000000" "ffffffff" "01000000");
    // An empty property list: the 24-byte header alone.
    EXPECT_EQ(stream_at(*file, a1 + "__substg1.0_3701000D/__properties_version1.0").size(), 24u);

    // Named-property map: 0x8233 in PS_MAPI at index 0 has index-and-kind 2
    // and lands in bucket (0x8233 ^ 2) % 31 = 4; a string name in the first
    // other set has the low half 3 << 1 | 1 = 7 and the hash of [MS-PST]
    // 5.3's CRC, which Outlook's own file stores for this very name.
    const std::string n = "/__nameid_version1.0/";
    EXPECT_EQ(testing::hex(stream_at(*file, n + "__substg1.0_00020102")), testing::hex(kOtherGuid));
    // Two 8-byte entries. The first holds the number 0x8233, then 2, then property index 0. The
    // second holds offset 0 into the string stream instead of a number, then 7, then index 1 for
    // ID 0x8001.
    EXPECT_EQ(testing::hex(stream_at(*file, n + "__substg1.0_00030102")), "33820000" "02000000" "00000000" "07000100");
    // The length prefix is 0x22 = 34 bytes for 17 characters. Prefix and text make 38 bytes, so
    // two zero bytes pad the record to a multiple of four.
    EXPECT_EQ(testing::hex(stream_at(*file, n + "__substg1.0_00040102")),
              "22000000" + testing::hex(utf16_of("MY_NAMED_PROPERTY")) + "0000");
    EXPECT_EQ(testing::hex(stream_at(*file, n + "__substg1.0_10040102")), "33820000" "02000000");
    const uint32_t hash = 0x78935D2B;
    // In a bucket, a string name's entry starts with its hash instead of the stream offset.
    // (0x78935D2B ^ 7) % 31 is 26, so the stream is __substg1.0_101A0102.
    EXPECT_EQ(testing::hex(stream_at(*file, n + fmt::format("__substg1.0_{:08X}", ((0x1000 + (hash ^ 7) % 31) << 16) + 0x0102))),
              "2b5d9378" "07000100");

    // No named properties: the three streams, empty, and no bucket.
    auto plain = write_msg(MsgMessage{});
    ASSERT_TRUE(plain);
    auto cfb = CfbReader::open(*plain);
    ASSERT_TRUE(cfb);
    auto map = cfb->find("/__nameid_version1.0");
    ASSERT_TRUE(map);
    std::vector<std::string> kids;
    // Comparing the complete list of children with their sizes also proves that no bucket stream
    // was created.
    for (CfbEntryId id : cfb->children(*map)) kids.push_back(cfb->info(id).name + ":" + std::to_string(cfb->stream_size(id)));
    EXPECT_EQ(kids, (std::vector<std::string>{"__substg1.0_00020102:0", "__substg1.0_00030102:0", "__substg1.0_00040102:0"}));
}

TEST(MsgWriter, RefusesWhatItCannotWriteFaithfully) {
    // Counts the outermost message as a level: chain(1) is a single message, and chain(66) has 65
    // embedded ones, one more than allowed.
    auto chain = [](int levels) {
        MsgMessage m;
        for (int i = 0; i < levels - 1; ++i) {
            MsgMessage outer;
            outer.attachments.push_back(embedded_attachment(std::move(m)));
            m = std::move(outer);
        }
        return m;
    };
    // `display` is the complete error text, so a change to any wording, ID or limit in the
    // writer's messages has to be repeated here.
    struct Case {
        std::string what;
        MsgMessage message;
        std::string display;
    };
    std::vector<Case> cases;
    {
        MsgMessage m;
        m.named_properties[0x8000] = {kPsMapi, uint32_t{1}};
        // The second key should be 0x8001; the error names the ID found and its position, 1.
        m.named_properties[0x8002] = {kPsMapi, uint32_t{2}};
        cases.push_back({"named IDs with a gap", std::move(m),
                         "PST-Q002: invalid .msg content: named property IDs must be consecutive from 0x8000 (found "
                         "0x8002 at 1)"});
    }
    {
        MsgMessage m;
        m.recipients.resize(2049);
        cases.push_back({"2049 recipients", std::move(m),
                         "PST-Q003: .msg limit reached: 2049 recipients and 0 attachments (at most 2048 each)"});
    }
    {
        MsgMessage m;
        m.attachments.resize(2049);
        cases.push_back({"2049 attachments", std::move(m),
                         "PST-Q003: .msg limit reached: 0 recipients and 2049 attachments (at most 2048 each)"});
    }
    cases.push_back({"66 levels", chain(66), "PST-Q003: .msg limit reached: embedded messages nested more than 64 deep"});
    {
        MsgMessage m;
        m.properties.push_back(MsgProperty::make_multi(0x0E07, 0x0003, {{1, 0, 0, 0}}));
        cases.push_back({"values under a single-valued type", std::move(m),
                         "PST-Q002: invalid .msg content: property 0E070003: several values for single-valued type "
                         "0x0003"});
    }
    {
        MsgMessage m;
        m.properties.push_back(prop(0x8000, 0x101F, utf16_of("x")));
        cases.push_back({"one value under a multi-valued type", std::move(m),
                         "PST-Q002: invalid .msg content: property 8000101F: one value for multi-valued type 0x101F"});
    }
    {
        MsgMessage m;
        m.properties.push_back(prop(0x0E07, 0x0003, pattern(8, 1)));
        cases.push_back({"a PT_LONG of 8 bytes", std::move(m),
                         "PST-Q002: invalid .msg content: property 0E070003: value of 8 bytes for a type of 4 bytes"});
    }
    {
        MsgMessage m;
        // The first GUID has the right size and the second is one byte short, so the writer has to
        // check each value and not just the first.
        m.properties.push_back(MsgProperty::make_multi(0x8000, 0x1048, {pattern(16, 1), pattern(15, 2)}));
        cases.push_back({"a short GUID in a list", std::move(m),
                         "PST-Q002: invalid .msg content: property 80001048: value of 15 bytes for a type of 16 bytes"});
    }
    {
        MsgMessage m;
        m.properties.push_back(MsgProperty::make_multi(0x8000, 0x101E, std::vector<MsgBytes>(65537)));
        cases.push_back({"65,537 strings", std::move(m),
                         "PST-Q003: .msg limit reached: property 8000101E: 65537 values (at most 65536)"});
    }
    {
        MsgMessage m;
        m.named_properties[0x8000] = {kOtherGuid, std::string("\xFF")};
        cases.push_back({"a name that is not UTF-8", std::move(m),
                         "PST-Q002: invalid .msg content: named property 0x8000: name is not valid UTF-8"});
    }
    // The reader takes at most 32,767 map entries, and a property set index
    // has 15 bits in an entry.
    {
        MsgMessage m;
        // The last ID is 0x8000 + 0x7FFF = 0xFFFF, so the cast does not wrap and all 32,768 keys
        // stay distinct. That is one more than the limit.
        for (uint32_t i = 0; i < 0x8000; ++i) m.named_properties[static_cast<uint16_t>(0x8000 + i)] = {kPsMapi, i};
        cases.push_back({"32,768 named properties", std::move(m),
                         "PST-Q003: .msg limit reached: 32768 named properties (at most 32767)"});
    }
    {
        MsgMessage m;
        // 32,766 names pass the count limit, so the property set index is what fails. Each name
        // has its own set, and indexes for such sets start at 3: the last name, i = 0x7FFD, gets 3
        // + 32765 = 32768 and has ID 0xFFFD, as the error says.
        for (uint32_t i = 0; i < 0x7FFE; ++i) {
            PropertySetGuid guid = kOtherGuid;
            // Overwrites the last four bytes of the GUID with i, which makes every set different.
            store_u32_le(guid.data() + 12, i);
            m.named_properties[static_cast<uint16_t>(0x8000 + i)] = {guid, i};
        }
        cases.push_back({"a property set index of 16 bits", std::move(m),
                         "PST-Q003: .msg limit reached: named property 0xFFFD: property set index 32768 (at most "
                         "32767)"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = write_msg(c.message);
        // Must be fatal, because r.error() may be read only when the write failed.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.display);
    }
    // 65 levels are written, and read back with the default limits.
    auto deepest = write_msg(chain(65));
    ASSERT_TRUE(deepest);
    EXPECT_TRUE(read_msg(*deepest));
}

// String values lose their terminators the same way however often they are
// trimmed: an odd last byte goes before the trailing zero units, so a value
// read from a file reads back the same once written again, and no character
// is cut off.
TEST(MsgStrings, TrimmingKeepsWholeUnitsAndIsIdempotent) {
    struct Case {
        const char* name;
        MsgBytes stored;
        uint16_t type;
        MsgBytes trimmed;
    };
    // For A 0 B 0 0, the odd fifth byte goes first and leaves the units A and B. For x 0 0 0 0,
    // dropping the odd byte leaves x and one zero unit, which is then trimmed. String8 values lose
    // single zero bytes, and binary keeps its trailing zeros because they are data.
    const Case cases[] = {
        {"unicode terminator", {'A', 0, 'B', 0, 0, 0}, 0x001F, {'A', 0, 'B', 0}},
        {"unicode zero units then a stray byte", MsgBytes(16, 0), 0x001F, {}},
        {"unicode character then a stray zero byte", {'A', 0, 'B', 0, 0}, 0x001F, {'A', 0, 'B', 0}},
        {"unicode zeros then a stray non-zero byte", [] { MsgBytes b(16, 0); b.push_back(7); return b; }(), 0x001F, {}},
        {"unicode multi-valued", {'x', 0, 0, 0, 0}, 0x101F, {'x', 0}},
        {"string8 terminators", {'a', 'b', 0, 0}, 0x001E, {'a', 'b'}},
        {"binary unchanged", {1, 0, 0}, 0x0102, {1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MsgBytes once = trim_string_value(c.stored, c.type);
        EXPECT_EQ(once, c.trimmed);
        // Trimming an already trimmed value must change nothing; otherwise a value would shrink a
        // little more with each read and write.
        EXPECT_EQ(trim_string_value(once, c.type), once);
    }
}

}  // namespace
}  // namespace kelvane
