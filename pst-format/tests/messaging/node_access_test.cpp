// Node access and the typed getters over small stores built in memory.
#include <gtest/gtest.h>

#include "kelvane/pst-format/le/utf16.hpp"
#include "kelvane/pst-format/messaging/node_access.hpp"
#include "kelvane/pst-format/messaging/property_getters.hpp"
#include "mini_store.hpp"

namespace kelvane {
namespace {

using testing::MiniStore;

TEST(NodeAccess, MissingNodes) {
    auto file = testing::mini_store().open();
    ASSERT_TRUE(file) << file.error().to_string();

    auto heap = open_node_heap(*file, 0x200D, node_label::kTable);
    ASSERT_FALSE(heap);
    EXPECT_EQ(heap.error().to_string(), "PST-M001: table node 0x200D not found");

    auto pc = open_node_property_context(*file, 0x8042, node_label::kFolder);
    ASSERT_FALSE(pc);
    EXPECT_EQ(pc.error().to_string(), "PST-M001: folder node 0x8042 not found (in node 0x8042)");
    EXPECT_STREQ(pc.error().code(), "PST-M001");

    auto table = open_node_table_context(*file, 0x804D);
    ASSERT_TRUE(table);
    EXPECT_FALSE(table->has_value());
}

TEST(NodeAccess, WrongContextKindsAndRowLimit) {
    auto file = testing::mini_store().open();
    ASSERT_TRUE(file);
    // A table node opened as a property context, and a folder as a table.
    auto pc = open_node_property_context(*file, 0x806E, node_label::kFolder);
    ASSERT_FALSE(pc);
    EXPECT_EQ(pc.error().to_string(),
              "PST-L004: invalid property context: heap client signature 0x7C, expected 0xBC (in node 0x806E)");
    auto table = open_node_table_context(*file, 0x8062);
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().to_string(),
              "PST-L005: invalid table context: heap client signature 0xBC, expected 0x7C (in node 0x8062)");

    ReaderLimits limits = standard_reader_limits();
    limits.max_table_rows = 1;
    auto rows = open_node_table_context(ReadContext(*file, limits), 0x806E);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().to_string(), "PST-N011: more than 1 table rows (in node 0x806E)");
    limits.max_table_rows = 2;
    rows = open_node_table_context(ReadContext(*file, limits), 0x806E);
    ASSERT_TRUE(rows && rows->has_value());
    EXPECT_EQ((*rows)->row_count(), 2u);
}

TEST(NodeAccess, FailuresComeInReadingOrder) {
    // A table's heap opened as a property context, with a subnode BID that
    // names no block: the subnode tree fails before the context kind is seen.
    MiniStore s = testing::mini_store();
    s.nodes[0x806E].raw_bid_sub = 0x7FFFF2;
    auto file = s.open();
    ASSERT_TRUE(file);
    auto pc = open_node_property_context(*file, 0x806E, node_label::kFolder);
    ASSERT_FALSE(pc);
    EXPECT_STREQ(pc.error().innermost().code(), "PST-N012");
    EXPECT_TRUE(pc.error().to_string().ends_with(" (in node 0x806E)")) << pc.error().to_string();
    // Without the subnode damage the same open fails on the context kind.
    s.nodes[0x806E].raw_bid_sub.reset();
    s.nodes[0x806E].subnodes[0x41F] = {1, 2, 3};
    file = s.open();
    auto node = open_node_heap(*file, 0x806E, node_label::kTable);
    ASSERT_TRUE(node) << node.error().to_string();
    EXPECT_EQ(node->subnodes.size(), 1u);
    EXPECT_STREQ(open_node_property_context(*file, 0x806E, node_label::kFolder).error().code(), "PST-L004");

    // A data BID that is not in the block B-tree comes first of all.
    s.nodes[0x806E].raw_bid_data = 0x7FFFF0;
    s.nodes[0x806E].raw_bid_sub = 0x7FFFF2;
    file = s.open();
    ASSERT_TRUE(file);
    pc = open_node_property_context(*file, 0x806E, node_label::kFolder);
    ASSERT_FALSE(pc);
    EXPECT_EQ(pc.error().to_string(), "PST-N012: block 0x7FFFF0 not in block B-tree (in node 0x806E)");
    // A node without subnodes has an empty map.
    auto plain = open_node_heap(*file, 0x8062, node_label::kFolder);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->subnodes.empty());
}

