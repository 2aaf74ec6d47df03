#include "kelvane/pst-writer/ltp/table_context_writer.hpp"

#include "heap_inspect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace kelvane {
namespace {

using Bytes = std::vector<uint8_t>;
using Cells = std::vector<std::optional<Bytes>>;
using testing::heap_item;
using testing::u16_at;
using testing::u32_at;

Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

struct Column {
    uint32_t tag;
    uint16_t ib;
    uint8_t cb, bit;
    bool operator==(const Column&) const = default;
};

std::vector<Column> columns_of(const Bytes& tcinfo) {
    std::vector<Column> out;
    for (std::size_t i = 0; i < tcinfo[1]; ++i) {
        const std::size_t at = 22 + 8 * i;
        out.push_back({u32_at(tcinfo, at), u16_at(tcinfo, at + 4), tcinfo[at + 6], tcinfo[at + 7]});
    }
    return out;
}

TEST(TableContextWriter, GoldenTable) {
    const std::vector<uint32_t> columns = {0x001A001F, 0x66050003, 0x67F20003, 0x67F30003};
    const std::vector<LogicalRow> rows = {LogicalRow(1, Cells{Bytes{}, le32(0x122), le32(1), le32(1)})};
    uint32_t counter = 1025;
    auto node = write_table_context(columns, rows, counter);
    ASSERT_TRUE(node.has_value()) << node.error().to_string();
    EXPECT_TRUE(node->subnodes.empty());
    ASSERT_EQ(node->data.size(), 1u);
    EXPECT_EQ(node->data[0][3], 0x7C);
    EXPECT_EQ(u32_at(node->data[0], 4), 0x20u);
    const auto tcinfo = heap_item(node->data, 0x20);
    ASSERT_EQ(tcinfo.size(), 54u);
    EXPECT_EQ(tcinfo[0], 0x7C);
    EXPECT_EQ(tcinfo[1], 4);
    EXPECT_EQ(u16_at(tcinfo, 2), 16u);
    EXPECT_EQ(u16_at(tcinfo, 4), 16u);
    EXPECT_EQ(u16_at(tcinfo, 6), 16u);
    EXPECT_EQ(u16_at(tcinfo, 8), 17u);
    EXPECT_EQ(u32_at(tcinfo, 10), 0x40u);
    EXPECT_EQ(u32_at(tcinfo, 14), 0x80u);
    EXPECT_EQ(u32_at(tcinfo, 18), 0u);
    EXPECT_EQ(columns_of(tcinfo), (std::vector<Column>{{0x001A001F, 8, 4, 2},
                                                       {0x66050003, 12, 4, 3},
                                                       {0x67F20003, 0, 4, 0},
                                                       {0x67F30003, 4, 4, 1}}));
    EXPECT_EQ(heap_item(node->data, 0x40), (Bytes{0xB5, 4, 4, 0, 0x60, 0, 0, 0}));
    EXPECT_EQ(heap_item(node->data, 0x60), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(heap_item(node->data, 0x80),
              (Bytes{0x01, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x22, 0x01, 0, 0, 0xF0}));
}

TEST(TableContextWriter, LayoutWidthsBitsAndInlineValues) {
    // Caller's order is not tag order; no row version column.
    const std::vector<uint32_t> columns = {0x0E1B000B, 0x00170002, 0x0E060040, 0x67F20003,
                                           0x0037001F, 0x10000003, 0x0E1F000B};
    const Cells cells = {Bytes{1}, Bytes{2, 0}, Bytes{1, 2, 3, 4, 5, 6, 7, 8}, std::nullopt,
                         std::nullopt, le32(7), Bytes{0}};
    const std::vector<LogicalRow> rows = {LogicalRow(0x21, cells)};
    uint32_t counter = 1025;
    auto node = write_table_context(columns, rows, counter);
    ASSERT_TRUE(node.has_value()) << node.error().to_string();
    const auto tcinfo = heap_item(node->data, 0x20);
    // 8/4-byte group from 8 by tag: 0x0037001F (8), 0x0E060040 (12..20),
    // 0x10000003 (20); 2-byte 0x00170002 at 24; booleans at 26, 27; CEB 28.
    EXPECT_EQ(columns_of(tcinfo), (std::vector<Column>{{0x00170002, 24, 2, 1},
                                                       {0x0037001F, 8, 4, 2},
                                                       {0x0E060040, 12, 8, 3},
                                                       {0x0E1B000B, 26, 1, 4},
                                                       {0x0E1F000B, 27, 1, 5},
                                                       {0x10000003, 20, 4, 6},
                                                       {0x67F20003, 0, 4, 0}}));
    EXPECT_EQ(u16_at(tcinfo, 2), 24u);
    EXPECT_EQ(u16_at(tcinfo, 4), 26u);
    EXPECT_EQ(u16_at(tcinfo, 6), 28u);
    EXPECT_EQ(u16_at(tcinfo, 8), 29u);
    const auto matrix = heap_item(node->data, u32_at(tcinfo, 14));
    const Bytes row = {0x21, 0, 0, 0, 0, 0, 0, 0,  // row ID, zero row version
                       0, 0, 0, 0,                 // absent text cell
                       1, 2, 3, 4, 5, 6, 7, 8,     // PT_SYSTIME inline
                       7, 0, 0, 0, 2, 0, 1, 0,     // PT_LONG, PT_SHORT, two booleans
                       0x5E};                      // bits 1, 3..6: row ID and text cells absent
    EXPECT_EQ(matrix, row);
}

TEST(TableContextWriter, RowOrderIndexAndVariableCells) {
    const std::vector<uint32_t> columns = {0x0037001F, 0x67F20003};
    std::vector<LogicalRow> rows;
    for (uint32_t id : {5u, 3u, 9u}) rows.push_back(LogicalRow(id, Cells{Bytes(id, uint8_t(id)), le32(id)}));
    rows[1] = LogicalRow(3, Cells{Bytes(5000, 3), le32(3)});  // a cell in a subnode
    uint32_t counter = 1025;
    auto node = write_table_context(columns, rows, counter);
    ASSERT_TRUE(node.has_value()) << node.error().to_string();
    // Items: TCINFO, cell of row 5 (0x40), cell of row 9 (0x60), index header
    // (0x80), its leaf (0xA0), the matrix (0xC0).
    EXPECT_EQ(heap_item(node->data, 0x40), Bytes(5, 5));
    EXPECT_EQ(heap_item(node->data, 0x60), Bytes(9, 9));
    EXPECT_EQ(heap_item(node->data, 0xA0), (Bytes{3, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 2, 0, 0, 0}));
    const auto matrix = heap_item(node->data, 0xC0);
    ASSERT_EQ(matrix.size(), 3u * 13);
    EXPECT_EQ(u32_at(matrix, 0), 5u);
    EXPECT_EQ(u32_at(matrix, 8), 0x40u);
    EXPECT_EQ(u32_at(matrix, 13), 3u);
    EXPECT_EQ(u32_at(matrix, 21), (1025u << 5) | 0x1F);
    EXPECT_EQ(u32_at(matrix, 26), 9u);
    EXPECT_EQ(u32_at(matrix, 34), 0x60u);
    ASSERT_EQ(node->subnodes.size(), 1u);
    EXPECT_EQ(counter, 1026u);
}

TEST(TableContextWriter, RowMatrixInHeapOrSubnode) {
    // Row size 17: four 4-byte columns and a one-byte CEB.
    const std::vector<uint32_t> columns = {0x67F20003, 0x67F30003, 0x10000003, 0x10010003};
    auto make_rows = [](std::size_t n) {
        std::vector<LogicalRow> rows;
        for (uint32_t i = 0; i < n; ++i) rows.push_back(LogicalRow(i + 1, Cells{le32(i + 1), le32(0), le32(i), std::nullopt}));
        return rows;
    };
    uint32_t counter = 1025;
    auto small = write_table_context(columns, make_rows(210), counter);
    ASSERT_TRUE(small.has_value());
    EXPECT_TRUE(small->subnodes.empty());
    EXPECT_EQ(heap_item(small->data, u32_at(heap_item(small->data, 0x20), 14)).size(), 3570u);

    auto large = write_table_context(columns, make_rows(211), counter);
    ASSERT_TRUE(large.has_value());
    ASSERT_EQ(large->subnodes.size(), 1u);
    EXPECT_EQ(u32_at(heap_item(large->data, 0x20), 14), (1025u << 5) | 0x1F);
    EXPECT_EQ(large->subnodes[0].data, (std::vector<Bytes>{Bytes(large->subnodes[0].data[0])}));
    EXPECT_EQ(large->subnodes[0].data[0].size(), 3587u);

    // 1000 rows: 480 rows (8160 bytes) per block, zero-padded to 8176.
    auto many = write_table_context(columns, make_rows(1000), counter);
    ASSERT_TRUE(many.has_value());
    const auto& blocks = many->subnodes.at(0).data;
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].size(), 8176u);
    EXPECT_EQ(blocks[1].size(), 8176u);
    EXPECT_EQ(blocks[2].size(), 40u * 17);
    EXPECT_EQ(u32_at(blocks[1], 0), 481u);
    EXPECT_EQ(Bytes(blocks[0].begin() + 8160, blocks[0].end()), Bytes(16, 0));
    EXPECT_EQ(counter, 1027u);
}

