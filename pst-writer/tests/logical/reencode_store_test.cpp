// Every message of a store re-encoded into a new store, its named properties
// renumbered through the new store's name-to-ID map: the real samples, and a
// store built here with named properties, recipients, attachments and an
// embedded message. The new store must open cleanly, every message must read
// back equal modulo the renumbering, and the independent reader must export
// the same items.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/messaging/message_store.hpp"
#include "kelvane/pst-writer/logical/property_map.hpp"
#include "kelvane/pst-writer/logical/name_to_id_map_encoder.hpp"
#include "kelvane/pst-writer/store/folder_nodes.hpp"
#include "kelvane/pst-writer/store/message_nodes.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "kelvane/pst-writer/store/template_columns.hpp"
#include "logical_tree.hpp"
#include "pff_export.hpp"
#include "reencode_fixture.hpp"
#include "store_names.hpp"
#include "store_nodes.hpp"

namespace kelvane {
namespace {

using namespace kelvane::testing;

constexpr NodeId kCopiedFolder = 0x80A2;  // the plan's one user folder

// Turns encoded data back into the plain list that encode_property_node and build_row_cells take,
// with values from subnodes filled in. If the map can't be read, the failure is recorded and the
// list is empty.
LogicalNode::Properties property_list(const DataChunks& data, const std::vector<SubnodeSpec>& subnodes) {
    LogicalNode::Properties list;
    auto map = read_property_map(data, subnodes);
    EXPECT_TRUE(map.has_value()) << map.error().to_string();
    if (map) {
        for (auto& [id, v] : *map) list.push_back({v.value, id, v.prop_type});
    }
    return list;
}

// The output map lists the source's names in reverse order, so that every
// named property gets another ID.
struct Renumbering {
    NameToIdMap output;
    std::map<uint16_t, uint16_t> ids;  // source ID -> output ID