TEST(NodeAccess, WrapOnce) {
    FormatError inner = FormatError::bad_value_reference(0x41F, "no such subnode");
    FormatError once = wrap_in_node(inner, 0x8062);
    FormatError twice = wrap_in_node(once, 0x21);
    EXPECT_EQ(once.to_string(), "PST-L006: value reference 0x41F: no such subnode (in node 0x8062)");
    EXPECT_EQ(twice.to_string(), once.to_string());
    EXPECT_STREQ(twice.code(), "PST-L006");
}

TEST(PropertyGetters, Cases) {
    MiniStore s = testing::mini_store();
    auto odd = testing::utf16("abc");
    odd.push_back('d');
    s.pc(0x8062, 0x8022,
         {testing::prop_text(0x0037, "subject"),                          // PT_UNICODE in the heap
          testing::prop_heap(0x0038, 0x001F, odd),                        // 7 bytes
          testing::prop_heap(0x0039, 0x001F, {0x00, 0xD8, 'A', 0x00}),    // unpaired high surrogate
          testing::prop_hnid(0x003A, 0x0102, 0),                          // HNID 0
          testing::prop_subnode(0x003B, 0x0102, 0x3F, {9, 8, 7}),         // in a subnode
          testing::prop_hnid(0x003C, 0x0102, 0x41F),                      // a subnode the node lacks
          testing::prop_heap(0x3001, 0x001E, {'I', 'n'}),                 // display name as PT_STRING8
          testing::prop_long(0x3602, -1),
          testing::prop_inline(0x360A, 0x000B, 0x100)});                  // low byte 0
    auto file = s.open();
    ASSERT_TRUE(file);
    auto node = open_node_property_context(*file, 0x8062, node_label::kFolder);
    ASSERT_TRUE(node) << node.error().to_string();

    auto absent = get_property_value(*node, 0x0040, 0x001F);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());
    EXPECT_EQ(get_required_binary(*node, 0x0040).error().to_string(),
              "PST-M002: node 0x8062: required property 0x0040 missing");
    EXPECT_EQ(get_display_name(*node).error().to_string(),
              "PST-M003: node 0x8062: property 0x3001: type 0x001E, expected 0x001F");
    auto as_string8 = get_property_value(*node, 0x3001, 0x001E);
    ASSERT_TRUE(as_string8 && as_string8->has_value());
    EXPECT_EQ(**as_string8, (std::vector<uint8_t>{'I', 'n'}));
    EXPECT_EQ(*get_required_i32(*node, 0x3602), -1);
    EXPECT_FALSE(*get_subfolders_flag(*node));
    EXPECT_EQ(*get_required_binary(*node, 0x003A), std::vector<uint8_t>{});
    EXPECT_EQ(*get_required_binary(*node, 0x003B), (std::vector<uint8_t>{9, 8, 7}));
    EXPECT_EQ(get_required_binary(*node, 0x003C).error().to_string(),
              "PST-L006: value reference 0x41F: no such subnode (in node 0x8062)");

    // Strict and lossy decoding of the same bytes.
    auto bytes = get_property_value(*node, 0x0038, 0x001F);
    ASSERT_TRUE(bytes && bytes->has_value());
    EXPECT_EQ(decode_utf16le_lossy(**bytes), "abc");
    auto surrogate = get_property_value(*node, 0x0039, 0x001F);
    ASSERT_TRUE(surrogate && surrogate->has_value());
    EXPECT_EQ(decode_utf16le_lossy(**surrogate), "\xEF\xBF\xBD" "A");
}

