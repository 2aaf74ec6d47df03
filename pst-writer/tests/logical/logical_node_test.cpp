// Nodes written by the LTP writers and the NDB writer, read back as logical
// nodes and objects from the whole file.
#include "kelvane/pst-writer/logical/logical_node.hpp"
#include "kelvane/pst-writer/logical/logical_object.hpp"
#include "kelvane/pst-writer/ltp/property_context_writer.hpp"
#include "kelvane/pst-writer/ltp/table_context_writer.hpp"
#include "kelvane/pst-writer/write_pst.hpp"

#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kelvane {
namespace {

using Bytes = std::vector<uint8_t>;
using Cells = std::vector<std::optional<Bytes>>;

Bytes pattern(std::size_t n, uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
}
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

template <class R>
std::string text_of(const R& r) {
    return r ? std::string("ok") : r.error().to_string();
}

OutputNode node_of(EncodedNode encoded, NodeId nid, NodeId parent = 0x8022) {
    OutputNode node;
    node.data = std::move(encoded.data);
    node.subnodes = std::move(encoded.subnodes);
    node.nid = nid;
    node.parent_nid = parent;
    return node;
}

PstFile write_and_open(std::vector<OutputNode> nodes, const ReaderLimits& limits = standard_reader_limits()) {
    NodeListSource<NdbWriteError> source(std::move(nodes));
    auto image = write_pst_file(source, 0x01, InMemoryImage{});
    if (!image) throw std::runtime_error(image.error().to_string());
    auto file = open_pst(std::move(*image), limits);
    if (!file) throw std::runtime_error(file.error().to_string());
    return std::move(*file);
}

// A message-like property context: inline, heap and subnode values, and raw
// subnodes no value names (a recipient table, an attachment table, an
// attachment with a subnode of its own).
struct MessageFixture {
    std::vector<LogicalProperty> props = {
        {pattern(4000, 1), 0x1000, 0x0102},  // subnode 0x803F
        {pattern(2 * 30, 2), 0x0037, 0x001F},
        {Bytes{}, 0x0E1D, 0x001F},  // HNID 0: present and empty
        {le32(0x12), 0x0E07, 0x0003},
        {pattern(8, 3), 0x0E06, 0x0040},
        {pattern(9000, 4), 0x1009, 0x0102},  // subnode 0x805F
    };
    std::vector<SubnodeSpec> raw;
    EncodedNode encoded;

    MessageFixture() {
        uint32_t counter = 1025;
        encoded = write_property_context(props, counter).value();
        raw.emplace_back(0x671, std::vector<Bytes>{pattern(100, 5)});
        raw.emplace_back(0x692, std::vector<Bytes>{pattern(8176, 6), pattern(10, 7)});
        SubnodeSpec attachment(0x8025, std::vector<Bytes>{pattern(50, 8)});
        attachment.children.emplace_back(0x3F, std::vector<Bytes>{pattern(20, 9)});
        attachment.children.emplace_back(0x5F, std::vector<Bytes>{});
        raw.push_back(std::move(attachment));
    }
    OutputNode node(NodeId nid = 0x200024) const {
        EncodedNode e = encoded;
        for (const auto& s : raw) e.subnodes.push_back(s);
        return node_of(std::move(e), nid);
    }
    std::vector<LogicalProperty> sorted() const {
        auto p = props;
        std::sort(p.begin(), p.end(), [](const auto& a, const auto& b) { return a.prop_id < b.prop_id; });
        return p;
    }
};

void expect_same_specs(const std::vector<SubnodeSpec>& got, const std::vector<SubnodeSpec>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].nid, want[i].nid);
        EXPECT_EQ(got[i].data, want[i].data);
        expect_same_specs(got[i].children, want[i].children);
    }
}

