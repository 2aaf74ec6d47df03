// The message digest: the stream's pinned bytes, equal digests for a message
// copied into another store with its named properties renumbered (the real
// samples and built stores), a different digest for every single change of
// content, and an error, never a runaway recursion, for subnode trees that
// nest too deep or lead back into themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "allocation_count.hpp"
#include "kelvane/pst-format/messaging/name_to_id_map_reader.hpp"
#include "kelvane/pst-merge/digest.hpp"
#include "kelvane/pst-merge/merge_builder.hpp"
#include "kelvane/pst-reader/file/sha256.hpp"
#include "kelvane/pst-split/mailbox_listing.hpp"
#include "kelvane/pst-writer/logical/logical_object.hpp"
#include "kelvane/pst-writer/logical/property_map.hpp"
#include "kelvane/pst-writer/ltp/property_context_writer.hpp"
#include "kelvane/pst-writer/ltp/table_context_writer.hpp"
#include "kelvane/pst-writer/store/message_nodes.hpp"
#include "kelvane/pst-writer/store/template_columns.hpp"
#include "merge_scenarios.hpp"
#include "samples.hpp"
#include "tree_blocks.hpp"

namespace kelvane {
namespace {

using namespace kelvane::testing;
using Bytes = std::vector<uint8_t>;

Bytes item(Bytes content) {
    Bytes out;
    append_u64_le(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const NameToIdMap kNoNames{};

// Any opened store: the node reader takes its geometry and limits from it.
const OpenedStore& some_store() {
    static const auto store = open_store_image(build_store(store_plan("Any", {}, 1)));
    return *store;
}

Bytes node_stream(std::vector<std::vector<uint8_t>> blocks, const NameToIdMap& names = kNoNames) {
    BufferDigestSink sink;
    const NamedPropertyIndex index(names);
    auto done = write_node_digest(some_store().file, std::move(blocks), SubnodeMap{}, index, sink);
    EXPECT_TRUE(done.has_value()) << done.error().to_string();
    return sink.bytes;
}

EncodedNode property_context(const std::vector<LogicalProperty>& props) {
    uint32_t counter = 1025;
    auto encoded = write_property_context(props, counter);
    EXPECT_TRUE(encoded.has_value());
    return encoded ? std::move(*encoded) : EncodedNode{};
}

TEST(MessageDigest, StreamBytesArePinned) {
    // No data, no subnodes: the item "raw" and the empty item.
    EXPECT_EQ(node_stream({}), (Bytes{3, 0, 0, 0, 0, 0, 0, 0, 'r', 'a', 'w', 0, 0, 0, 0, 0, 0, 0, 0}));

    // PidTagSubject "Hi": key 00 37 00, type 1F 00, the UTF-16 value.
    const Bytes subject = node_stream(property_context({unicode_property(kPidTagSubject, "Hi")}).data);
    EXPECT_EQ(subject, concat({item(text("pc")), item({0x00, 0x37, 0x00}), item({0x1F, 0x00}),
                               item({0x48, 0x00, 0x69, 0x00})}));

    // Keys sort as bytes: 0x0E06 (00 06 0E) before 0x0037 (00 37 00); the
    // standard key before a string name, which the map resolves whatever ID
    // the store gave it, and an unresolved named ID last.
    NameToIdMap names;
    names.entries = {named_string("Keywords", 2, 5)};
    const Bytes sorted = node_stream(property_context({unicode_property(kPidTagSubject, "A"),
                                                       systime_property(kPidTagMessageDeliveryTime, 1),
                                                       long_property(0x8005, 2), long_property(0x8009, 3)})
                                         .data,
                                     names);
    Bytes keywords = {0x02};
    keywords.insert(keywords.end(), kPsPublicStrings.begin(), kPsPublicStrings.end());
    const Bytes name = text("Keywords");
    keywords.insert(keywords.end(), name.begin(), name.end());
    EXPECT_EQ(sorted, concat({item(text("pc")), item({0x00, 0x06, 0x0E}), item({0x40, 0x00}), item({1, 0, 0, 0, 0, 0, 0, 0}),
                              item({0x00, 0x37, 0x00}), item({0x1F, 0x00}), item({0x41, 0x00}), item(keywords),
                              item({0x03, 0x00}), item({2, 0, 0, 0}), item({0x03, 0x09, 0x80}), item({0x03, 0x00}),
                              item({3, 0, 0, 0})}));

    // A table: columns by key, rows by row ID, an absent cell as FF "none".
    uint32_t counter = 1025;
    auto table = write_table_context(
        std::vector<uint32_t>{0x00370003, kTagLtpRowId},
        std::vector<LogicalRow>{LogicalRow(9, {std::vector<uint8_t>{7, 0, 0, 0}, std::vector<uint8_t>{9, 0, 0, 0}}),
                                LogicalRow(4, {std::nullopt, std::vector<uint8_t>{4, 0, 0, 0}})},
        counter);
    ASSERT_TRUE(table.has_value()) << table.error().to_string();
    EXPECT_EQ(node_stream(table->data),
              concat({item(text("tc")), item({0x00, 0x37, 0x00}), item({0x03, 0x00}), item({0x00, 0xF2, 0x67}),
                      item({0x03, 0x00}), item({4, 0, 0, 0}), item({0xFF, 'n', 'o', 'n', 'e'}), item({4, 0, 0, 0}),
                      item({9, 0, 0, 0}), item({7, 0, 0, 0}), item({9, 0, 0, 0})}));

    // A first block of two bytes is raw data, whatever follows it.
    const Bytes heap = property_context({unicode_property(kPidTagSubject, "Hi")}).data.front();
    Bytes joined = {0x01, 0x02};
    joined.insert(joined.end(), heap.begin(), heap.end());
    EXPECT_EQ(node_stream({{0x01, 0x02}, heap}), concat({item(text("raw")), item(joined)}));
}

// A property's key is built without allocating, its text a view of the map,
// and keys order as their bytes do, whatever their kinds and lengths.
TEST(MessageDigest, PropertyKeysAreHeldInPlaceAndCompareAsTheirBytes) {
    NameToIdMap names;
    names.entries = {named_string("Keywords", 2, 5), named_string("Key", 2, 6), named_lid(0x8233, 1, 7),
                     named_lid(0x8234, 1, 8), named_string("", 2, 10)};
    const NamedPropertyIndex index(names);
    const std::vector<uint16_t> ids = {0x0037, 0x0E06, 0x8005, 0x8006, 0x8007, 0x8008, 0x8009, 0x800A, 0x7FFF};
    std::vector<DigestKey> keys;
    keys.reserve(ids.size());
    {
        testing::CountedAllocations counted;
        for (const uint16_t id : ids) keys.push_back(DigestKey::of(index, id));
        EXPECT_EQ(counted.count(), 0u);
    }
    Bytes lid = {0x01};
    lid.insert(lid.end(), kPsMapi.begin(), kPsMapi.end());
    lid.insert(lid.end(), {0x33, 0x82, 0, 0});
    EXPECT_EQ(keys[4].bytes(), lid);
    EXPECT_EQ(keys[6].bytes(), (Bytes{0x03, 0x09, 0x80}));
    EXPECT_EQ(keys[7].size(), 17u);
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(keys[i].bytes(), property_key_bytes(index, ids[i]));
        for (size_t j = 0; j < keys.size(); ++j) {
            SCOPED_TRACE(::testing::Message() << std::hex << ids[i] << " and " << ids[j]);
            EXPECT_EQ(keys[i] < keys[j], keys[i].bytes() < keys[j].bytes());
            EXPECT_EQ(keys[i] == keys[j], keys[i].bytes() == keys[j].bytes());
        }
    }
}

TEST(MessageDigest, ReadingFailuresEndTheDigest) {
    // A heap that is neither a property nor a table context.
    Bytes heap = property_context({unicode_property(kPidTagSubject, "Hi")}).data.front();
    heap[3] = 0xB5;
    BufferDigestSink sink;
    auto bare = write_node_digest(some_store().file, {heap}, SubnodeMap{}, NamedPropertyIndex(kNoNames), sink);
    ASSERT_FALSE(bare.has_value());
    EXPECT_EQ(bare.error().to_string(), "cannot copy: heap type 0xB5, expected a property or table context");

    auto missing = digest_message(some_store().file, 0x2A4, kNoNames);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), "PST-M001: message node 0x2A4 not found");
}

// Subnode trees that nest deeper than the walk follows, lead back into a tree
// that is being walked, or are shared by more paths than the subnode limit
// allows: the digest ends with an error.
TEST(MessageDigest, SubnodeNestingIsBounded) {
    constexpr NodeId kMessage = 0x200024;
    const auto image_with = [](auto&& subnode_tree) {
        PstImageBuilder b({.version = 23});
        const BlockId data = b.add_data_block(property_context({unicode_property(kPidTagSubject, "deep")}).data.front());
        b.add_node({.nid = kMessage, .nid_parent = 0x8022, .bid_data = data, .bid_sub = subnode_tree(b)});
        return b.build().bytes;
    };
    const auto nested = [](uint32_t levels) {
        return [levels](PstImageBuilder& b) {
            BlockId below = 0;
            for (uint32_t level = 0; level < levels; ++level) {
                const SubnodeEntry entry{0x1001 + 0x20 * level, b.add_data_block(Bytes{1, 2, 3}), below};
                below = add_slblock(b, std::span(&entry, 1));
            }
            return below;
        };
    };
    // Every level's two subnodes share the tree below them: 32 levels of
    // this are 2^32 walks of the last tree.
    const auto shared = [](PstImageBuilder& b) {
        BlockId below = 0;
        for (uint32_t level = 0; level < kDigestSubnodeDepthLimit; ++level) {
            const SubnodeEntry entries[] = {{0x1001 + 0x40 * level, b.add_data_block(Bytes{1}), below},
                                            {0x1021 + 0x40 * level, b.add_data_block(Bytes{2}), below}};
            below = add_slblock(b, std::span(entries));
        }
        return below;
    };
    const auto cycle = [](PstImageBuilder& b) {
        const BlockId self = b.next_bid(true);
        const SubnodeEntry entry{0x1001, b.add_data_block(Bytes{1}), self};
        b.add_block(self, slblock_bytes(std::span(&entry, 1)));
        return self;
    };

    auto ok = open_store_image(image_with(nested(kDigestSubnodeDepthLimit)));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(digest_message(ok->file, kMessage, kNoNames).has_value());

    struct Case {
        const char* name;
        std::vector<uint8_t> image;
        const char* code;
    };
    const Case cases[] = {{"33 levels", image_with(nested(kDigestSubnodeDepthLimit + 1)), "PST-N017"},
                          {"a tree below itself", image_with(cycle), "PST-N017"},
                          // The subnode reader counts every path's entries.
                          {"trees shared by 2^32 paths", image_with(shared), "PST-N011"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = open_store_image(c.image);
        ASSERT_TRUE(opened);
        auto digest = digest_message(opened->file, kMessage, kNoNames);
        ASSERT_FALSE(digest.has_value());
        EXPECT_EQ(std::string(digest.error().code()), c.code) << digest.error().to_string();
    }
}

MessageDigest digest_of(const std::vector<uint8_t>& image, NodeId nid) {
    auto opened = open_store_image(image);
    if (!opened) return {};
    auto names = read_name_to_id_map_strict(opened->file);
    EXPECT_TRUE(names.has_value());
    auto digest = digest_message(opened->file, nid, *names);
    EXPECT_TRUE(digest.has_value()) << digest.error().to_string();
    return digest ? *digest : MessageDigest{};
}

// One message, built again with one change at a time.
TEST(MessageDigest, EverySingleChangeChangesTheDigest) {
    const auto build = [](const std::function<void(PlanMessage&)>& change, const NodeEdit& edit = {}) {
        PlanMessage m = rich_message("Report", "Numbers inside\r\n");
        m.attachments.push_back(plan_attachment("report.bin", byte_pattern(2000, 3)));
        if (change) change(m);
        return build_store(store_plan("Digests", {plan_folder("Inbox", {m})}, 0x60), edit);
    };
    const MessageDigest original = digest_of(build({}), plan_message_nid(0));
    EXPECT_EQ(digest_of(build({}), plan_message_nid(0)), original);

    // What does not reach the stream: the stored message size.
    EXPECT_EQ(digest_of(build({}, [](std::vector<OutputNode>& nodes) {
                  set_node_properties(nodes, plan_message_nid(0), {long_property(kPidTagMessageSize, 12345)});
              }), plan_message_nid(0)),
              original);

    struct Case {
        const char* name;
        std::function<void(PlanMessage&)> change;
        NodeEdit edit;
    };
    const std::vector<Case> cases = {
        {"one property value", [](PlanMessage& m) { m.subject = "Report!"; }, {}},
        {"one recipient", [](PlanMessage& m) { m.recipients[1].display_name = "Reader 2"; }, {}},
        {"one more recipient", [](PlanMessage& m) { m.recipients.push_back(PlanRecipient{"Three", "3@example.com", 3}); }, {}},
        {"one attachment byte", [](PlanMessage& m) { m.attachments[0].data[1999] ^= 1; }, {}},
        {"one subnode moved", {},
         [](std::vector<OutputNode>& nodes) {
             for (SubnodeSpec& s : find_output_node(nodes, plan_message_nid(0))->subnodes)
                 if (s.nid == attachment_subnode_nid(0)) s.nid = attachment_subnode_nid(7);
         }},
    };
    for (const Case& c : cases) {
        EXPECT_NE(digest_of(build(c.change, c.edit), plan_message_nid(0)), original) << c.name;
    }
}

// The digest stream of one message of a store image.
Bytes message_stream(const std::vector<uint8_t>& image, NodeId nid) {
    auto opened = open_store_image(image);
    if (!opened) return {};
    auto names = read_name_to_id_map_strict(opened->file);
    EXPECT_TRUE(names.has_value());
    BufferDigestSink sink;
    auto done = write_message_digest(opened->file, nid, *names, sink);
    EXPECT_TRUE(done.has_value()) << done.error().to_string();
    return sink.bytes;
}

// Where a byte string occurs in another (npos when nowhere).
size_t find_bytes(const Bytes& haystack, const Bytes& needle) {
    const auto at = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
    return at == haystack.end() ? std::string::npos : static_cast<size_t>(at - haystack.begin());
}

// The NID a store gives an attached message is layout: the PT_OBJECT value
// that names it and the item of its subnode read 0, so a copy that numbers
// the attached message anew digests as its source. Its content still counts.
TEST(MessageDigest, TheNidOfAnAttachedMessageDoesNotReachTheStream) {
    const std::vector<uint8_t> at_nine = attached_message_store("Host", plan_message_nid(9));
    const Bytes stream = message_stream(at_nine, plan_message_nid(0));
    ASSERT_FALSE(stream.empty());
    for (uint32_t k : {1u, 2u, 40u}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(message_stream(attached_message_store("Host", plan_message_nid(k)), plan_message_nid(0)), stream);
    }

    // The attachment's PidTagAttachDataObject (key 00 01 37, type 0D 00): NID
    // 0, then the size as stored; its subnode follows the attachment's own
    // entries under the NID item 0, and no item holds the NID.
    auto opened = open_store_image(at_nine);
    ASSERT_TRUE(opened);
    auto host = load_logical_object(opened->file, plan_message_nid(0));
    ASSERT_TRUE(host.has_value()) << host.error().to_string();
    std::optional<Bytes> size;
    for (const SubnodeSpec& a : host->subnodes) {
        if ((a.nid & 0x1F) != 0x05) continue;
        auto map = read_property_map(a.data.chunks(), a.children);
        ASSERT_TRUE(map.has_value()) << map.error().to_string();
        if (map->contains(kPidTagAttachDataBinary) && map->at(kPidTagAttachDataBinary).prop_type == kPtObject) {
            const Bytes& value = map->at(kPidTagAttachDataBinary).value;
            ASSERT_EQ(value.size(), 8u);
            EXPECT_EQ(read_u32_le(value, 0), plan_message_nid(9));
            size = Bytes(value.begin() + 4, value.end());
        }
    }
    ASSERT_TRUE(size.has_value());
    const size_t object = find_bytes(
        stream, concat({item({0x00, 0x01, 0x37}), item({0x0D, 0x00}), item(concat({Bytes{0, 0, 0, 0}, *size}))}));
    ASSERT_NE(object, std::string::npos);
    EXPECT_NE(find_bytes(Bytes(stream.begin() + object, stream.end()), concat({item({0, 0, 0, 0}), item(text("pc"))})),
              std::string::npos);
    EXPECT_EQ(find_bytes(stream, item(u32_le_bytes(plan_message_nid(9)))), std::string::npos);

    // Another attached message, under the same NID: another digest.
    EXPECT_NE(message_stream(attached_message_store("Host", plan_message_nid(9), "Written elsewhere\r\n"),
                             plan_message_nid(0)),
              stream);
}

// Each message of a store against its copy in a merged store whose base
// numbers named properties its own way (Alpha's map: "Keywords" at 0x8001),
// so that the copies' named properties are renumbered.
void expect_copies_digest_equal(const std::string& label, std::vector<uint8_t> source, size_t& renumbered) {
    auto base = build_store(store_plan("New", {}, 0x01),
                            [](std::vector<OutputNode>& nodes) { set_name_map(nodes, alpha_names()); });
    auto inputs = load_inputs({{"base.pst", std::move(base)}, {label, std::move(source)}});
    ASSERT_EQ(inputs.size(), 2u);
    auto store = build_merged_store(inputs, FolderMode::merge, std::nullopt, standard_reader_limits());
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    for (const auto& [from, to] : store->remaps[1]) renumbered += from != to ? 1 : 0;
    auto out = open_store_image(write_merged_image(*store));
    ASSERT_TRUE(out);
    auto out_names = read_name_to_id_map_strict(out->file);
    ASSERT_TRUE(out_names.has_value());
    size_t copied = 0;
    for (const ReconcileEntry& e : store->reconcile) {
        if (e.input != 1) continue;
        ++copied;
        auto in = digest_message(inputs[1].file, e.input_nid, inputs[1].names);
        auto copy = digest_message(out->file, e.output_nid, *out_names);
        ASSERT_TRUE(in.has_value() && copy.has_value());
        EXPECT_EQ(*in, *copy) << label << " message 0x" << std::hex << e.input_nid;
        // The digest is the SHA-256 of the stream, however its items are
        // gathered before hashing.
        BufferDigestSink stream;
        ASSERT_TRUE(write_message_digest(inputs[1].file, e.input_nid, inputs[1].names, stream));
        EXPECT_EQ(*in, Sha256().digest(stream.bytes)) << label << " message 0x" << std::hex << e.input_nid;
    }
    EXPECT_EQ(copied, count_mailbox_messages(inputs[1].mailbox)) << label;
}

TEST(MessageDigest, CopiesIntoAnotherStoreDigestEqual) {
    size_t renumbered = 0;
    expect_copies_digest_equal("beta.pst", beta_store(), renumbered);
    expect_copies_digest_equal("gamma.pst", gamma_store(), renumbered);
    EXPECT_GT(renumbered, 0u);

    if (!have_samples() && in_ci()) FAIL() << "samples missing";
    if (!have_samples()) GTEST_SKIP() << "no samples";
    renumbered = 0;
    // (dist-list.pst holds a message outside its IPM subtree: it merges only
    // as a base, whose messages are not copied.)
    for (const char* name : {"sample1.pst", "attachAndInline.pst"}) {
        expect_copies_digest_equal(name, read_whole_file(sample_pst(name)), renumbered);
    }
    EXPECT_GT(renumbered, 0u);
}

}  // namespace
}  // namespace kelvane