// The view gives the copy's bytes and errors: inline, in the heap, HNID 0, in
// a subnode, a subnode or heap item the node lacks, absent, of another type.
TEST(PropertyGetters, ViewsAnswerAsCopies) {
    MiniStore s = testing::mini_store();
    s.pc(0x8062, 0x8022,
         {testing::prop_text(0x0037, "subject"),
          testing::prop_hnid(0x003A, 0x0102, 0),
          testing::prop_subnode(0x003B, 0x0102, 0x3F, {9, 8, 7}),
          testing::prop_hnid(0x003C, 0x0102, 0x41F),
          testing::prop_hnid(0x003D, 0x0102, 0x7E0),
          testing::prop_hnid(0x003E, 0x0040, 0x3E1),  // a time in a subnode the node lacks
          testing::prop_long(0x3602, -1),
          testing::prop_inline(0x360A, 0x000B, 0x100)});
    auto file = s.open();
    ASSERT_TRUE(file);
    auto node = open_node_property_context(*file, 0x8062, node_label::kFolder);
    ASSERT_TRUE(node) << node.error().to_string();

    const std::pair<uint16_t, uint16_t> asked[] = {
        {0x0037, 0x001F}, {0x0037, 0x0102}, {0x003A, 0x0102}, {0x003B, 0x0102}, {0x003C, 0x0102},
        {0x003D, 0x0102}, {0x003E, 0x0040}, {0x3602, 0x0003}, {0x3602, 0x0040}, {0x360A, 0x000B},
        {0x0040, 0x001F},
    };
    int failures = 0;
    for (const auto& [id, type] : asked) {
        const auto copy = get_property_value(*node, id, type);
        PropertyViewScratch scratch;
        const auto view = get_property_view(*node, id, type, scratch);
        ASSERT_EQ(view.has_value(), copy.has_value()) << std::hex << id << " " << type;
        if (!copy) {
            ++failures;
            EXPECT_EQ(view.error().to_string(), copy.error().to_string());
            continue;
        }
        ASSERT_EQ(view->has_value(), copy->has_value()) << std::hex << id << " " << type;
        if (*copy) {
            EXPECT_EQ(std::vector<uint8_t>((*view)->begin(), (*view)->end()), **copy) << std::hex << id;
        }
    }
    EXPECT_EQ(failures, 5);  // the two wrong types, the two missing subnodes, the missing heap item
}

TEST(PropertyGetters, DisplayNames) {
    struct Case {
        const char* what;
        testing::MiniProp name;
        const char* expected;  // the name, or the error's display text
        bool ok;
    };
    auto odd = testing::utf16("Inb");
    odd.push_back('o');
    auto with_zero = testing::utf16("Inbox");
    with_zero.push_back(0);
    with_zero.push_back(0);
    const Case cases[] = {
        {"plain", testing::prop_text(0x3001, "Inbox"), "Inbox", true},
        {"HNID 0", testing::prop_hnid(0x3001, 0x001F, 0), "", true},
        {"odd bytes", testing::prop_heap(0x3001, 0x001F, odd),
         "PST-M003: node 0x8062: property 0x3001: UTF-16 string has an odd number of bytes", false},
        {"unpaired", testing::prop_heap(0x3001, 0x001F, {0x00, 0xD8, 'A', 0}),
         "PST-M003: node 0x8062: property 0x3001: invalid UTF-16 (unpaired surrogate)", false},
    };
    for (const auto& c : cases) {
        MiniStore s = testing::mini_store();
        s.pc(0x8062, 0x8022, {c.name, testing::prop_inline(0x360A, 0x000B, 0x101)});
        auto file = s.open();
        ASSERT_TRUE(file);
        auto node = open_node_property_context(*file, 0x8062, node_label::kFolder);
        ASSERT_TRUE(node);
        EXPECT_TRUE(*get_subfolders_flag(*node)) << c.what;
        auto name = get_display_name(*node);
        if (c.ok) {
            ASSERT_TRUE(name) << c.what;
            EXPECT_EQ(*name, c.expected) << c.what;
        } else {
            ASSERT_FALSE(name) << c.what;
            EXPECT_EQ(name.error().to_string(), c.expected) << c.what;
        }
    }
    // A trailing zero unit stays in the name.
    MiniStore s = testing::mini_store();
    s.pc(0x8062, 0x8022, {testing::prop_heap(0x3001, 0x001F, with_zero)});
    auto file = s.open();
    auto node = open_node_property_context(*file, 0x8062, node_label::kFolder);
    EXPECT_EQ(*get_display_name(*node), std::string("Inbox\0", 6));
}

}  // namespace
}  // namespace kelvane