// A spill in memory: each chunk put lands at the next offset; the puts from
// the `refuse_from`-th on are refused.
class MemorySpill final : public ChunkSpill {
public:
    explicit MemorySpill(std::size_t refuse_from = SIZE_MAX) : refuse_from_(refuse_from) {}
    std::optional<uint64_t> put(std::span<const uint8_t> chunk) override {
        if (puts_++ >= refuse_from_) return std::nullopt;
        const uint64_t at = bytes_.size();
        bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
        return at;
    }
    // The node with every spilled chunk back in its place, which must be
    // empty.
    EncodedNode restored(EncodedNode node) const {
        for (const SpilledChunk& c : node.spilled) {
            std::vector<uint8_t>* chunk = nullptr;
            if (c.subnode == 0) {
                chunk = &node.data.at(c.index);
            } else {
                for (SubnodeSpec& sub : node.subnodes) {
                    if (sub.nid == c.subnode) chunk = &sub.data[c.index];
                }
            }
            EXPECT_NE(chunk, nullptr);
            if (!chunk) continue;
            EXPECT_TRUE(chunk->empty());
            chunk->assign(bytes_.begin() + static_cast<std::ptrdiff_t>(c.offset),
                          bytes_.begin() + static_cast<std::ptrdiff_t>(c.offset + c.length));
        }
        node.spilled.clear();
        return node;
    }

private:
    std::size_t refuse_from_;
    std::size_t puts_ = 0;
    std::vector<uint8_t> bytes_;
};

