// Stores whose heaps span several blocks, laid out as OSTs (version 36, wide
// heap IDs) by the test generator: a contents table of many messages with a
// row index of two levels and a row matrix over several blocks, a recipient
// table of 60 recipients, a message property context larger than one block.
// Every message digests the same in the OST as in the PST it was made from,
// and convert of the OST passes with every message reconciled.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-merge/convert.hpp"
#include "kelvane/pst-merge/digest.hpp"
#include "kelvane/pst-format/messaging/name_to_id_map_reader.hpp"
#include "merge_fixtures.hpp"
#include "temp_dir.hpp"
#include "v36_store.hpp"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::plan_message_nid;

constexpr uint32_t kMessages = 600;  // enough rows for a row index with an index level

std::string repeated(const std::string& unit, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += unit;
    return out;
}

StorePlan wide_heaps_plan() {
    std::vector<PlanMessage> messages;
    for (uint32_t i = 0; i < kMessages; ++i) {
        PlanMessage m = testing::rich_message(
            "Message " + std::to_string(i) + " of a folder whose contents table spans blocks",
            "Body of message " + std::to_string(i) + ".\r\n");
        messages.push_back(std::move(m));
    }
    // 60 recipients: the recipient table's heap spans blocks.
    for (int r = 0; r < 60; ++r) {
        messages[0].recipients.push_back(PlanRecipient{"Recipient number " + std::to_string(r) + " of sixty",
                                                       "recipient" + std::to_string(r) + "@example.com",
                                                       static_cast<uint8_t>(1 + r % 3)});
    }
    // Three values of about 3000 bytes each: the message's property context
    // spans blocks.
    messages[1].text_body = repeated("A line of the body. ", 75);
    messages[1].html_body = std::vector<uint8_t>(3000, 'h');
    messages[1].transport_headers = "X-Filler: " + repeated("header text ", 120) + "\r\n";
    return testing::store_plan("Wide heaps", {testing::plan_folder("Inbox", std::move(messages))}, 7);
}

size_t data_block_count(const PstFile& file, BlockId bid) {
    auto blocks = read_data_tree_blocks(file, bid);
    if (!blocks) ADD_FAILURE() << blocks.error().to_string();
    return blocks ? blocks->size() : 0;
}

const SubnodeEntry* subnode_of(const PstFile& file, NodeId nid, NodeId sub) {
    const NodeEntry* node = find_node(file, nid);
    if (node == nullptr || node->bid_sub == 0) return nullptr;
    auto map = read_subnode_tree(file, node->bid_sub);
    if (!map) return nullptr;
    static SubnodeEntry found;
    for (const SubnodeEntry& e : *map) {
        if (e.nid == sub) {
            found = e;
            return &found;
        }
    }
    return nullptr;
}

TEST(OstLayout, HeapsOverSeveralBlocksReadAsInThePstAndConvert) {
    const std::vector<uint8_t> pst = testing::build_store(wide_heaps_plan());
    auto from = testing::open_store_image(pst);
    ASSERT_TRUE(from);
    const NodeId inbox = testing::user_folder_nid(0);
    const NodeId contents = nid::contents_table(inbox);

    // The fixture is what it claims: every kind of heap spans blocks.
    {
        const NodeEntry* table = find_node(from->file, contents);
        ASSERT_NE(table, nullptr);
        EXPECT_GT(data_block_count(from->file, table->bid_data), 1u) << "contents table heap";
        {
            auto blocks = read_data_tree_blocks(from->file, table->bid_data);
            ASSERT_TRUE(blocks);
            testing::detail::NarrowHeap heap(*blocks);
            const auto info = heap.item(testing::detail::heap_u32(heap.block(0), 4));
            ASSERT_TRUE(info);
            const auto row_index = heap.item(testing::detail::heap_u32(heap.block(info->block), info->offset + 10));
            ASSERT_TRUE(row_index);
            EXPECT_GT(heap.block(row_index->block).at(row_index->offset + 3), 0) << "row index with index levels";
        }
        ASSERT_NE(table->bid_sub, 0u) << "contents table row matrix in a subnode";
        auto rows = read_subnode_tree(from->file, table->bid_sub);
        ASSERT_TRUE(rows && !rows->empty());
        EXPECT_GT(data_block_count(from->file, rows->begin()->bid_data), 1u) << "row matrix";
        const SubnodeEntry* recipients = subnode_of(from->file, plan_message_nid(0), nid::kRecipientTableSubnode);
        ASSERT_NE(recipients, nullptr);
        EXPECT_GT(data_block_count(from->file, recipients->bid_data), 1u) << "recipient table heap";
        const NodeEntry* message = find_node(from->file, plan_message_nid(1));
        ASSERT_NE(message, nullptr);
        EXPECT_GT(data_block_count(from->file, message->bid_data), 1u) << "message property context";
    }

    const std::vector<uint8_t> ost = testing::as_v36_ost(pst);
    auto to = testing::open_store_image(ost);
    ASSERT_TRUE(to);
    ASSERT_TRUE(to->file.header.is_ost);
    const auto from_names = read_name_to_id_map_strict(from->file);
    const auto to_names = read_name_to_id_map_strict(to->file);
    ASSERT_TRUE(from_names && to_names);
    for (uint32_t i = 0; i < kMessages; ++i) {
        const auto a = digest_message(from->file, plan_message_nid(i), *from_names);
        const auto b = digest_message(to->file, plan_message_nid(i), *to_names);
        ASSERT_TRUE(a) << i << ": " << a.error().to_string();
        ASSERT_TRUE(b) << i << ": " << b.error().to_string();
        EXPECT_EQ(*a, *b) << "message " << i;
    }

    testing::TempDir dir;
    const fs::path source = dir.path() / "wide.ost";
    std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(ost.data()), std::streamsize(ost.size()));
    const MergeOutcome converted = run_convert(source.string(), (dir.path() / "out.pst").string(), standard_reader_limits());
    ASSERT_TRUE(converted) << converted.error().to_string();
    EXPECT_TRUE(converted->output.written);
    EXPECT_EQ(converted->output.messages, kMessages);
    EXPECT_TRUE(fs::exists(dir.path() / "out.pst"));
}

}  // namespace
}  // namespace kelvane
