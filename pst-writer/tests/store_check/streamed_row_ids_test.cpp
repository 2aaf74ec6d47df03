// Row IDs of a contents table read block by block (stream_node_table_row_ids)
// against the reader that holds the whole heap (open_node_table_row_ids):
// the same IDs from a sound table whose heap spans several blocks, and the
// same first error when a heap block, the heap's root, the row index or a
// data block of the table is damaged; also with the blocks read on workers.
// Runs under ThreadSanitizer (scripts/tsan.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "built_store_edit.hpp"
#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/messaging/node_access.hpp"
#include "kelvane/pst-format/messaging/streamed_row_ids.hpp"
#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"

namespace kelvane {
namespace {

using testing::BuiltStore;

// The inbox's node ID. Its low five bits are the node type, so clearing them and setting 0x0E
// gives the contents table of the same folder: 0x80A2 becomes 0x80A0, then 0x80AE.
constexpr uint32_t kInbox = 0x80A2;
constexpr uint32_t kContents = (kInbox & ~0x1Fu) | 0x0E;
constexpr size_t kMessages = 300;

StorePlan plan() {
    StorePlan p;
    p.name = "Rows";
    for (int i = 0; i < 16; ++i) p.record_key[i] = static_cast<uint8_t>(0x30 + i);
    p.crypt_method = 1;
    PlanFolder inbox{"Inbox", "IPF.Note", {}, {}};
    for (size_t i = 0; i < kMessages; ++i) {
        PlanMessage m;
        m.message_class = "IPM.Note";
        // Long subjects put the heap's values in several blocks.
        m.subject = "message " + std::to_string(i) + " " + std::string(120, static_cast<char>('a' + i % 26));
        m.sender_name = "Sender " + std::to_string(i);
        inbox.messages.push_back(std::move(m));
    }
    p.top_folders.push_back(std::move(inbox));
    return p;
}

// The built nodes, made once for the suite.
const BuiltStore& base() {
    // Built on first use and const, so a test that damages nodes works on its own copy and cannot
    // affect the others.
    static const BuiltStore store(plan());
    return store;
}

// Either reader's answer as text: the IDs, "none", or the error.
std::string answer(const FormatResult<std::optional<std::vector<uint32_t>>>& r) {
    // The error is tested before the optional, since only a successful result holds one. Comparing
    // the text checks the error's wording, and the order of the IDs as well as their values.
    if (!r) return "error: " + r.error().to_string();
    if (!*r) return "none";
    std::string out = std::to_string((*r)->size()) + " rows:";
    for (const uint32_t id : **r) out += " " + std::to_string(id);
    return out;
}

struct Answers {
    std::string whole;
    std::string streamed;
    std::string pooled;  // streamed, the blocks read on workers
};

Answers both(const std::vector<uint8_t>& image, uint32_t nid) {
    auto file = open_pst(image, standard_reader_limits());
    // An image that does not open throws instead of becoming an answer; otherwise damage that
    // stops the open would pass as three equal errors without reaching either table reader.
    if (!file) throw std::runtime_error(file.error().to_string());
    OrderedPool pool(4, 1);
    return {answer(open_node_table_row_ids(*file, nid)), answer(stream_node_table_row_ids(*file, nid)),
            answer(stream_node_table_row_ids(ReadContext(*file, &pool), nid))};
}

// Offset of the item `hid` within its block of the table's heap.
size_t item_offset(const OutputNode& n, uint32_t hid) {
    // The upper 16 bits of a HID are the block index and the bits from 5 up the item number from
    // 1, so 0x00020020 is item 1 of block 2. The heap must still be sound here: value() throws on
    // a failed open or lookup, so offsets are taken before any damage is written.
    auto heap = open_heap_standard(n.data).value();
    const auto item = resolve_heap_id(heap, hid).value();
    return static_cast<size_t>(item.data() - heap.data_blocks()[hid >> 16].data());
}

uint32_t read_u32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}
void write_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The TCINFO's hidRowIndex (offset 10) of the contents table.
size_t row_index_field(const OutputNode& n) { return item_offset(n, read_u32(n.data[0], 4)) + 10; }

TEST(StreamedRowIds, SoundTablesGiveTheSameIds) {
    BuiltStore copy = base();
    const OutputNode& contents = copy.node(kContents);
    // The damage cases index block 2 as a later block, and with at least four blocks it is also
    // not the last.
    ASSERT_GE(contents.data.size(), 4u) << "the heap should span several blocks";
    const auto image = base().image();
    auto file = open_pst(image, standard_reader_limits()).value();
    size_t tables = 0;
    for (const NodeEntry& e : file.node_map) {
        const uint32_t type = nid::type_of(e.nid);
        // Compares types only, so the contents and hierarchy tables of every folder in the node
        // map are read, not just the inbox's.
        if (type != nid::type_of(nid::contents_table(kInbox)) && type != nid::type_of(nid::hierarchy_table(kInbox)))
            continue;
        ++tables;
        const Answers a = both(image, e.nid);
        EXPECT_EQ(a.streamed, a.whole) << std::hex << e.nid;
        EXPECT_EQ(a.pooled, a.whole) << std::hex << e.nid;
        EXPECT_EQ(a.whole.rfind("error", 0), std::string::npos) << a.whole;
    }
    // Keeps the loop from passing because it matched no tables.
    EXPECT_GE(tables, 4u);
    const Answers inbox = both(image, kContents);
    EXPECT_EQ(inbox.whole.rfind(std::to_string(kMessages) + " rows:", 0), 0u) << inbox.whole;
    // An ID of the contents table type with no node behind it: absence is an empty answer, not an
    // error.
    EXPECT_EQ(both(image, 0x7FFFFFEE).streamed, "none");
}

TEST(StreamedRowIds, DamagedHeapsGiveTheSameFirstError) {
    struct Case {
        const char* what;
        std::function<void(OutputNode&)> change;
    };
    const auto last = [](const OutputNode& n) { return n.data.size() - 1; };
    // The HIDs written here decode as block and item: 0x00400020 is block 64, item 1, and
    // 0x00027FE0 is block 2, item 1023. The case that damages both the last and the first block
    // checks which error comes first, not merely that there is one.
    const std::vector<Case> cases = {
        {"first block signature", [](OutputNode& n) { n.data[0][2] = 0xED; }},
        {"first block too short", [](OutputNode& n) { n.data[0].resize(8); }},
        {"page map offset of a later block",
         [](OutputNode& n) { n.data[2][0] = 0xFF; n.data[2][1] = 0xFF; }},
        {"page map of the last block and signature of the first",
         [&](OutputNode& n) { n.data[last(n)][0] = 0xFF; n.data[last(n)][1] = 0xFF; n.data[0][2] = 0; }},
        {"heap root in a block that does not exist", [](OutputNode& n) { write_u32(n.data[0], 4, 0x00400020); }},
        {"heap root on a value in a later block", [](OutputNode& n) { write_u32(n.data[0], 4, 0x00020020); }},
        {"row index on a value in a later block",
         [](OutputNode& n) { write_u32(n.data[0], row_index_field(n), 0x00020020); }},
        {"row index on an item past a later block's last",
         [](OutputNode& n) { write_u32(n.data[0], row_index_field(n), 0x00027FE0); }},
        {"row index in a block that does not exist",
         [](OutputNode& n) { write_u32(n.data[0], row_index_field(n), 0x00300020); }},
        {"last block dropped", [](OutputNode& n) { n.data.pop_back(); }},
        {"a later block's bytes in reverse", [](OutputNode& n) { std::reverse(n.data[1].begin(), n.data[1].end()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so damage does not add up.
        BuiltStore s = base();
        c.change(s.node(kContents));
        const Answers a = both(s.image(), kContents);
        EXPECT_EQ(a.streamed, a.whole);
        EXPECT_EQ(a.pooled, a.whole);
        // Equal answers are not enough: readers that both accepted the damage would agree too.
        EXPECT_EQ(a.whole.rfind("error", 0), 0u) << a.whole;
    }
}

TEST(StreamedRowIds, DamagedDataBlockGivesTheSameError) {
    const auto image = base().image();
    auto file = open_pst(image, standard_reader_limits()).value();
    const NodeEntry* entry = find_node(file, kContents);
    ASSERT_NE(entry, nullptr);
    const XBlock top = read_xblock(file, entry->bid_data, false).value();
    // At level 1 the listed BIDs are the data blocks themselves, so the loop damages table bytes
    // and not another list of blocks.
    ASSERT_EQ(top.level, 1);
    for (const size_t which : {size_t{0}, top.bids.size() / 2, top.bids.size() - 1}) {
        const BlockEntry* block = find_block(file, top.bids[which]);
        ASSERT_NE(block, nullptr);
        auto damaged = image;
        // Damages the finished image at the block's file offset, unlike the node edits above. XOR
        // with a nonzero value is certain to change the byte.
        damaged[block->ib + 5] ^= 0x5A;
        const Answers a = both(damaged, kContents);
        EXPECT_EQ(a.streamed, a.whole) << which;
        EXPECT_EQ(a.pooled, a.whole) << which;
        EXPECT_EQ(a.whole.rfind("error", 0), 0u) << a.whole;
    }
}

}  // namespace
}  // namespace kelvane