void expect_same_node(const EncodedNode& a, const EncodedNode& b) {
    EXPECT_EQ(a.data, b.data);
    ASSERT_EQ(a.subnodes.size(), b.subnodes.size());
    for (std::size_t i = 0; i < a.subnodes.size(); ++i) {
        EXPECT_EQ(a.subnodes[i].nid, b.subnodes[i].nid);
        EXPECT_EQ(a.subnodes[i].data, b.subnodes[i].data);
    }
    EXPECT_TRUE(a.spilled.empty());
    EXPECT_TRUE(b.spilled.empty());
}

TEST(TableContextWriter, SpilledBlocksGiveTheNodeBuiltInMemoryAndHoldLittle) {
    // Row ID, row version, two texts and a number: about 150 heap bytes and
    // 25 matrix bytes a row, so 40,000 rows fill about 750 heap blocks
    // (fill levels in blocks 8, 136, ...) and 120 matrix blocks. A text of
    // 4,000 bytes now and then is a subnode of its own.
    const std::vector<uint32_t> columns = {0x67F20003, 0x67F30003, 0x0037001F, 0x0042001F, 0x0E080003};
    const auto row_of = [](uint32_t i) {
        const std::string subject = "Subject of message number " + std::to_string(i * 7919 % 100003);
        Bytes text;
        for (char c : subject) text.insert(text.end(), {uint8_t(c), 0});
        Bytes sender(2 * (10 + i % 37), uint8_t('a' + i % 26));
        if (i % 9973 == 5) sender.assign(4000, 0x41);
        return LogicalRow(i + 1, Cells{le32(i + 1), le32(i), text, i % 11 == 0 ? Bytes{} : sender, le32(i * 3)});
    };
    for (const uint32_t rows : {0u, 1u, 150u, 3000u, 40000u}) {
        for (const std::size_t refuse_from : {SIZE_MAX, std::size_t{5}}) {
            SCOPED_TRACE(::testing::Message() << rows << " rows, refused from put " << refuse_from);
            std::vector<LogicalRow> all;
            for (uint32_t i = 0; i < rows; ++i) all.push_back(row_of(i));
            uint32_t counter = 1025;
            auto in_memory = write_table_context(columns, all, counter);
            ASSERT_TRUE(in_memory) << in_memory.error().to_string();

            MemorySpill spill(refuse_from);
            auto writer = TableContextWriter::start(columns, 1025);
            ASSERT_TRUE(writer);
            writer->spill_closed_blocks(&spill);
            std::size_t most_held = 0;
            for (const LogicalRow& row : all) {
                ASSERT_TRUE(writer->add_row(row));
                most_held = std::max(most_held, writer->held_bytes());
            }
            auto spilled = std::move(*writer).finish();
            ASSERT_TRUE(spilled) << spilled.error().to_string();
            if (rows >= 3000) {
                if (refuse_from == SIZE_MAX) {
                    EXPECT_GT(spilled->spilled.size(), 5u);
                } else {
                    EXPECT_EQ(spilled->spilled.size(), 5u);
                }
            }
            // Refused blocks stay in memory; otherwise besides the row index
            // (8 bytes a row) a few blocks: the first, one in 128, the open ones.
            if (refuse_from == SIZE_MAX) {
                EXPECT_LE(most_held, 16u * rows + 128u * 1024);
            }
            expect_same_node(spill.restored(std::move(*spilled)), *in_memory);
        }
    }
}

