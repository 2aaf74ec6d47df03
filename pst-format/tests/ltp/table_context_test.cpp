#include "kelvane/pst-format/ltp/table_context.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "ltp_fixture.hpp"

namespace kelvane {
namespace {

using testing::put_u16;
using testing::put_u32;
using testing::TestHeapBuilder;
using testing::TestTable;
using testing::TestTableLayout;
using Bytes = std::vector<uint8_t>;
using Blocks = std::vector<Bytes>;

constexpr uint32_t kLong = 0x0E070003;
constexpr uint32_t kName = 0x3001001F;
constexpr uint32_t kFlag = 0x10F4000B;
constexpr uint32_t kTime = 0x30070040;
constexpr size_t kTcinfo = 12;  // the TCINFO is item 1 of block 0

SubnodeBlockReader matrix_reader(const TestTable& t) {
    return [t](uint32_t nid) -> FormatResult<Blocks> {
        if (nid != t.matrix_nid) return std::unexpected(FormatError::bad_value_reference(nid, "no such subnode"));
        return t.matrix_blocks;
    };
}

TestTableLayout standard_layout() { return testing::make_test_layout({kTagLtpRowId, kTagLtpRowVer, kLong, kName, kFlag, kTime}); }

// Three rows with IDs 0x30, 0x20, 0x10 at positions 0, 1, 2.
std::vector<Bytes> standard_rows(const TestTableLayout& l, uint32_t name_hid) {
    std::vector<Bytes> rows;
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t id = 0x30 - 0x10 * i;
        rows.push_back(testing::make_test_row(l, id,
                                              {{l.column_of(kTagLtpRowId), testing::le32(id)},
                                               {l.column_of(kLong), testing::le32(100 + i)},
                                               {l.column_of(kName), testing::le32(name_hid)},
                                               {l.column_of(kFlag), Bytes{static_cast<uint8_t>(i)}}}));
    }
    return rows;
}

TestTable standard_table(uint32_t matrix_nid = 0) {
    TestHeapBuilder b;
    const auto l = standard_layout();
    // The name item is added after the TCINFO, BTH and matrix: its HID is known.
    return testing::build_test_tc(b, l, standard_rows(l, 0), matrix_nid);
}

SubnodeBlockVisitor matrix_visitor(const TestTable& t) {
    return [t](uint32_t nid, const std::function<void(std::span<const uint8_t>)>& on_block) -> FormatStatus {
        if (nid != t.matrix_nid) return std::unexpected(FormatError::bad_value_reference(nid, "no such subnode"));
        for (const Bytes& block : t.matrix_blocks) on_block(block);
        return {};
    };
}

// The outcome of opening the table; the row-ID reader must come to the same
// outcome, with the IDs of the opened rows.
std::string open_text(const TestTable& t, uint64_t limit = 1000) {
    auto heap = open_heap_standard(t.heap_blocks);
    if (!heap) return heap.error().to_string();
    auto tc = open_table_context(*heap, limit, matrix_reader(t));
    auto ids = read_table_row_ids(*heap, limit, matrix_visitor(t));
    EXPECT_EQ(ids ? std::string("ok") : ids.error().to_string(), tc ? std::string("ok") : tc.error().to_string());
    if (tc && ids) {
        std::vector<uint32_t> rows;
        for (const TableRow row : *tc) rows.push_back(row.row_id);
        EXPECT_EQ(*ids, rows);
    }
    return tc ? "ok" : tc.error().to_string();
}

TEST(TableContext, OpensRowsInMatrixOrder) {
    for (uint32_t matrix_nid : {0u, 0x2BFu}) {
        TestTable t = standard_table(matrix_nid);
        auto heap = open_heap_standard(t.heap_blocks);
        ASSERT_TRUE(heap);
        auto tc = open_table_context(*heap, 1000, matrix_reader(t));
        ASSERT_TRUE(tc) << tc.error().to_string();
    EXPECT_EQ(open_text(t, 1000), "ok");  // the row-ID reader agrees
        ASSERT_EQ(tc->row_count(), 3u);
        // Index records ascend by row ID (0x10 -> 2, ...), rows come by index.
        EXPECT_EQ(tc->row(0).row_id, 0x30u);
        EXPECT_EQ(tc->row(2).row_id, 0x10u);
        EXPECT_EQ(tc->row(2).row_index, 2u);
        EXPECT_EQ(tc->row_matrix_hnid(), matrix_nid ? matrix_nid : 0x80u);

        const TableColumn* flag = find_property(*tc, kFlag);
        const TableColumn* name = find_property(*tc, kName);
        const TableColumn* time = find_property(*tc, kTime);
        ASSERT_TRUE(flag && name && time);
        EXPECT_EQ(find_property(*tc, 0x3001001E), nullptr);
        auto f = read_table_cell(*tc, tc->row(1), *flag);
        ASSERT_TRUE(f && f->is_inline());
        EXPECT_EQ(Bytes(f->bytes().begin(), f->bytes().end()), Bytes{1});
        auto n = read_table_cell(*tc, tc->row(1), *name);
        ASSERT_TRUE(n && n->is_hnid());
        EXPECT_EQ(n->hnid(), 0u);
        EXPECT_FALSE(read_table_cell(*tc, tc->row(1), *time));  // existence bit clear
    }
}

TEST(TableContext, AbsentCellIgnoresItsBytes) {
    TestHeapBuilder b;
    const auto l = standard_layout();
    Bytes row = testing::make_test_row(l, 7, {});
    std::fill(row.begin() + 4, row.begin() + l.tci[2], 0xEE);
    TestTable t = testing::build_test_tc(b, l, {row});
    auto heap = open_heap_standard(t.heap_blocks);
    auto tc = open_table_context(*heap, 10, matrix_reader(t));
    ASSERT_TRUE(tc) << tc.error().to_string();
    EXPECT_EQ(open_text(t, 10), "ok");  // the row-ID reader agrees
    for (const TableColumn& c : tc->columns()) EXPECT_FALSE(read_table_cell(*tc, tc->row(0), c)) << c.tag;
}

TEST(TableContext, OpenFailuresCarryTheirTexts) {
    struct Case {
        std::function<void(TestTable&)> damage;
        const char* text;
        uint64_t limit = 1000;
    };
    auto tcinfo = [](TestTable& t) -> Bytes& { return t.heap_blocks[0]; };
    const auto l = standard_layout();
    const std::vector<Case> cases = {
        {[](TestTable& t) { t.heap_blocks[0][3] = 0xBC; },
         "PST-L005: invalid table context: heap client signature 0xBC, expected 0x7C"},
        {[](TestTable& t) { put_u32(t.heap_blocks[0], 4, 0x1000); },
         "PST-L002: heap ID 0x1000: index 128 outside 1..4"},
        {[&](TestTable& t) { tcinfo(t)[kTcinfo] = 0x7B; },
         "PST-L005: invalid table context: TCINFO of 70 bytes is invalid"},
        {[&](TestTable& t) { tcinfo(t)[kTcinfo + 1] = 5; },
         "PST-L005: invalid table context: TCINFO is 70 bytes for 5 columns"},
        {[&](TestTable& t) { put_u16(tcinfo(t), kTcinfo + 2, 3); },
         "PST-L005: invalid table context: row layout offsets [3, 24, 25, 26] invalid for 6 columns"},
        {[&](TestTable& t) { put_u16(tcinfo(t), kTcinfo + 4, 2); },
         "PST-L005: invalid table context: row layout offsets [24, 2, 25, 26] invalid for 6 columns"},
        {[&](TestTable& t) { put_u16(tcinfo(t), kTcinfo + 8, 30); },
         "PST-L005: invalid table context: row layout offsets [24, 24, 25, 30] invalid for 6 columns"},
        {[&](TestTable& t) { put_u32(tcinfo(t), kTcinfo + 22 + 8, 0x0E070003 - 1); },
         "PST-L005: invalid table context: columns not sorted by tag"},
        {[&](TestTable& t) { put_u32(tcinfo(t), kTcinfo + 22 + 8, l.columns[0].tag); },
         "PST-L005: invalid table context: columns not sorted by tag"},
        {[&](TestTable& t) { tcinfo(t)[kTcinfo + 22 + 6] = 0; },
         "PST-L005: invalid table context: column 0x0E070003 outside the row layout"},
        {[&](TestTable& t) { put_u16(tcinfo(t), kTcinfo + 22 + 4, 26); },
         "PST-L005: invalid table context: column 0x0E070003 outside the row layout"},
        {[&](TestTable& t) { tcinfo(t)[kTcinfo + 22 + 7] = 8; },
         "PST-L005: invalid table context: column 0x0E070003 outside the row layout"},
        {[&](TestTable& t) { tcinfo(t)[kTcinfo + 22 + 6] = 2; },
         "PST-L005: invalid table context: column 0x0E070003 is 2 bytes wide, type needs 4"},
        {[&](TestTable& t) {
             put_u32(tcinfo(t), kTcinfo + 22 + 8, 0x10F4000B);
             put_u16(tcinfo(t), kTcinfo + 22 + 8 + 4, 20);
             tcinfo(t)[kTcinfo + 22 + 8 + 6] = 4;
         },
         "PST-L005: invalid table context: column 0x10F4000B is 4 bytes wide, type needs 1"},
        {[&](TestTable& t) { tcinfo(t)[kTcinfo + 22 + 8 * 2 + 6] = 2; },
         "PST-L005: invalid table context: column 0x3001001F is 2 bytes wide, type needs 4"},
        {[&](TestTable& t) { put_u16(tcinfo(t), kTcinfo + 22 + 8 * 4 + 4, 4); },
         "PST-L005: invalid table context: column 0x67F20003 not at its required position"},
        {[&](TestTable& t) { tcinfo(t)[kTcinfo + 22 + 8 * 5 + 7] = 0; },
         "PST-L005: invalid table context: column 0x67F30003 not at its required position"},
        {[](TestTable&) {}, "PST-N011: more than 2 table rows", 2},
        {[](TestTable&) {}, "ok", 3},
        // The matrix item (HID 0x80) made one row shorter.
        {[](TestTable& t) {
             auto& b = t.heap_blocks[0];
             const size_t ib = b[0] | (b[1] << 8);
             put_u16(b, ib + 4 + 2 * 4, static_cast<uint16_t>(testing::test_item_offset(b, 5) - 26));
         },
         "PST-L005: invalid table context: row 0x10 has invalid or repeated index 2 (2 rows)"},
        // Row data whose ID differs from its index record.
        {[](TestTable& t) { t.heap_blocks[0][testing::test_item_offset(t.heap_blocks[0], 4) + 26] = 0x21; },
         "PST-L005: invalid table context: row index says 0x20, row data says 0x21"},
        // Two index records naming position 0: the second fails.
        {[](TestTable& t) {
             auto& b = t.heap_blocks[0];
             put_u32(b, testing::test_item_offset(b, 2) + 12, 2);
         },
         "PST-L005: invalid table context: row 0x20 has invalid or repeated index 2 (3 rows)"},
        // The row index made a 2 + 6 BTH.
        {[](TestTable& t) {
             auto& b = t.heap_blocks[0];
             const size_t h = testing::test_item_offset(b, 3);
             b[h + 1] = 2;
             b[h + 2] = 6;
         },
         "PST-L005: invalid table context: row index BTH must have 4-byte keys and entries"},
        {[](TestTable& t) { t.heap_blocks[0][testing::test_item_offset(t.heap_blocks[0], 2) + 4] = 0x12; },
         "PST-L005: invalid table context: row 0x10 has invalid or repeated index 18 (3 rows)"},
        {[](TestTable& t) { t.heap_blocks[0][testing::test_item_offset(t.heap_blocks[0], 3) + 0] = 0xB4; },
         "PST-L003: invalid heap B-tree: type 0xB4, expected 0xB5"},
    };
    for (const auto& c : cases) {
        TestTable t = standard_table();
        c.damage(t);
        EXPECT_EQ(open_text(t, c.limit), c.text);
    }
}

TEST(TableContext, RowMatrixInASubnode) {
    const auto l = testing::make_test_layout({kTagLtpRowId, kLong, 0x0E080003});
    ASSERT_EQ(l.row_size(), 17u);
    std::vector<Bytes> rows;
    for (uint32_t i = 0; i < 2000; ++i)
        rows.push_back(testing::make_test_row(l, 0x1000 + i, {{1, testing::le32(i)}}));
    TestHeapBuilder b;
    TestTable t = testing::build_test_tc(b, l, rows, 0x12F, 8176, {7});
    ASSERT_EQ(t.matrix_blocks.size(), 5u);  // 480 rows a block, 16 bytes of padding
    auto heap = open_heap_standard(t.heap_blocks);
    auto tc = open_table_context(*heap, 10000, matrix_reader(t));
    ASSERT_TRUE(tc) << tc.error().to_string();
    EXPECT_EQ(open_text(t, 10000), "ok");  // the row-ID reader agrees
    ASSERT_EQ(tc->row_count(), 1999u);  // the unindexed row is ignored
    for (size_t r = 0; r < tc->row_count(); ++r) {
        const uint32_t pos = static_cast<uint32_t>(r < 7 ? r : r + 1);
        ASSERT_EQ(tc->row(r).row_index, pos);
        ASSERT_EQ(tc->row(r).row_id, 0x1000 + pos);
        ASSERT_EQ(read_table_cell(*tc, tc->row(r), tc->columns()[1])->bytes()[0], static_cast<uint8_t>(pos));
    }

    // A short block before the last one.
    TestTable short_block = t;
    short_block.matrix_blocks[1].resize(8000);
    EXPECT_EQ(open_text(short_block, 10000),
              "PST-L005: invalid table context: a Row Matrix block other than the last is not full");
    // A missing subnode.
    TestTable missing = t;
    missing.matrix_nid = 0x14F;
    EXPECT_EQ(open_text(missing, 10000), "PST-L006: value reference 0x12F: no such subnode");
}

TEST(TableContext, RowsOfHundredBytesLeavePadding) {
    // Row size 100: 81 rows in a full 8176-byte block, 76 bytes ignored.
    TestTableLayout l;
    l.columns = {{kTagLtpRowId, 0, 4, 0}};
    l.tci[0] = l.tci[1] = l.tci[2] = 99;
    l.tci[3] = 100;
    std::vector<Bytes> rows;
    for (uint32_t i = 0; i < 200; ++i) rows.push_back(testing::make_test_row(l, i + 1, {{0, testing::le32(i + 1)}}));
    TestHeapBuilder b;
    TestTable t = testing::build_test_tc(b, l, rows, 0x7F);
    ASSERT_EQ(t.matrix_blocks.size(), 3u);
    std::fill(t.matrix_blocks[0].begin() + 8100, t.matrix_blocks[0].end(), 0xCC);
    auto heap = open_heap_standard(t.heap_blocks);
    auto tc = open_table_context(*heap, 1000, matrix_reader(t));
    ASSERT_TRUE(tc) << tc.error().to_string();
    EXPECT_EQ(open_text(t, 1000), "ok");  // the row-ID reader agrees
    ASSERT_EQ(tc->row_count(), 200u);
    EXPECT_EQ(tc->row(81).row_id, 82u);
    EXPECT_EQ(tc->row(199).row_id, 200u);
}

TEST(TableContext, RowsLongerThanABlockLieInTheLastBlock) {
    TestTableLayout l;
    l.columns = {{kTagLtpRowId, 0, 4, 0}};
    l.tci[0] = l.tci[1] = l.tci[2] = 8999;
    l.tci[3] = 9000;
    Bytes row = testing::make_test_row(l, 0x55, {{0, testing::le32(0x55)}});
    TestHeapBuilder b;
    TestTable t = testing::build_test_tc(b, l, {row}, 0x7F);
    t.matrix_blocks = {Bytes(8176, 0), row};
    auto heap = open_heap_standard(t.heap_blocks);
    auto tc = open_table_context(*heap, 10, matrix_reader(t));
    ASSERT_TRUE(tc) << tc.error().to_string();
    EXPECT_EQ(open_text(t, 10), "ok");  // the row-ID reader agrees
    ASSERT_EQ(tc->row_count(), 1u);
    EXPECT_EQ(tc->row(0).row_id, 0x55u);
    EXPECT_EQ(tc->row(0).bytes.size(), 9000u);
}

TEST(TableContext, EmptyTables) {
    // No columns, 4-byte rows, no matrix, no rows.
    TestTableLayout l;
    TestHeapBuilder b;
    TestTable t = testing::build_test_tc(b, l, {});
    auto heap = open_heap_standard(t.heap_blocks);
    auto tc = open_table_context(*heap, 10, matrix_reader(t));
    ASSERT_TRUE(tc) << tc.error().to_string();
    EXPECT_EQ(open_text(t, 10), "ok");  // the row-ID reader agrees
    EXPECT_EQ(tc->row_count(), 0u);
    EXPECT_TRUE(tc->columns().empty());

    // No matrix but an index record.
    TestHeapBuilder b2;
    const auto l2 = standard_layout();
    TestTable t2 = testing::build_test_tc(b2, l2, standard_rows(l2, 0));
    put_u32(t2.heap_blocks[0], kTcinfo + 14, 0);
    EXPECT_EQ(open_text(t2), "PST-L005: invalid table context: row 0x10 has invalid or repeated index 2 (0 rows)");

    // A TCINFO of 21 bytes.
    TestHeapBuilder b3;
    const uint32_t hid = b3.add(Bytes(21, 0x7C));
    auto heap3 = open_heap_standard(b3.finish(0x7C, hid));
    EXPECT_EQ(open_table_context(*heap3, 10, {}).error().to_string(),
              "PST-L005: invalid table context: TCINFO of 21 bytes is invalid");
}

TEST(TableContext, ColumnWidthsByType) {
    struct W {
        uint16_t type;
        uint32_t width;
        bool fixed;
    };
    for (const W& w : std::vector<W>{{0x0002, 2, true},  {0x0003, 4, true},  {0x0004, 4, true},  {0x0005, 8, true},
                                     {0x0006, 8, true},  {0x0007, 8, true},  {0x0008, 4, false}, {0x000A, 4, true},
                                     {0x000B, 1, true},  {0x000C, 4, false}, {0x0014, 8, true},  {0x001F, 4, false},
                                     {0x003F, 4, false}, {0x0040, 8, true},  {0x0048, 4, false}, {0x0102, 4, false},
                                     {0x0000, 4, false}, {0x0001, 4, false}, {0x1003, 4, false}}) {
        EXPECT_EQ(table_column_width(w.type), w.width) << w.type;
        EXPECT_EQ(is_fixed_width_type(w.type), w.fixed) << w.type;
    }
}

}  // namespace
}  // namespace kelvane
