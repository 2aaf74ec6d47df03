#include "kelvane/pst-format/ltp/node_values.hpp"

#include <gtest/gtest.h>

#include <map>

#include "ltp_fixture.hpp"

namespace kelvane {
namespace {

using testing::TestHeapBuilder;
using Bytes = std::vector<uint8_t>;

// A subnode reader over a fixed map, counting its calls.
struct FakeSubnodes {
    std::map<uint32_t, Bytes> data;
    int calls = 0;
    SubnodeReader reader() {
        return [this](uint32_t nid) -> FormatResult<Bytes> {
            ++calls;
            auto it = data.find(nid);
            if (it == data.end()) return std::unexpected(FormatError::bad_value_reference(nid, "no such subnode"));
            return it->second;
        };
    }
};

Bytes bytes_of(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

ReaderLimits budget(uint64_t max_node_bytes) {
    ReaderLimits l = standard_reader_limits();
    l.max_node_bytes = max_node_bytes;
    return l;
}

struct PcFixture {
    HeapOnNode heap;
    PropertyContext pc;
};

// Properties: a PT_LONG, a PT_BOOLEAN, a 10-byte binary in the heap, an
// empty string (HNID 0), a time in the heap, and two values naming subnode
// 0x3F (5 bytes).
PcFixture make_pc() {
    TestHeapBuilder b;
    const uint32_t bin = b.add(Bytes(10, 0xAB));
    const uint32_t time = b.add(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    auto blocks = testing::build_test_pc(b, {{0x0E07, 0x0003, 7},
                                             {0x0E1B, 0x000B, 1},
                                             {0x0FF9, 0x0102, bin},
                                             {0x0037, 0x001F, 0},
                                             {0x0039, 0x0040, time},
                                             {0x1000, 0x001F, 0x3F},
                                             {0x1009, 0x0102, 0x3F}});
    auto heap = open_heap_standard(std::move(blocks));
    auto pc = open_property_context(*heap);
    return {std::move(*heap), std::move(*pc)};
}

TEST(NodeValues, PropertyValuesUnderTheBudget) {
    PcFixture f = make_pc();
    FakeSubnodes subs{{{0x3F, Bytes{'h', 'e', 'l', 'l', 'o'}}}};
    // 10 + 8 + 5 + 5 = 28 counted bytes; inline values are free.
    NodeValueContext ctx(f.heap, subs.reader(), budget(28));
    auto values = read_property_values(ctx, f.pc);
    ASSERT_TRUE(values) << values.error().to_string();
    EXPECT_EQ(ctx.value_bytes, 28u);
    EXPECT_EQ(ctx.referenced_subnodes, std::set<uint32_t>{0x3F});
    EXPECT_EQ(subs.calls, 2);
    const std::vector<PropertyValue> expected = {
        {0x0037, 0x001F, {}},
        {0x0039, 0x0040, {1, 2, 3, 4, 5, 6, 7, 8}},
        {0x0E07, 0x0003, {7, 0, 0, 0}},
        {0x0E1B, 0x000B, {1}},
        {0x0FF9, 0x0102, Bytes(10, 0xAB)},
        {0x1000, 0x001F, {'h', 'e', 'l', 'l', 'o'}},
        {0x1009, 0x0102, {'h', 'e', 'l', 'l', 'o'}},
    };
    EXPECT_EQ(*values, expected);

    // One byte less fails on the value that crosses, naming the sum.
    NodeValueContext tight(f.heap, subs.reader(), budget(27));
    EXPECT_EQ(read_property_values(tight, f.pc).error().to_string(),
              "PST-N018: values of one node of 28 bytes exceeds limit 27");
}

TEST(NodeValues, VisitingGivesTheSameValuesWithoutCopies) {
    // For every budget around the edge, and with the subnode missing: the
    // same values, the same counts and the same first error as reading them.
    PcFixture f = make_pc();
    for (const bool with_subnode : {true, false}) {
        for (const uint64_t limit : {1000u, 28u, 27u, 18u, 17u, 0u}) {
            SCOPED_TRACE(::testing::Message() << with_subnode << " " << limit);
            FakeSubnodes subs;
            if (with_subnode) subs.data[0x3F] = Bytes{'h', 'e', 'l', 'l', 'o'};
            NodeValueContext read_ctx(f.heap, subs.reader(), budget(limit));
            const auto read = read_property_values(read_ctx, f.pc);
            NodeValueContext visit_ctx(f.heap, subs.reader(), budget(limit));
            std::vector<PropertyValue> visited;
            Bytes scratch;
            const auto status = visit_property_values(
                visit_ctx, f.pc, scratch, [&](const PropertyEntry& entry, std::span<const uint8_t> bytes) {
                    visited.push_back({entry.prop_id, entry.prop_type, bytes_of(bytes)});
                });
            ASSERT_EQ(status ? std::string("ok") : status.error().to_string(),
                      read ? std::string("ok") : read.error().to_string());
            EXPECT_EQ(visit_ctx.value_bytes, read_ctx.value_bytes);
            EXPECT_EQ(visit_ctx.referenced_subnodes, read_ctx.referenced_subnodes);
            if (read) {
                EXPECT_EQ(visited, *read);
            }
        }
    }
}

TEST(NodeValues, InlineOnlyPropertiesNeverReachTheBudget) {
    TestHeapBuilder b;
    auto blocks = testing::build_test_pc(b, {{1, 0x0002, 1}, {2, 0x0003, 2}, {3, 0x0004, 3}, {4, 0x000A, 4},
                                             {5, 0x000B, 1}, {6, 0x001F, 0}});
    auto heap = open_heap_standard(std::move(blocks));
    auto pc = open_property_context(*heap);
    NodeValueContext ctx(*heap, {}, budget(0));
    auto values = read_property_values(ctx, *pc);
    ASSERT_TRUE(values) << values.error().to_string();
    EXPECT_EQ(values->size(), 6u);
    EXPECT_TRUE(ctx.referenced_subnodes.empty());
}

TEST(NodeValues, MissingSubnodeIsRecordedBeforeTheFailure) {
    PcFixture f = make_pc();
    FakeSubnodes none;
    NodeValueContext ctx(f.heap, none.reader(), budget(1000));
    EXPECT_EQ(read_property_values(ctx, f.pc).error().to_string(), "PST-L006: value reference 0x3F: no such subnode");
    EXPECT_EQ(ctx.value_subnodes(), std::set<uint32_t>{0x3F});
    auto one = resolve_counted_value(ctx, 0);
    ASSERT_TRUE(one);
    EXPECT_TRUE(one->empty());
}

// A table with an inline PT_LONG, a PT_BINARY in the heap or in a subnode
// or HNID 0, and a PT_SYSTIME that is absent in odd rows.
struct TcFixture {
    HeapOnNode heap;
    TableContext table;
    FakeSubnodes subs;
};

TcFixture make_tc() {
    TestHeapBuilder b;
    const uint32_t bin = b.add(Bytes{9, 9, 9});
    const auto l = testing::make_test_layout({kTagLtpRowId, 0x0E070003, 0x0FF90102, 0x30070040});
    std::vector<Bytes> rows;
    for (uint32_t i = 0; i < 4; ++i) {
        std::map<size_t, Bytes> cells = {{l.column_of(kTagLtpRowId), testing::le32(0x100 + i)},
                                         {l.column_of(0x0E070003), testing::le32(i)}};
        const uint32_t hnid = i == 0 ? bin : i == 1 ? 0x5F : i == 2 ? 0 : 0x5F;
        cells[l.column_of(0x0FF90102)] = testing::le32(hnid);
        if (i % 2 == 0) cells[l.column_of(0x30070040)] = Bytes(8, static_cast<uint8_t>(i));
        rows.push_back(testing::make_test_row(l, 0x100 + i, cells));
    }
    testing::TestTable t = testing::build_test_tc(b, l, rows);
    auto heap = open_heap_standard(t.heap_blocks);
    auto tc = open_table_context(*heap, 100, {});
    TcFixture f{std::move(*heap), std::move(*tc), {}};
    f.subs.data[0x5F] = Bytes{'s', 'u', 'b'};
    return f;
}

TEST(NodeValues, TableValuesAreViewsCountingOnlyResolvedReferences) {
    TcFixture f = make_tc();
    // Only the binary references count: 3 (heap) + 3 (subnode) + 0 (HNID 0)
    // + 3 (subnode again) = 9; the row ID, the long and the time are inline.
    NodeValueContext ctx(f.heap, f.subs.reader(), budget(9));
    auto values = read_table_values(ctx, f.table);
    ASSERT_TRUE(values) << values.error().to_string();
    EXPECT_EQ(ctx.value_bytes, 9u);
    EXPECT_EQ(ctx.referenced_subnodes, std::set<uint32_t>{0x5F});
    ASSERT_EQ(values->row_count(), 4u);
    ASSERT_EQ(values->column_count(), 4u);
    // Columns: 0x0E070003, 0x0FF90102, 0x30070040, 0x67F20003.
    std::vector<CellValue> cells;
    for (size_t r = 0; r < 4; ++r) {
        EXPECT_EQ(values->row_id(r), 0x100 + r);
        values->row_cells(r, cells);
        ASSERT_EQ(cells.size(), 4u);
        for (size_t c = 0; c < 4; ++c) {
            const CellValue one = values->cell(r, c);
            ASSERT_EQ(one.has_value(), cells[c].has_value());
            if (one) {
                EXPECT_EQ(bytes_of(*one), bytes_of(*cells[c]));
            }
        }
        EXPECT_EQ(bytes_of(*cells[0]), testing::le32(static_cast<uint32_t>(r)));
        EXPECT_EQ(cells[2].has_value(), r % 2 == 0);
        EXPECT_EQ(bytes_of(*cells[3]), testing::le32(0x100 + static_cast<uint32_t>(r)));
    }
    EXPECT_EQ(bytes_of(*values->cell(0, 1)), (Bytes{9, 9, 9}));
    EXPECT_EQ(bytes_of(*values->cell(1, 1)), (Bytes{'s', 'u', 'b'}));
    EXPECT_TRUE(values->cell(2, 1)->empty());  // HNID 0: present and empty
    EXPECT_FALSE(values->cell(1, 2));           // absent
    EXPECT_EQ(bytes_of(*values->cell(3, 1)), (Bytes{'s', 'u', 'b'}));
    EXPECT_EQ(f.subs.calls, 2);  // read once per reference

    // One byte less fails, naming the node's total.
    NodeValueContext tight(f.heap, f.subs.reader(), budget(8));
    EXPECT_EQ(read_table_values(tight, f.table).error().to_string(),
              "PST-N018: values of one node of 9 bytes exceeds limit 8");
    NodeValueContext row_tight(f.heap, f.subs.reader(), budget(2));
    EXPECT_EQ(read_row_values(row_tight, f.table, f.table.row(0)).error().to_string(),
              "PST-N018: values of one node of 3 bytes exceeds limit 2");
}

TEST(NodeValues, InlineAndAbsentCellsNeverCount) {
    // Many rows of inline cells only (some absent) read under a budget of 0.
    TestHeapBuilder b;
    const auto l = testing::make_test_layout({kTagLtpRowId, 0x0E070003, 0x0E1B000B, 0x30070040});
    std::vector<Bytes> rows;
    for (uint32_t i = 0; i < 300; ++i) {
        std::map<size_t, Bytes> cells = {{l.column_of(kTagLtpRowId), testing::le32(i + 1)},
                                         {l.column_of(0x0E070003), testing::le32(i)}};
        if (i % 3 == 0) cells[l.column_of(0x30070040)] = Bytes(8, 0x11);
        if (i % 2 == 0) cells[l.column_of(0x0E1B000B)] = Bytes{1};
        rows.push_back(testing::make_test_row(l, i + 1, cells));
    }
    testing::TestTable t = testing::build_test_tc(b, l, rows, 0x7F);
    auto heap = open_heap_standard(t.heap_blocks);
    ASSERT_TRUE(heap);
    const std::vector<std::vector<uint8_t>> matrix = t.matrix_blocks;
    auto tc = open_table_context(*heap, 1000, [&](uint32_t) -> FormatResult<std::vector<std::vector<uint8_t>>> {
        return matrix;
    });
    ASSERT_TRUE(tc) << tc.error().to_string();
    NodeValueContext ctx(*heap, {}, budget(0));
    auto values = read_table_values(ctx, *tc);
    ASSERT_TRUE(values) << values.error().to_string();
    EXPECT_EQ(values->row_count(), 300u);
    EXPECT_EQ(ctx.value_bytes, 0u);
    EXPECT_EQ(bytes_of(*values->cell(3, 0)), testing::le32(3));
    EXPECT_FALSE(values->cell(1, 1));  // absent boolean
    EXPECT_TRUE(read_row_values(ctx, *tc, tc->row(0)));
    EXPECT_EQ(ctx.value_bytes, 0u);
}

TEST(NodeValues, RowValuesMatchTheTableReader) {
    TcFixture f = make_tc();
    NodeValueContext ctx(f.heap, f.subs.reader(), budget(1000));
    auto all = read_table_values(ctx, f.table);
    ASSERT_TRUE(all);
    NodeValueContext ctx2(f.heap, f.subs.reader(), budget(1000));
    std::vector<CellValue> expected;
    for (size_t r = 0; r < f.table.row_count(); ++r) {
        auto row = read_row_values(ctx2, f.table, f.table.row(r));
        ASSERT_TRUE(row) << row.error().to_string();
        all->row_cells(r, expected);
        ASSERT_EQ(row->cells.size(), expected.size());
        for (size_t c = 0; c < expected.size(); ++c) {
            ASSERT_EQ(row->cells[c].has_value(), expected[c].has_value());
            if (expected[c]) {
                EXPECT_EQ(bytes_of(*row->cells[c]), bytes_of(*expected[c]));
            }
        }
    }
    EXPECT_EQ(ctx2.value_bytes, ctx.value_bytes);
    // A table cell naming a subnode the node lacks.
    FakeSubnodes none;
    NodeValueContext ctx3(f.heap, none.reader(), budget(1000));
    EXPECT_EQ(read_table_values(ctx3, f.table).error().to_string(), "PST-L006: value reference 0x5F: no such subnode");
    EXPECT_EQ(ctx3.referenced_subnodes, std::set<uint32_t>{0x5F});
}

}  // namespace
}  // namespace kelvane