TEST(LogicalNode, PropertiesAndTheRemainingSubnodes) {
    const MessageFixture m;
    const PstFile file = write_and_open({m.node()});
    const NodeEntry* entry = find_node(file, 0x200024);
    ASSERT_NE(entry, nullptr);
    auto map = read_subnode_tree(file, entry->bid_sub);
    ASSERT_TRUE(map) << map.error().to_string();
    ASSERT_EQ(map->size(), 5u);

    auto read = read_logical_node(file, read_data_tree_blocks(file, entry->bid_data).value(), *map);
    ASSERT_TRUE(read) << read.error().to_string();
    ASSERT_TRUE(read->node.is_properties());
    EXPECT_EQ(*read->node.properties(), m.sorted());
    // The two value subnodes are absorbed; the others stay with their BIDs.
    std::vector<SubnodeEntry> expected;
    for (const SubnodeEntry& e : *map)
        if (e.nid != 0x803F && e.nid != 0x805F) expected.push_back(e);
    EXPECT_EQ(std::vector<SubnodeEntry>(read->remaining.begin(), read->remaining.end()), expected);

    auto as_logical = read_node_as_logical(file, entry->bid_data, entry->bid_sub);
    ASSERT_TRUE(as_logical);
    EXPECT_EQ(*as_logical, read->node);

    auto object = load_logical_object(file, 0x200024);
    ASSERT_TRUE(object) << object.error().to_string();
    EXPECT_EQ(object->node, read->node);
    expect_same_specs(object->subnodes, m.raw);

    auto raw = load_node_content(file, 0x200024);
    ASSERT_TRUE(raw) << raw.error().to_string();
    const OutputNode written = m.node();
    EXPECT_EQ(raw->data, written.data);
    EXPECT_EQ(raw->nid, 0x200024u);
    EXPECT_EQ(raw->parent_nid, 0x8022u);
    ASSERT_EQ(raw->subnodes.size(), 5u);
    EXPECT_EQ(raw->subnodes[4].nid, 0x805Fu);
    EXPECT_EQ(raw->subnodes[4].data, m.encoded.subnodes[1].data);
    expect_same_specs(std::vector<SubnodeSpec>(raw->subnodes.begin(), raw->subnodes.begin() + 3), m.raw);
}

TEST(LogicalNode, TablesWithTheRowMatrixInHeapAndSubnode) {
    const std::vector<uint32_t> columns = {0x67F20003, 0x0037001F, 0x0E060040, 0x10000102};
    auto rows_of = [](std::size_t n) {
        std::vector<LogicalRow> rows;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t id = 0x200024 + 32 * (n - i);  // descending: matrix order wins
            rows.emplace_back(id, Cells{le32(id), i % 3 ? pattern(i % 50, 1) : Bytes{}, pattern(8, uint8_t(i)),
                                        i == 1 ? std::optional<Bytes>(pattern(5000, 2)) : std::nullopt});
        }
        return rows;
    };
    std::vector<OutputNode> nodes;
    std::vector<std::vector<LogicalRow>> inputs;
    uint32_t counter = 1025;
    for (std::size_t n : {0u, 2u, 300u}) {
        inputs.push_back(rows_of(n));
        EncodedNode e = write_table_context(columns, inputs.back(), counter).value();
        e.subnodes.emplace_back(0x21, std::vector<Bytes>{Bytes{1}});  // a subnode no value names
        nodes.push_back(node_of(std::move(e), static_cast<NodeId>(0x2000E + 0x20 * nodes.size())));
    }
    const PstFile file = write_and_open(std::move(nodes));
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        SCOPED_TRACE(k);
        const NodeEntry* entry = find_node(file, static_cast<NodeId>(0x2000E + 0x20 * k));
        ASSERT_NE(entry, nullptr);
        const SubnodeMap map = read_subnode_tree(file, entry->bid_sub).value();
        auto read = read_logical_node(file, read_data_tree_blocks(file, entry->bid_data).value(), map);
        ASSERT_TRUE(read) << read.error().to_string();
        ASSERT_TRUE(read->node.is_table());
        EXPECT_EQ(read->node.table()->columns, (std::vector<uint32_t>{0x0037001F, 0x0E060040, 0x10000102, 0x67F20003}));
        ASSERT_EQ(read->node.table()->rows.size(), inputs[k].size());
        for (std::size_t r = 0; r < inputs[k].size(); ++r) {
            const LogicalRow& in = inputs[k][r];
            const LogicalRow& out = read->node.table()->rows[r];
            EXPECT_EQ(out.row_id, in.row_id);
            ASSERT_EQ(out.cell_count(), 4u);
            // Stored columns are in tag order: the row ID column moves last.
            auto cell = [&in](std::size_t c) -> std::optional<Bytes> {
                if (!in.cell(c)) return std::nullopt;
                return Bytes(in.cell(c)->begin(), in.cell(c)->end());
            };
            const LogicalRow reordered(in.row_id, Cells{cell(1), cell(2), cell(3), cell(0)});
            EXPECT_EQ(out, reordered) << r;
        }
        // Remaining: the unnamed subnode always; nothing else (the 5000-byte
        // cell's subnode and a row matrix subnode are absorbed).
        ASSERT_EQ(read->remaining.size(), 1u);
        EXPECT_EQ(read->remaining.begin()->nid, 0x21u);
        EXPECT_EQ(map.size(), k == 0 ? 1u : k == 1 ? 2u : 3u);
    }
}

