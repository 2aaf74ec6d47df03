/*
 * Builds small stores in memory, runs reencode_node on one message node and checks that the result
 * has renumbered named properties, recomputed sizes and the subnodes that had to be carried. The
 * trees are put together from encoded property and table contexts, written and reopened, because
 * reencode_node works on an open file and a NID. Results are inspected through read_property_map
 * or written out once more and compared as trees. Other tests cover nodes that pass through
 * undecoded, failures, which check_message_reencodes must report just as the copy does, and NIDs
 * chosen by the caller. Several tests share rich_message, so changing its IDs, order or value
 * lengths shifts their expected results.
 */
#include "kelvane/pst-writer/logical/reencode_message.hpp"

#include <gtest/gtest.h>

#include "kelvane/pst-format/ltp/logical_node.hpp"
#include "kelvane/pst-writer/logical/property_map.hpp"
#include "kelvane/pst-writer/store/build_context.hpp"
#include "logical_tree.hpp"
#include "reencode_fixture.hpp"

namespace kelvane {
namespace {

using namespace kelvane::testing;

// The low five bits of a NID are its type: 0x200024 and 0x200064 both end in 0x04, a normal
// message, and 0x8025 and 0x8045 in 0x05, an attachment. Within each pair only the index above
// those bits differs.
constexpr NodeId kMessage = 0x200024;
constexpr NodeId kRawSubnode = 0x1001;
constexpr NodeId kAttachment = 0x8025;
constexpr NodeId kEmbeddedAttachment = 0x8045;
constexpr NodeId kEmbeddedMessage = 0x200064;

// Needs n of at least 3, because byte 2 is overwritten. A heap block has its signature in that
// byte, so a chance match in the pattern could make the stream pass for a context.
Bytes raw_stream(size_t n, uint32_t seed) {
    Bytes b = pattern(n, seed);
    b[2] = 0;  // never a heap signature
    return b;
}

// Rows are numbered from 0, and each row's cells must stand in the order of `columns`. With the
// named column a row has five 4-byte cells, so 300 rows take at least 6000 bytes, more than the
// 3580 a heap item can hold; two rows fit in the heap.
EncodedNode recipient_table(size_t rows, bool named_column) {
    std::vector<uint32_t> columns = {0x0C150003, 0x3001001F, 0x67F20003, 0x67F30003};
    if (named_column) columns.push_back(0x8005001F);
    std::vector<LogicalRow> list;
    for (uint32_t r = 0; r < rows; ++r) {
        std::vector<std::optional<Bytes>> cells = {le32(1), utf16("Person " + std::to_string(r)), le32(r), le32(0)};
        // Even rows leave the named cell empty, so the re-encoding has to keep absent cells absent
        // as well as rename the column.
        if (named_column) cells.push_back(r % 2 ? std::optional<Bytes>(utf16("x")) : std::nullopt);
        list.emplace_back(r, cells);
    }
    return tc(columns, list);
}

// A message with a large body, named properties, an attachment table with a
// named column, a recipient table whose row matrix needs a subnode, a raw
// stream, an attachment with large data, and an embedded message.
std::vector<OutputNode> rich_message() {
    // The 5000-byte body is too long for a heap item and goes to a value subnode. 0x0E08 starts at
    // zero and the times 0x3007 and 0x3008 are left out, so a correct size or time in the result
    // can only come from the re-encoding.
    EncodedNode message = pc({
        prop(0x0037, kPtUnicode, utf16("Hello")),
        prop(0x0E06, kPtSysTime, Bytes(8, 0x44)),
        prop(0x0E08, kPtLong, le32(0)),
        prop(0x1000, kPtUnicode, Bytes(5000, 0x41)),
        prop(0x8001, kPtUnicode, utf16("named")),
        prop(0x8003, kPtLong, le32(7)),
    });
    // The second row leaves out its first and last cells, the last being in the named column
    // 0x8004, to bring empty cells through the table path too.
    EncodedNode attachment_table = tc({0x0E200003, 0x37050003, 0x67F20003, 0x80040003},
                                      {LogicalRow(kAttachment, {le32(0), le32(1), le32(kAttachment), le32(9)}),
                                       LogicalRow(kEmbeddedAttachment, {std::nullopt, le32(5), le32(kEmbeddedAttachment), std::nullopt})});
    // Has no 0x0E20, so the attachment size must be added by the copy. The 10000 bytes of data
    // exceed one 8176-byte block and therefore span two.
    EncodedNode attachment = pc({
        prop(0x3701, kPtBinary, raw_stream(10000, 3)),
        prop(0x3704, kPtUnicode, utf16("a.bin")),
        prop(0x3705, kPtLong, le32(1)),
        prop(0x8002, kPtBinary, {1, 2, 3}),
    });
    // The first four bytes must equal the NID under which the embedded message is attached below,
    // since that is how the object value leads to its subnode.
    Bytes object_ref = le32(kEmbeddedMessage);
    const Bytes object_size = le32(1234);
    object_ref.insert(object_ref.end(), object_size.begin(), object_size.end());
    EncodedNode embedded_attachment = pc({prop(0x3701, kPtObject, object_ref), prop(0x3705, kPtLong, le32(5))});
    // Uses 0x8001 again, as the outer message does, which shows that the callback is asked once
    // per occurrence and not once per ID. Its own zero 0x0E08 lets the nested size be checked
    // separately.
    EncodedNode embedded = pc({
        prop(0x0037, kPtUnicode, utf16("Inner")),
        prop(0x0E08, kPtLong, le32(0)),
        prop(0x3007, kPtSysTime, Bytes(8, 0x11)),
        prop(0x8001, kPtUnicode, utf16("inner named")),
    });

    // Filled in ascending NID order. The tests find the carried subnodes in the result by
    // position: index 2 is the raw stream, 3 the attachment and 4 the attachment holding the
    // embedded message.
    std::vector<SubnodeSpec> subs;
    subs.push_back(sub(0x671, std::move(attachment_table)));
    subs.push_back(sub(0x692, recipient_table(300, true)));
    subs.emplace_back(kRawSubnode, DataChunks{raw_stream(8000, 1), raw_stream(1000, 2)});
    subs.push_back(sub(kAttachment, std::move(attachment)));
    std::vector<SubnodeSpec> inner;
    inner.push_back(sub(0x692, recipient_table(2, false)));
    std::vector<SubnodeSpec> embedded_sub;
    // The embedded message hangs below its attachment, not below the outer message, so reaching it
    // takes two levels of descent.
    embedded_sub.push_back(sub(kEmbeddedMessage, std::move(embedded), std::move(inner)));
    subs.push_back(sub(kEmbeddedAttachment, std::move(embedded_attachment), std::move(embedded_sub)));
    std::vector<OutputNode> nodes;
    nodes.push_back(message_node(kMessage, std::move(message), std::move(subs)));
    return nodes;
}

// Gives 0 when the map can't be read or has no 0x0E08; an absent property then shows up as a
// mismatch with the measured size instead of an exception from at().
uint32_t size_property(const EncodedNode& e) {
    auto map = read_property_map(e.data, e.subnodes);
    EXPECT_TRUE(map.has_value()) << map.error().to_string();
    return map && map->contains(0x0E08) ? le32_of(map->at(0x0E08).value) : 0;
}

TEST(ReencodeMessage, RichMessageIsRenumberedSizedAndReadsBackEqual) {
    auto src = write_and_open(rich_message());
    ASSERT_TRUE(src);
    // Records each ID it is asked for, in order, and adds 0x100 to it here: 0x8001 becomes 0x8101,
    // as the checks on the result expect.
    RecordingRemap remap;
    auto out = reencode_node(src->file, kMessage, remap.remap());
    ASSERT_TRUE(out.has_value()) << out.error().to_string();

    // The callback: the message's own list, then the carried subnodes in
    // ascending NID order, depth first; once per occurrence.
    EXPECT_EQ(remap.calls, (std::vector<uint16_t>{0x8001, 0x8003, 0x8004, 0x8005, 0x8002, 0x8001}));

    // Carried subnodes keep their NIDs, in ascending order, before the new
    // one (the body), which is numbered past them; the body's old subnode is
    // gone.
    std::vector<uint32_t> nids;
    for (const auto& s : out->subnodes) nids.push_back(s.nid);
    // The body's new NID follows from the highest carried one: 0x8045 has index 0x402, the next
    // index is 0x403, and (0x403 << 5) | 0x1F is 0x807F. Adding a subnode with a higher NID to
    // rich_message would move it.
    EXPECT_EQ(nids, (std::vector<uint32_t>{0x671, 0x692, kRawSubnode, kAttachment, kEmbeddedAttachment, 0x807F}));
    EXPECT_EQ(out->subnodes[2].data.size(), 2u);  // raw: blocks as they were

    // Sizes: the message's and the embedded message's own totals.
    EXPECT_EQ(size_property(*out), measure_encoded_size(out->data, out->subnodes));
    // A reference into `out`, so `out` must stay in place while it is used. at(0) throws if the
    // embedded message was dropped, where an index would read past the end.
    const SubnodeSpec& inner = out->subnodes[4].children.at(0);
    ASSERT_EQ(inner.nid, kEmbeddedMessage);
    EncodedNode inner_node{inner.data, inner.children, {}};
    EXPECT_EQ(size_property(inner_node), measure_encoded_size(inner.data, inner.children));
    // The outer total takes in everything below the message, the embedded one included, so equal
    // sizes would mean that one level was measured in place of the other.
    EXPECT_LT(measure_encoded_size(inner.data, inner.children), measure_encoded_size(out->data, out->subnodes));

    // Derived properties: the times from the delivery time; the attachment
    // size from the attachment's values.
    auto message_map = read_property_map(out->data, out->subnodes);
    ASSERT_TRUE(message_map.has_value());
    // The source has only the delivery time 0x0E06, filled with 0x44, and both 0x3007 and 0x3008
    // must repeat its eight bytes.
    EXPECT_EQ(message_map->at(0x3007).value, Bytes(8, 0x44));
    EXPECT_EQ(message_map->at(0x3008).value, Bytes(8, 0x44));
    EXPECT_EQ(message_map->at(0x8101).value, utf16("named"));
    EXPECT_FALSE(message_map->contains(0x8001));
    auto attachment_map = read_property_map(out->subnodes[3].data.chunks(), out->subnodes[3].children);
    ASSERT_TRUE(attachment_map.has_value());
    // The terms are the data, "a.bin" as five UTF-16 units, the long 0x3705, the three bytes of
    // 0x8002 and four bytes for 0x0E20 itself, 10021 in all. The value lengths count, not the
    // encoded size with its heap overhead.
    EXPECT_EQ(le32_of(attachment_map->at(0x0E20).value), 10000u + 10 + 4 + 3 + 4);

    // Written into a new file, the tree reads back equal modulo the
    // renumbering.
    std::vector<OutputNode> written;
    written.push_back(node(kMessage, out->data, out->subnodes, 0x8022));
    const auto bytes = write_to_memory(std::move(written));
    auto copy = open_image(bytes);
    ASSERT_TRUE(copy);
    expect_equivalent(read_node_tree(src->file, kMessage), read_node_tree(copy->file, kMessage),
                      [&](uint16_t id) { return remap.map(id); }, "message");

    // The unchanged remap gives the same properties, re-encoded.
    RecordingRemap same;
    // An offset of 0 maps each ID to itself. The equal property counts at the end show that the
    // derived properties are added whether or not any ID changes.
    same.offset = 0;
    auto again = reencode_node(src->file, kMessage, same.remap());
    ASSERT_TRUE(again.has_value());
    auto again_map = read_property_map(again->data, again->subnodes);
    ASSERT_TRUE(again_map.has_value());
    EXPECT_EQ(again_map->at(0x8001).value, utf16("named"));
    EXPECT_EQ(again_map->size(), message_map->size());
}

// Nodes that are not property or table contexts travel raw with everything
// below them, even a property context with named properties.
TEST(ReencodeMessage, NonContextNodesTravelRaw) {
    // Placed below every raw node. If the copy decoded it, the callback would be asked for 0x8001,
    // so an empty call list proves that nothing below was touched.
    EncodedNode named = pc({prop(0x8001, kPtLong, le32(1))});
    // Starts from a valid property context block and changes only byte 3, the client signature.
    // The heap signature in byte 2 stays good, so the block is still a heap, but of neither kind
    // that gets decoded.
    Bytes bare_bth = pc({prop(0x3001, kPtUnicode, utf16("x"))}).data[0];
    bare_bth[3] = 0xB5;
    Bytes bad_page_map = bare_bth;
    bad_page_map[0] = 0xFF;  // ibHnpm past the block
    // Puts the property context signature back, so that the damaged page map offset is the one
    // reason the block can't be read.
    bad_page_map[3] = 0xBC;
    // Each case stops at a different test: the two-byte block ends just before the signature byte,
    // and the 824-byte stream has a zero there.
    const std::vector<DataChunks> cases = {
        {},                                   // no data
        {{1, 2}},                             // too short
        {raw_stream(9000 - 8176, 4), {5}},    // no heap signature
        {bad_page_map},                       // a heap the reader refuses
        {bare_bth},                           // a heap without a property or table context
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        std::vector<SubnodeSpec> below;
        below.push_back(sub(0x2001, named));
        std::vector<OutputNode> nodes;
        nodes.push_back(node(kMessage, cases[i], std::move(below)));
        auto src = write_and_open(std::move(nodes));
        ASSERT_TRUE(src);
        RecordingRemap remap;
        auto out = reencode_node(src->file, kMessage, remap.remap());
        ASSERT_TRUE(out.has_value()) << i << ": " << out.error().to_string();
        // Compares block by block, so joining or splitting the blocks would fail even if the bytes
        // were the same.
        EXPECT_EQ(out->data, cases[i]) << i;
        ASSERT_EQ(out->subnodes.size(), 1u);
        EXPECT_EQ(out->subnodes[0].data, named.data) << i;
        EXPECT_TRUE(remap.calls.empty()) << i;
    }
}

TEST(ReencodeMessage, FailuresEndTheCopy) {
    // A property context whose value subnode is missing is an error, not a
    // raw copy.
    {
        EncodedNode message = pc({prop(0x1000, kPtUnicode, Bytes(5000, 0x41))});
        std::vector<OutputNode> nodes;
        // Passes on only the data and leaves out message.subnodes. The 5000-byte value was moved
        // to a subnode, so the context now refers to 0x803F, that is (0x401 << 5) | 0x1F, and no
        // such subnode is written.
        nodes.push_back(node(kMessage, message.data));
        auto src = write_and_open(std::move(nodes));
        RecordingRemap remap;
        auto out = reencode_node(src->file, kMessage, remap.remap());
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().to_string(), "PST-L006: value reference 0x803F: no such subnode");
    }
    struct Case {
        const char* what;
        NamedIdRemap remap;
        std::string text;
    };
    // All three cases run on one source. 0x8002 occurs only in the attachment, so the refusal
    // shows that an error in a subnode ends the whole copy. 0x8001 and 0x8003 both lie on the
    // message with different types, so the clash there is about the ID alone.
    const Case cases[] = {
        {"callback refusal, as the callback made it",
         [](uint16_t id) -> WriterResult<uint16_t> {
             if (id == 0x8002) return std::unexpected(WriterError::copy("named property 0x8002 has no name"));
             return id;
         },
         "cannot copy: named property 0x8002 has no name"},
        {"two named properties on one ID",
         [](uint16_t id) -> WriterResult<uint16_t> { return id == 0x8003 ? uint16_t{0x8001} : id; },
         "PST-X004: invalid input: duplicate property ID"},
        {"two named columns on one tag",
         [](uint16_t id) -> WriterResult<uint16_t> { return id == 0x8004 ? uint16_t{0x8009} : id; },
         "PST-X004: invalid input: duplicate column tag"},
    };
    std::vector<OutputNode> nodes = rich_message();
    // A second named column of the same type in the attachment table.
    EncodedNode table = tc({0x67F20003, 0x80040003, 0x80090003}, {LogicalRow(1, {le32(1), le32(2), le32(3)})});
    // Swaps the table in place, by reference, which keeps the subnodes in the NID order that
    // rich_message set up.
    for (auto& s : nodes[0].subnodes) {
        if (s.nid == 0x671) s = sub(0x671, table);
    }
    auto src = write_and_open(std::move(nodes));
    ASSERT_TRUE(src);
    for (const Case& c : cases) {
        auto out = reencode_node(src->file, kMessage, c.remap);
        ASSERT_FALSE(out.has_value()) << c.what;
        EXPECT_EQ(out.error().to_string(), c.text) << c.what;
    }
}

// The check answers as the copy does: it succeeds where the copy succeeds,
// and where the copy fails it fails with the same error, whichever step of
// the copy meets it (a value read, the callback, the encoding).
TEST(ReencodeMessage, TheCheckAnswersAsTheCopy) {
    const NamedIdRemap same = [](uint16_t id) -> WriterResult<uint16_t> { return id; };
    const NamedIdRemap refusing = [](uint16_t id) -> WriterResult<uint16_t> {
        if (id == 0x8002) return std::unexpected(WriterError::copy("named property 0x8002 has no name"));
        return id;
    };
    const NamedIdRemap colliding = [](uint16_t id) -> WriterResult<uint16_t> {
        return id == 0x8003 ? uint16_t{0x8001} : id;
    };
    // Both small inputs come from functions, so that each row of the case table below gets nodes
    // of its own.
    const auto missing_value = [] {
        std::vector<OutputNode> nodes;
        // Only `data` is taken from the encoded context and its value subnode is dropped, which
        // leaves the reference to 0x803F open.
        nodes.push_back(node(kMessage, pc({prop(0x1000, kPtUnicode, Bytes(5000, 0x41))}).data));
        return nodes;
    };
    const auto raw = [] {
        std::vector<OutputNode> nodes;
        nodes.push_back(node(kMessage, {raw_stream(9000 - 8176, 4), {5}}));
        return nodes;
    };
    struct Case {
        const char* what;
        std::vector<OutputNode> nodes;
        NamedIdRemap remap;
        std::string error;  // empty: both succeed
    };
    const Case cases[] = {
        {"a message with every kind of subnode", rich_message(), same, ""},
        {"a node that travels raw", raw(), same, ""},
        {"a value subnode missing", missing_value(), same, "PST-L006: value reference 0x803F: no such subnode"},
        {"the callback refuses", rich_message(), refusing, "cannot copy: named property 0x8002 has no name"},
        {"two named properties on one ID", rich_message(), colliding, "PST-X004: invalid input: duplicate property ID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto src = write_and_open(c.nodes);
        ASSERT_TRUE(src);
        const NodeEntry* entry = find_node(src->file, kMessage);
        ASSERT_NE(entry, nullptr);
        // The check takes a node's blocks and subnodes already read, whereas the copy starts from
        // the NID. Reading them here through the node's entry gives both the same input.
        auto parts = read_node_parts(src->file, entry->bid_data, entry->bid_sub);
        ASSERT_TRUE(parts.has_value()) << parts.error().to_string();
        // The blocks are moved away, but the copy below reads the file afresh and doesn't need
        // them. Each case starts with a new budget, so one case can't use up what the next one
        // needs.
        const auto checked = check_message_reencodes(src->file, std::move(parts->blocks), parts->subnodes, c.remap,
                                                     SubnodeBudget(src->file));
        const auto copied = reencode_node(src->file, kMessage, c.remap);
        // Must come before any access to an error: once both outcomes agree and the check is known
        // to have failed, copied.error() is valid too.
        ASSERT_EQ(checked.has_value(), copied.has_value());
        if (c.error.empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error().to_string();
            continue;
        }
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().to_string(), c.error);
        EXPECT_EQ(checked.error().to_string(), copied.error().to_string());
        EXPECT_STREQ(checked.error().code(), copied.error().code());
    }
}

// The size is written only into a PT_LONG PidTagMessageSize.
TEST(ReencodeMessage, SizeOnlyForLongMessageSize) {
    // The two types need values of different width, four bytes for the long and eight for the
    // 64-bit integer.
    for (uint16_t type : {kPtLong, kPtI8}) {
        const Bytes value = type == kPtLong ? le32(0) : Bytes(8, 0);
        std::vector<OutputNode> nodes;
        nodes.push_back(message_node(kMessage, pc({prop(0x0E08, type, value), prop(0x1000, kPtBinary, Bytes(4000, 1))})));
        auto src = write_and_open(std::move(nodes));
        RecordingRemap remap;
        auto out = reencode_node(src->file, kMessage, remap.remap());
        ASSERT_TRUE(out.has_value());
        auto map = read_property_map(out->data, out->subnodes);
        ASSERT_TRUE(map.has_value());
        if (type == kPtLong) {
            EXPECT_EQ(le32_of(map->at(0x0E08).value), measure_encoded_size(out->data, out->subnodes));
            // The comparison above would also hold if both sides were too small; this bound makes
            // sure that the 4000-byte value is part of the count.
            EXPECT_GT(le32_of(map->at(0x0E08).value), 4000u);
        } else {
            EXPECT_EQ(map->at(0x0E08).value, value);
        }
        // The property list above has no delivery time to take the two times from, and they must
        // be present all the same.
        EXPECT_TRUE(map->contains(0x3007) && map->contains(0x3008));
    }
}


// An attachment that attaches `inner` as the subnode `nid` (PT_OBJECT
// PidTagAttachDataObject: the NID, then a size).
SubnodeSpec attaching(NodeId attachment, NodeId nid, EncodedNode inner, std::vector<SubnodeSpec> inner_subnodes,
                      uint32_t size) {
    // For nid 0x200064 and size 99 the value is 64 00 20 00 63 00 00 00. The same nid names the
    // subnode below, so value and subnode agree.
    Bytes object = le32(nid);
    const Bytes size_bytes = le32(size);
    object.insert(object.end(), size_bytes.begin(), size_bytes.end());
    std::vector<SubnodeSpec> embedded;
    embedded.push_back(sub(nid, std::move(inner), std::move(inner_subnodes)));
    return sub(attachment, pc({prop(0x3701, kPtObject, object), prop(0x3705, kPtLong, le32(5))}), std::move(embedded));
}

// The attached message of the attachment subnode `a`: its object value and
// its subnode.
struct Attached {
    Bytes object;
    // Points into the children of the subnode passed to attached_of, so it is valid only as long
    // as that tree is. It stays null if no child has the NID that the object value names.
    const SubnodeSpec* message = nullptr;
};
Attached attached_of(const SubnodeSpec& a) {
    auto map = read_property_map(a.data.chunks(), a.children);
    EXPECT_TRUE(map.has_value()) << map.error().to_string();
    Attached out;
    // Leaves the object empty, and returns before le32_of could be given too few bytes.
    if (!map || !map->contains(0x3701)) return out;
    out.object = map->at(0x3701).value;
    for (const SubnodeSpec& c : a.children)
        if (c.nid == le32_of(out.object)) out.message = &c;
    return out;
}

// A message whose attached message holds an attached message of its own,
// both numbered 0x200064: the caller's choice renames each where it lies,
// subnode and PT_OBJECT value alike, and leaves the rest as it was; without a
// choice nothing changes.
TEST(ReencodeMessage, AttachedMessagesTakeTheNidsTheCallerChooses) {
    // Built from the inside out, because each level is moved into the attachment that holds it.
    EncodedNode innermost = pc({prop(0x0037, kPtUnicode, utf16("Innermost")), prop(0x0E08, kPtLong, le32(0))});
    EncodedNode middle = pc({prop(0x0037, kPtUnicode, utf16("Middle")), prop(0x0E08, kPtLong, le32(0))});
    std::vector<SubnodeSpec> middle_subnodes;
    // Both levels use the same attachment NID and the same message NID on purpose: a choice made
    // by NID alone couldn't tell them apart, only the path can.
    middle_subnodes.push_back(attaching(kAttachment, kEmbeddedMessage, std::move(innermost), {}, 77));
    std::vector<SubnodeSpec> subs;
    subs.push_back(attaching(kAttachment, kEmbeddedMessage, std::move(middle), std::move(middle_subnodes), 99));
    std::vector<OutputNode> nodes;
    nodes.push_back(message_node(kMessage, pc({prop(0x0037, kPtUnicode, utf16("Outer"))}), std::move(subs)));
    auto src = write_and_open(std::move(nodes));
    ASSERT_TRUE(src);
    RecordingRemap remap;

    // Both new NIDs end in the type bits 0x04, as 0x200064 does, so the subnodes are still
    // messages after the renaming.
    constexpr NodeId kMiddleNid = 0x300004, kInnermostNid = 0x300024;
    const std::vector<NodeId> middle_path = {kAttachment, kEmbeddedMessage};
    // Paths start below the message itself and are made of source NIDs: the second element is
    // still 0x200064 although that subnode has been renamed to 0x300004 by then.
    const std::vector<NodeId> innermost_path = {kAttachment, kEmbeddedMessage, kAttachment, kEmbeddedMessage};
    std::vector<std::vector<NodeId>> asked;
    const SubnodeNidChoice choose = [&](std::span<const NodeId> path) -> WriterResult<NodeId> {
        // Copies the path, since the span is only a view and the list is compared after the call
        // has ended.
        asked.emplace_back(path.begin(), path.end());
        if (asked.back() == middle_path) return kMiddleNid;
        if (asked.back() == innermost_path) return kInnermostNid;
        return path.back();
    };
    auto out = reencode_node(src->file, kMessage, remap.remap(), choose);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    // Asked for every subnode that a decoded property context carries.
    EXPECT_EQ(asked, (std::vector<std::vector<NodeId>>{{kAttachment}, middle_path, {kAttachment, kEmbeddedMessage, kAttachment},
                                                       innermost_path}));

    ASSERT_EQ(out->subnodes.size(), 1u);
    const Attached middle_out = attached_of(out->subnodes[0]);
    // Only the first four bytes change; the size 99 after them must come through as it was.
    Bytes expected = le32(kMiddleNid);
    for (uint8_t b : le32(99)) expected.push_back(b);
    EXPECT_EQ(middle_out.object, expected);
    ASSERT_NE(middle_out.message, nullptr);
    ASSERT_EQ(middle_out.message->children.size(), 1u);
    const Attached innermost_out = attached_of(middle_out.message->children[0]);
    expected = le32(kInnermostNid);
    for (uint8_t b : le32(77)) expected.push_back(b);
    EXPECT_EQ(innermost_out.object, expected);
    ASSERT_NE(innermost_out.message, nullptr);
    auto innermost_map = read_property_map(innermost_out.message->data.chunks(), innermost_out.message->children);
    ASSERT_TRUE(innermost_map.has_value());
    EXPECT_EQ(innermost_map->at(0x0037).value, utf16("Innermost"));

    // No choice: the NIDs as they were.
    auto same = reencode_node(src->file, kMessage, remap.remap());
    ASSERT_TRUE(same.has_value()) << same.error().to_string();
    const Attached middle_same = attached_of(same->subnodes[0]);
    EXPECT_EQ(le32_of(middle_same.object), kEmbeddedMessage);
    ASSERT_NE(middle_same.message, nullptr);
    EXPECT_EQ(le32_of(attached_of(middle_same.message->children[0]).object), kEmbeddedMessage);

    // A choice that meets another subnode of the same context is refused.
    const SubnodeNidChoice clash = [&](std::span<const NodeId> path) -> WriterResult<NodeId> {
        return path.size() == 2 && path.back() == kEmbeddedMessage ? NodeId{0x692} : path.back();
    };
    std::vector<SubnodeSpec> with_table;
    EncodedNode lone = pc({prop(0x0037, kPtUnicode, utf16("Lone"))});
    with_table.push_back(attaching(kAttachment, kEmbeddedMessage, std::move(lone), {}, 5));
    // Added to the attachment's children, next to the attached message. NIDs need to be unique
    // only among siblings, so a table below the outer message wouldn't clash.
    with_table[0].children.push_back(sub(0x692, recipient_table(1, false)));
    std::vector<OutputNode> clash_nodes;
    clash_nodes.push_back(message_node(kMessage, pc({prop(0x0037, kPtUnicode, utf16("Outer"))}), std::move(with_table)));
    auto clash_src = write_and_open(std::move(clash_nodes));
    ASSERT_TRUE(clash_src);
    auto refused = reencode_node(clash_src->file, kMessage, remap.remap(), clash);
    ASSERT_FALSE(refused.has_value());
    EXPECT_STREQ(refused.error().code(), "PST-X004");
    // The text must give both the old and the new NID, so that the caller can see which choice was
    // refused.
    EXPECT_NE(refused.error().to_string().find("subnode 0x200064 renamed to 0x692, which another subnode has"),
              std::string::npos)
        << refused.error().to_string();
}

}  // namespace
}  // namespace kelvane