    NamedIdRemap remap() const {
        // The callback holds a pointer to this object, so the Renumbering must outlive it and must
        // not be moved while it is in use.
        return [this](uint16_t id) -> WriterResult<uint16_t> {
            auto it = ids.find(id);
            // An ID without a name is refused, not passed through: in the new store the same
            // number could belong to another name.
            if (it == ids.end()) {
                return std::unexpected(WriterError::copy(fmt::format("named property 0x{:04X} has no name", id)));
            }
            return it->second;
        };
    }
    // Throws for an unknown ID. It is meant for comparing after a copy, when each ID of the
    // message has already gone through the callback.
    uint16_t map(uint16_t id) const { return ids.at(id); }
};

// Entry k of the output is entry n-1-k of the source. With five entries numbered 0 to 4, 0x8000
// becomes 0x8004 and 0x8001 becomes 0x8003, while the middle one, 0x8002, keeps its number.
Renumbering reverse_names(const NameToIdMap& source) {
    Renumbering r;
    // The entries keep all their fields but property_index, so the GUID list is taken over whole
    // and in the same order.
    r.output.guids = source.guids;
    r.output.bucket_count = source.bucket_count;
    const size_t n = source.entries.size();
    for (size_t k = 0; k < n; ++k) {
        NamedPropertyEntry e = source.entries[n - 1 - k];
        r.ids[uint16_t(0x8000 + e.property_index)] = uint16_t(0x8000 + k);
        // Sets the index to the position in the output list, so the two always agree. The line
        // above has to read the source's index before it is overwritten here.
        e.property_index = uint16_t(k);
        r.output.entries.push_back(e);
    }
    return r;
}

// What the copy leaves for the checks: the new file, which source message became which, and the
// names, which are needed to translate IDs when the trees are compared.
struct CopiedStore {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<NodeId, NodeId>> messages;  // source NID, output NID
    Renumbering names;
};

// Returns a pointer into the vector, which is good until the vector grows or is moved from. A
// missing node is recorded as a failure and gives null, so callers test the result before use.
OutputNode* find_output(std::vector<OutputNode>& nodes, NodeId nid) {
    for (auto& n : nodes) {
        if (n.nid == nid) return &n;
    }
    ADD_FAILURE() << "no node " << nid;
    return nullptr;
}

// Every normal message of `source` into a new store with one folder: the
// builder lays out the store around placeholders, whose nodes then take the
// re-encoded messages; the folder's contents table and the name-to-ID map
// are written to match.
void copy_into_new_store(const PstFile& source, CopiedStore& copy) {
    auto source_names = read_store_names(source);
    ASSERT_TRUE(source_names.has_value()) << source_names.error().to_string();
    copy.names = reverse_names(*source_names);

    std::vector<EncodedNode> encoded;
    PlanFolder folder;
    folder.name = "Copied";
    folder.container_class = "IPF.Note";
    for (const NodeEntry& e : source.node_map) {
        // The low five bits are the node type, and 4 is a normal message: 0x200024 & 0x1F is 4.
        // Folders, tables and other nodes are built anew and not copied.
        if ((e.nid & 0x1F) != 4) continue;
        auto out = reencode_node(source, e.nid, copy.names.remap());
        ASSERT_TRUE(out.has_value()) << std::hex << e.nid << ": " << out.error().to_string();
        // Foretells the NID that the builder will give this placeholder: the first is (0x10001 <<
        // 5) | 4 = 0x200024, the second 0x200044. It counts `encoded` before this message is
        // added, so the push must stay at the end of the loop.
        const NodeId nid = ((0x10001 + uint32_t(encoded.size())) << 5) | 0x04;
        copy.messages.emplace_back(e.nid, nid);
        auto props = read_property_map(out->data, out->subnodes);
        ASSERT_TRUE(props.has_value());
        // Bit 0 of the message flags means read. Apart from the number of messages, this is all
        // that the builder learns about the real ones, so it has to be set on the placeholder.
        const bool read = props->contains(0x0E07) && (props->at(0x0E07).value.at(0) & 1);
        folder.messages.emplace_back();
        folder.messages.back().subject = "placeholder";
        folder.messages.back().read = read;
        encoded.push_back(std::move(*out));
    }
    StorePlan plan;
    plan.name = "Copy";
    plan.top_folders = {folder};
    plan.record_key = {1, 2, 3};
    auto built = store_node_list(plan);
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    std::vector<OutputNode>& nodes = built->nodes;

    std::vector<LogicalRow> rows;
    for (size_t i = 0; i < encoded.size(); ++i) {
        OutputNode* n = find_output(nodes, copy.messages[i].second);
        ASSERT_TRUE(n);
        // Makes sure that the foretold NID really is a message in the copied folder, not some
        // other node that happens to have the number.
        ASSERT_EQ(n->parent_nid, kCopiedFolder);
        // Must run before the two moves below, which empty encoded[i]. The row then shows the
        // copied message's properties, where the builder's row had the placeholder's.
        rows.push_back(build_row_cells(contents_table_columns(), n->nid, uint32_t(1000 + i),
                                       property_list(encoded[i].data, encoded[i].subnodes)));
        n->data = std::move(encoded[i].data);
        n->subnodes = std::move(encoded[i].subnodes);
    }
    uint32_t counter = 1025;
    auto contents = write_table_context(contents_table_columns(), rows, counter);
    ASSERT_TRUE(contents.has_value()) << contents.error().to_string();
    OutputNode* table = find_output(nodes, nid::contents_table(kCopiedFolder));
    ASSERT_TRUE(table);
    // Only the content is replaced; the table node keeps the NID and parent that the builder gave
    // it.
    table->data = std::move(contents->data);
    table->subnodes = std::move(contents->subnodes);

    // The builder's own map doesn't list the copied names. Without this replacement the renumbered
    // properties would have no names, or wrong ones, in the new store.
    OutputNode* map_node = find_output(nodes, nid::kNameToIdMap);
    ASSERT_TRUE(map_node);
    auto map = encode_property_node(nid::kNameToIdMap, map_node->parent_nid, encode_name_to_id_map(copy.names.output), {});
    ASSERT_TRUE(map.has_value()) << map.error().to_string();
    *map_node = std::move(*map);

    // From here on `nodes` is empty and the pointers into it are no longer valid, so all
    // replacements have to be done by now.
    NodeListSource<WriterError> list(std::move(nodes));
    auto image = write_pst_file(list, built->crypt_method, InMemoryImage{});
    ASSERT_TRUE(image.has_value()) << image.error().to_string();
    copy.bytes = std::move(*image);
}

void expect_sound_copy(const PstFile& source, const std::vector<uint8_t>& source_bytes, const std::string& label) {
    CopiedStore copy;
    copy_into_new_store(source, copy);
    // A failed ASSERT in copy_into_new_store only leaves that function. Without this check the
    // tests below would go on with a half-filled copy.
    if (::testing::Test::HasFatalFailure()) return;
    // A source without messages would pass the comparisons below without testing anything.
    ASSERT_FALSE(copy.messages.empty()) << label;

    // The new store opens with no problem; its folder lists every message.
    auto out = open_image(copy.bytes);
    ASSERT_TRUE(out) << label;
    auto store = open_message_store(out->file);
    ASSERT_TRUE(store.has_value()) << label << ": " << store.error().to_string();
    EXPECT_TRUE(store->problems.empty()) << label << ": " << store->problems.front().text;
    // Stays null if the folder isn't found, and otherwise points into store->folders, so `store`
    // has to live on.
    const CheckedFolder* copied = nullptr;
    for (const auto& f : store->folders) {
        if (f.nid == kCopiedFolder) copied = &f;
    }
    ASSERT_NE(copied, nullptr) << label;
    EXPECT_EQ(copied->name, "Copied");
    EXPECT_EQ(copied->content_count, copy.messages.size()) << label;
    auto names = read_store_names(out->file);
    ASSERT_TRUE(names.has_value()) << label;
    // Compares in order as well, which shows that the name map came through encoding and reading
    // unchanged.
    EXPECT_EQ(names->entries, copy.names.output.entries) << label;
    {
        auto run = run_pstcheck(copy.bytes, true);
        // The one warning every new store gets: node 0xC01, which the mail
        // client writes and the store builder's fixed node set lacks.
        std::erase_if(run.findings, [](const std::string& f) { return f.rfind("NODE_EXPECTED: warning: node 0xC01 ", 0) == 0; });
        // The checker is optional on a developer's machine, but on CI its absence is a failure, so
        // the check can't drop out unnoticed.
        if (run.ran) {
            EXPECT_TRUE(run.findings.empty()) << label << ": " << ::testing::PrintToString(run.findings);
        } else if (in_ci()) {
            ADD_FAILURE() << "pstcheck.py or python3 missing";
        }
    }

    // Every message reads back equal modulo the renumbering.
    for (const auto& [from, to] : copy.messages) {
        // The IDs in the source tree are translated before comparing, so the source has to be the
        // first tree and the copy the second.
        expect_equivalent(read_node_tree(source, from), read_node_tree(out->file, to),
                          [&](uint16_t id) { return copy.names.map(id); }, fmt::format("{} 0x{:X}", label, from));
    }

    // The independent reader exports the same items from both.
    if (!have_pffexport()) {
        if (in_ci()) ADD_FAILURE() << "pffexport (pff-tools) is missing";
        // Leaves the function without the comparison of exports, which is why that comparison
        // comes last.
        return;
    }
    // Each export gets a directory of its own, so items of the same name from the two stores can't
    // mix.
    TempDir dir;
    const PffExport before = run_pffexport(source_bytes, dir.path() / "source");
    const PffExport after = run_pffexport(copy.bytes, dir.path() / "copy");
    ASSERT_TRUE(before.ran && after.ran) << label;
    EXPECT_EQ(after.items, before.items) << label;
    // Equal results could also mean that the reader found nothing in either store; at least one
    // exported or skipped item rules that out.
    EXPECT_FALSE(before.items.empty() && before.skipped.empty()) << label << ": the reader saw no item";
    EXPECT_EQ(after.skipped, before.skipped) << label;
}

TEST(ReencodeIntoNewStore, EveryMessageOfEverySample) {
    KV_REQUIRE_SAMPLES();
    for (const std::string& name : unicode_pst_samples()) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = read_whole_file(sample_pst(name));
        auto source = open_image(bytes);
        // A sample that doesn't open ends the whole test, while a fatal failure inside
        // expect_sound_copy only ends that sample and the loop goes on.
        ASSERT_TRUE(source);
        expect_sound_copy(source->file, bytes, name);
    }
}

// Two messages in one folder: the first has both long and short values, the second has text
// outside ASCII. built_source later embeds the second in the first.
StorePlan built_plan() {
    StorePlan plan;
    plan.name = "Built";
    plan.record_key = {9, 8, 7};
    PlanFolder inbox;
    inbox.name = "Inbox";
    inbox.container_class = "IPF.Note";
    PlanMessage a;
    a.message_class = "IPM.Note";
    a.subject = "With everything";
    // 6004 characters are too many for a heap item of 3580 bytes even at one byte each, so the
    // body needs a value subnode.
    a.text_body = std::string(6000, 'b') + " end";
    a.sender_name = "Sender";
    a.sender_address = "sender@example.com";
    a.delivery_time = 0x01D0000000000000ull;
    a.recipients = {{"To Person", "to@example.com", 1}, {"Cc Person", "cc@example.com", 2}};
    a.attachments.emplace_back();
    a.attachments.back().file_name = "data.bin";
    // 20000 bytes need three blocks, as two hold 16352; the 300 bytes of the next attachment stay
    // small.
    a.attachments.back().data = pattern(20000, 5);
    a.attachments.push_back(PlanAttachment{.file_name = "pic.png", .data = pattern(300, 6), .mime_type = "image/png",
                                           .content_id = "pic@x", .is_inline = true});
    a.html_body = std::vector<uint8_t>{'<', 'p', '>', 'h', 'i', '<', '/', 'p', '>'};
    PlanMessage b;
    b.message_class = "IPM.Note";
    b.subject = "日本語の件名";
    b.text_body = "inner body";
    b.recipients = {{"Inner", "inner@example.com", 1}};
    b.read = true;
    // The order fixes the NIDs: `a` gets 0x200024 and `b` 0x200044, which built_source looks up by
    // number.
    inbox.messages = {a, b};
    plan.top_folders = {inbox};
    return plan;
}

NameToIdMap built_names() {
    NameToIdMap map;
    map.bucket_count = 251;
    map.guids = {{0x02, 0x20, 0x06, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46},
                 {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01},
                 {0x08, 0x20, 0x06, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    // The last number of each entry is its index, so the names have the IDs 0x8000 to 0x8004. Each
    // named property that built_source adds must be in this range, or the copy refuses it. Both
    // numeric and string names occur, one of them outside ASCII.
    map.entries = {{uint32_t{0x8205}, 3, 0}, {std::string("Keywords"), 2, 1}, {std::string("日本語の名前"), 4, 2},
                   {uint32_t{0x8580}, 5, 3}, {std::string("x-custom"), 4, 4}};
    return map;
}

// A built store made richer: named properties on both messages (one of them
// in a subnode), and the second message embedded in the first as a third
// attachment.
std::vector<uint8_t> built_source() {
    auto built = store_node_list(built_plan());
    EXPECT_TRUE(built.has_value()) << built.error().to_string();
    // ASSERT can't be used in a function that returns a value, so failures are recorded and an
    // empty result is returned, which the test turns into a fatal failure.
    if (!built) return {};
    std::vector<OutputNode>& nodes = built->nodes;
    OutputNode* a = find_output(nodes, 0x200024);
    OutputNode* b = find_output(nodes, 0x200044);
    if (!a || !b) return {};

    // Drops the subnodes of type 0x1F, which hold long values for the old encoding, such as
    // 0x803F. Encoding the properties again makes new ones. Tables such as 0x692 and attachments
    // such as 0x8025 have other types and stay.
    const auto carried = [](std::vector<SubnodeSpec> subs) {
        std::erase_if(subs, [](const SubnodeSpec& s) { return (s.nid & 0x1F) == 0x1F; });
        return subs;
    };
    const auto rewrite = [&](OutputNode& n, LogicalNode::Properties extra, std::vector<SubnodeSpec> subs) {
        // Reads the values while the old subnodes are still in place; the node is replaced only at
        // the end, and only if the encoding succeeded.
        LogicalNode::Properties props = property_list(n.data, n.subnodes);
        for (auto& p : extra) props.push_back(std::move(p));
        auto encoded = encode_property_node(n.nid, n.parent_nid, props, std::move(subs));
        EXPECT_TRUE(encoded.has_value()) << encoded.error().to_string();
        if (encoded) n = std::move(*encoded);
    };

    // Has to come before `b` is measured and copied below, so that the embedded message also has
    // the named properties.
    rewrite(*b, {prop(0x8000, kPtBoolean, {1}), prop(0x8002, kPtUnicode, utf16("inner"))}, carried(b->subnodes));

    std::vector<SubnodeSpec> subs = carried(a->subnodes);
    // Gives 0x202004, a message NID well away from the two used at the top level.
    const NodeId embedded_nid = (0x10100u << 5) | 0x04;
    Bytes object = le32(embedded_nid);
    const Bytes size = le32(uint32_t(measure_encoded_size(b->data, b->subnodes)));
    object.insert(object.end(), size.begin(), size.end());
    EncodedNode attachment = pc({prop(0x0E20, kPtLong, le32(0)), prop(0x3001, kPtUnicode, utf16("embedded")),
                                 prop(0x3701, kPtObject, object), prop(0x3705, kPtLong, le32(5)),
                                 prop(0x370B, kPtLong, le32(0xFFFFFFFF)), prop(0x8003, kPtLong, le32(42))});
    std::vector<SubnodeSpec> embedded;
    // Copies from `b`, which also remains a message of its own, so the same content is re-encoded
    // once at the top level and once as a subnode.
    embedded.emplace_back(embedded_nid, b->data, b->subnodes);
    // Index 2 is the third attachment, after the two that the plan already has at 0 and 1.
    subs.push_back(sub(attachment_subnode_nid(2), std::move(attachment), std::move(embedded)));
    std::vector<LogicalRow> rows;
    uint32_t version = 1;
    // Makes one row for each attachment subnode, type 0x05, and so has to follow the addition of
    // the third. Each row gets the next version number, starting at 1.
    for (const auto& s : subs) {
        if ((s.nid & 0x1F) == 0x05) {
            rows.push_back(build_row_cells(attachment_table_columns(), s.nid, version++, property_list(s.data, s.children)));
        }
    }
    for (auto& s : subs) {
        // The builder's table lists only the plan's two attachments; replacing it in place keeps
        // its position among the subnodes.
        if (s.nid == nid::kAttachmentTableSubnode) s = sub(nid::kAttachmentTableSubnode, tc({attachment_table_columns().begin(), attachment_table_columns().end()}, rows));
    }
    // Comes last for `a`, once its subnode list is complete. The 5000 bytes of 0x8004 are too long
    // for the heap and end up in a new value subnode.
    rewrite(*a,
            {prop(0x8001, kPtUnicode, utf16("keyword")), prop(0x8002, kPtUnicode, utf16("名前の値")),
             prop(0x8003, kPtLong, le32(7)), prop(0x8004, kPtBinary, pattern(5000, 11))},
            std::move(subs));

    OutputNode* map_node = find_output(nodes, nid::kNameToIdMap);
    auto map = encode_property_node(nid::kNameToIdMap, map_node->parent_nid, encode_name_to_id_map(built_names()), {});
    EXPECT_TRUE(map.has_value());
    *map_node = std::move(*map);
    NodeListSource<WriterError> list(std::move(nodes));
    auto image = write_pst_file(list, built->crypt_method, InMemoryImage{});
    EXPECT_TRUE(image.has_value()) << image.error().to_string();
    return image ? std::move(*image) : std::vector<uint8_t>{};
}

TEST(ReencodeIntoNewStore, BuiltStoreWithNamesAttachmentsAndAnEmbeddedMessage) {
    const std::vector<uint8_t> bytes = built_source();
    ASSERT_FALSE(bytes.empty());
    auto source = open_image(bytes);
    ASSERT_TRUE(source);
    // Opens the source as a store before it is copied, so that a mistake in building it is
    // reported here and not as a failure of the copy.
    auto store = open_message_store(source->file);
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    expect_sound_copy(source->file, bytes, "built");
}

}  // namespace
}  // namespace kelvane