TEST(LogicalNode, Failures) {
    MessageFixture m;
    std::vector<OutputNode> nodes;
    nodes.push_back(m.node(0x200024));
    OutputNode b5 = m.node(0x200044);
    b5.data[0][3] = 0xB5;
    nodes.push_back(std::move(b5));
    OutputNode x05 = m.node(0x200064);
    x05.data[0][3] = 0x05;
    nodes.push_back(std::move(x05));
    OutputNode no_data = m.node(0x200084);
    no_data.data.clear();
    nodes.push_back(std::move(no_data));
    OutputNode missing_value = m.node(0x2000A4);
    missing_value.subnodes.erase(missing_value.subnodes.begin());  // 0x803F
    nodes.push_back(std::move(missing_value));
    // A table whose row matrix subnode is missing.
    std::vector<LogicalRow> rows;
    for (uint32_t i = 0; i < 400; ++i) rows.emplace_back(i + 1, Cells{le32(i)});
    uint32_t counter = 1025;
    EncodedNode table = write_table_context(std::vector<uint32_t>{0x0E170003}, rows, counter).value();
    OutputNode table_node = node_of(table, 0x200E);
    table_node.subnodes.clear();
    nodes.push_back(std::move(table_node));
    nodes.push_back(node_of(table, 0x202E));
    const PstFile file = write_and_open(std::move(nodes));
    const ReaderLimits limits = standard_reader_limits();

    // Values fetched for node 0x200024: 4000 + 60 + 0 + 8 + 9000 bytes.
    const uint64_t total = 4000 + 60 + 8 + 9000;
    ReaderLimits exact = limits;
    exact.max_node_bytes = total;
    ReaderLimits short_by_one = limits;
    short_by_one.max_node_bytes = total - 1;
    ReaderLimits rows_exact = limits;
    rows_exact.max_table_rows = 400;
    ReaderLimits rows_short = limits;
    rows_short.max_table_rows = 399;
    EXPECT_EQ(text_of(load_logical_object(ReadContext(file, exact), 0x200024)), "ok");
    EXPECT_EQ(text_of(load_logical_object(ReadContext(file, rows_exact), 0x202E)), "ok");

    struct Case {
        NodeId nid;
        const ReaderLimits& limits;
        const char* code;
        std::string text;
    };
    const std::vector<Case> cases = {
        {0x999, limits, "PST-M001", "PST-M001: node node 0x999 not found"},
        {0x200044, limits, "PST-X008", "cannot copy: heap type 0xB5, expected a property or table context"},
        {0x200064, limits, "PST-X008", "cannot copy: heap type 0x05, expected a property or table context"},
        {0x200084, limits, "PST-L001", "PST-L001: invalid heap: no data blocks"},
        {0x2000A4, limits, "PST-L006", "PST-L006: value reference 0x803F: no such subnode"},
        {0x200E, limits, "PST-L006", "PST-L006: value reference 0x803F: no such subnode"},
        {0x200024, short_by_one, "PST-N018",
         fmt::format("PST-N018: values of one node of {} bytes exceeds limit {}", total, total - 1)},
        {0x202E, rows_short, "PST-N011", "PST-N011: more than 399 table rows"},
    };
    for (const Case& c : cases) {
        auto r = load_logical_object(ReadContext(file, c.limits), c.nid);
        ASSERT_FALSE(r) << c.text;
        EXPECT_STREQ(r.error().code(), c.code);
        EXPECT_EQ(r.error().to_string(), c.text);
    }
    // The raw loader reads what the decoding refuses.
    auto raw = load_node_content(file, 0x200084);
    ASSERT_TRUE(raw);
    EXPECT_TRUE(raw->data.empty());
    EXPECT_EQ(raw->subnodes.size(), 5u);
    EXPECT_EQ(text_of(load_node_content(file, 0x999)), "PST-M001: node node 0x999 not found");
    // Subnode BID 0: every value in a subnode is missing.
    const NodeEntry* entry = find_node(file, 0x200024);
    EXPECT_EQ(text_of(read_node_as_logical(ReadContext(file, limits), entry->bid_data, 0)),
              "PST-L006: value reference 0x803F: no such subnode");
    EXPECT_EQ(text_of(read_node_as_logical(ReadContext(file, limits), 0, entry->bid_sub)),
              "PST-L001: invalid heap: no data blocks");
}

TEST(LogicalObject, RetainPartRows) {
    std::vector<LogicalRow> rows;
    for (uint32_t id : {0x200024u, 0x8022u, 0x200044u, 0x200064u, 0x200085u}) rows.emplace_back(id);
    auto kept = rows;
    retain_part_rows(kept, {0x200024, 0x200044, 0x200064});
    EXPECT_EQ(kept, rows);
    retain_part_rows(kept, {0x200044});
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].row_id, 0x8022u);
    EXPECT_EQ(kept[1].row_id, 0x200044u);
    EXPECT_EQ(kept[2].row_id, 0x200085u);
    retain_part_rows(kept, {});
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1].row_id, 0x200085u);
}

}  // namespace
}  // namespace kelvane