TEST(TableContextWriter, Refusals) {
    auto cols = [](std::size_t n) {
        std::vector<uint32_t> c;
        for (uint32_t i = 0; i < n; ++i) c.push_back(0x10000003 + (i << 16));
        return c;
    };
    uint32_t counter = 1025;
    EXPECT_TRUE(write_table_context(cols(255), {}, counter).has_value());
    struct Case {
        std::vector<uint32_t> columns;
        std::vector<LogicalRow> rows;
        const char* text;
    };
    const std::vector<Case> cases = {
        {{0x10000003, 0x3001001F, 0x10000003}, {}, "duplicate column tag"},
        {cols(256), {}, "more than 255 columns"},
        {{}, {}, "row ID/version bits cannot be placed for this column set"},
        {{0x67F20003, 0x3001001F}, {LogicalRow(0x1A, Cells{le32(0x1A)})}, "row 0x1A has 1 cells for 2 columns"},
        {{0x3001001F, 0x0E060040}, {LogicalRow(1, Cells{Bytes{}, le32(0)})},
         "column 0x0E060040: 4 bytes for a 8-byte type"},
        {{0x67F20003}, {LogicalRow(1, Cells{le32(2)})}, "row 0x1: row ID cell disagrees with row ID"},
        {{0x3001001F}, {LogicalRow(7, Cells{Bytes{1}}), LogicalRow(7, Cells{std::nullopt})}, "duplicate row ID"},
        {{0x3001001F}, {LogicalRow(7, Cells{Bytes(3581, 1)})}, "subnode index 0x8000000 exceeds 0x7FFFFFF"},
    };
    for (const Case& c : cases) {
        uint32_t at_limit = 0x8000000;
        auto r = write_table_context(c.columns, c.rows, at_limit);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().to_string(), std::string("PST-X004: invalid input: ") + c.text);
    }
}

}  // namespace
}  // namespace kelvane
