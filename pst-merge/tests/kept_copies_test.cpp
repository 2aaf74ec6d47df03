// The copied messages the builder keeps for the write: a kept record gives
// back the node and row values it was made of (shared streams shared, any
// depth, a cut record refused); the write takes every copy from what was
// kept, so a message gone from its input since is still written, and the
// bytes are those of copies made again from the inputs; without a scratch
// file nothing is kept and the same store is written.
// Runs under ThreadSanitizer (scripts/tsan.sh).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "allocation_count.hpp"
#include "builder/kept_copies.hpp"
#include "builder/store_content.hpp"
#include "kelvane/pst-merge/merge_builder.hpp"
#include "kelvane/pst-merge/reconcile.hpp"
#include "merge_scenarios.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

using namespace kelvane::testing;
using merge_plan::RowValues;

// The inputs of a merge whose copies hold files, attached messages that
// keep their NIDs and ones that take fresh NIDs, a nested attached message,
// and plain messages.
std::vector<MergeInput> varied_inputs() {
    std::vector<PlanMessage> inbox;
    for (int i = 0; i < 12; ++i) {
        PlanMessage m = rich_message("Kept " + std::to_string(i), std::string(100 + 40 * i, 'k'));
        if (i % 4 == 0) m.attachments.push_back(plan_attachment("k.bin", byte_pattern(5000 + 300 * i, 3)));
        inbox.push_back(std::move(m));
    }
    const std::vector<uint8_t> many = build_store(store_plan("Many", {plan_folder("Inbox", std::move(inbox))}, 0x41));
    return load_inputs({{"alpha.pst", alpha_store()},
                        {"guest.pst", attached_message_store("Guest", plan_message_nid(2))},
                        {"many.pst", many},
                        {"deep.pst", attached_message_store("Deep", plan_message_nid(9), "", plan_message_nid(3))},
                        {"gamma.pst", gamma_store()}});
}

MergedStore built(const std::vector<MergeInput>& inputs) {
    auto store = build_merged_store(inputs, FolderMode::merge, std::nullopt, standard_reader_limits());
    EXPECT_TRUE(store.has_value()) << store.error().to_string();
    return store ? std::move(*store) : MergedStore{};
}

TEST(KeptCopies, TheWriteTakesEveryCopyAsTheBuilderKeptIt) {
    const std::vector<MergeInput> inputs = varied_inputs();
    ASSERT_EQ(inputs.size(), 5u);
    MergedStore store = built(inputs);
    ASSERT_GE(store.messages.size(), 15u);
    bool fresh_nid = false;
    for (const CopyMessagePlan& m : store.messages) {
        EXPECT_TRUE(m.kept.kept()) << fmt::format("0x{:X}", m.output_nid);
        fresh_nid = fresh_nid || m.attached != nullptr;
    }
    ASSERT_TRUE(fresh_nid) << "no attached message took a fresh NID";
    const std::vector<uint8_t> kept = write_merged_image(store, 0);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(write_merged_image(store, 8), kept);

    // Made again from the inputs, every copy and row gives the same bytes.
    MergedStore again = store;
    for (CopyMessagePlan& m : again.messages) m.kept = {};
    EXPECT_EQ(write_merged_image(again, 0), kept);
    again.kept.reset();
    EXPECT_EQ(write_merged_image(again, 8), kept);

    // A kept copy is not read from its input again: every source NID
    // pointing nowhere, the same store is written.
    MergedStore gone = store;
    for (CopyMessagePlan& m : gone.messages) m.source_nid = 0x7FFFFE04;
    for (const auto& [nid, plan] : gone.encoded) {
        if (!plan.deferred) continue;
        auto rows = std::make_shared<DeferredContentsTable>(*plan.deferred);
        for (ContentsRowPlan& row : rows->rows) row.source_nid = 0x7FFFFE04;
        gone.encoded[nid].deferred = rows;
    }
    EXPECT_EQ(write_merged_image(gone, 8), kept);

    const InputSource written = InputSource::memory(kept);
    auto summary = reconcile_merged_output(inputs, store.reconcile, written.reader(), standard_reader_limits());
    ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
}

TEST(KeptCopies, WithoutAScratchFileNothingIsKeptAndTheSameStoreIsWritten) {
    const std::vector<MergeInput> inputs = varied_inputs();
    const std::vector<uint8_t> kept = write_merged_image(built(inputs), 8);
    ASSERT_FALSE(kept.empty());
    testing::TempDir dir;
    const char* saved = std::getenv("TMPDIR");
    const std::string saved_value = saved ? saved : "";
    ::setenv("TMPDIR", dir.file("absent").c_str(), 1);
    MergedStore store = built(inputs);
    if (saved) {
        ::setenv("TMPDIR", saved_value.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    ASSERT_TRUE(store.kept == nullptr || !store.kept->keeping());
    for (const CopyMessagePlan& m : store.messages) EXPECT_FALSE(m.kept.kept());
    EXPECT_EQ(write_merged_image(store, 0), kept);
    EXPECT_EQ(write_merged_image(store, 8), kept);
}

// A node of three levels of subnodes, two of them holding one stream, one
// stream empty.
EncodedNode nested_node() {
    const auto shared = std::make_shared<const DataChunks>(DataChunks{byte_pattern(700, 1), byte_pattern(30, 2)});
    EncodedNode node;
    node.data = {byte_pattern(300, 3), byte_pattern(8176, 4)};
    std::vector<SubnodeSpec> inner;
    inner.emplace_back(0x41, SharedDataChunks(shared));
    inner.emplace_back(0x61, SharedDataChunks(DataChunks{}));
    std::vector<SubnodeSpec> middle;
    middle.emplace_back(0x25, SharedDataChunks(DataChunks{byte_pattern(90, 5)}), std::move(inner));
    node.subnodes.emplace_back(0x45, SharedDataChunks(shared), std::move(middle));
    node.subnodes.emplace_back(0x65, SharedDataChunks(DataChunks{byte_pattern(12, 6)}));
    return node;
}

RowValues row_values() {
    PropertyMap properties;
    properties[0x0037] = PropertyMapValue{kPtUnicode, byte_pattern(20, 7)};
    properties[0x0E07] = PropertyMapValue{kPtLong, byte_pattern(4, 8)};
    properties[0x1000] = PropertyMapValue{kPtUnicode, byte_pattern(50, 9)};
    return RowValues::from(properties, {0x0037, 0x0E07});
}

TEST(KeptCopies, ARecordGivesBackItsNodeAndRowOrNothingWhenCut) {
    const EncodedNode node = nested_node();
    const auto record = encode_kept_copy(node, row_values());
    ASSERT_TRUE(record.has_value());
    const std::span<const uint8_t> bytes(record->bytes);
    const auto row = decode_kept_row(bytes.first(record->row_bytes));
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->find(0x0037)->prop_type, kPtUnicode);
    EXPECT_TRUE(std::ranges::equal(row->find(0x0037)->value, byte_pattern(20, 7)));
    EXPECT_TRUE(std::ranges::equal(row->find(0x0E07)->value, byte_pattern(4, 8)));
    EXPECT_FALSE(row->find(0x1000).has_value());

    const std::span<const uint8_t> node_bytes = bytes.subspan(record->row_bytes);
    const auto back = decode_kept_node(node_bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->data, node.data);
    ASSERT_EQ(back->subnodes.size(), 2u);
    const SubnodeSpec& top = back->subnodes[0];
    EXPECT_EQ(top.nid, 0x45u);
    EXPECT_EQ(top.data, node.subnodes[0].data);
    ASSERT_EQ(top.children.size(), 1u);
    EXPECT_EQ(top.children[0].nid, 0x25u);
    EXPECT_EQ(top.children[0].data, node.subnodes[0].children[0].data);
    ASSERT_EQ(top.children[0].children.size(), 2u);
    EXPECT_EQ(top.children[0].children[0].nid, 0x41u);
    EXPECT_TRUE(top.children[0].children[0].data.shares_chunks_with(top.data));
    EXPECT_TRUE(top.children[0].children[1].data.empty());
    EXPECT_EQ(back->subnodes[1].nid, 0x65u);
    EXPECT_EQ(back->subnodes[1].data, node.subnodes[1].data);
    EXPECT_EQ(measure_encoded_size(back->data, back->subnodes), measure_encoded_size(node.data, node.subnodes));

    for (size_t cut = 0; cut < node_bytes.size(); cut += 7) {
        EXPECT_FALSE(decode_kept_node(node_bytes.first(cut)).has_value()) << cut;
    }
    for (size_t cut = 0; cut < record->row_bytes; ++cut) {
        EXPECT_FALSE(decode_kept_row(bytes.first(cut)).has_value()) << cut;
    }
    std::vector<uint8_t> longer(node_bytes.begin(), node_bytes.end());
    longer.push_back(0);
    EXPECT_FALSE(decode_kept_node(longer).has_value());

    // Through the scratch file, from where put placed it.
    KeptCopies kept;
    ASSERT_TRUE(kept.keeping());
    const KeptCopy first = kept.put(*record);
    EncodedNode large;
    for (uint8_t i = 0; i < 200; ++i) large.data.push_back(byte_pattern(8176, i));
    const auto large_record = encode_kept_copy(large, row_values());
    ASSERT_TRUE(large_record.has_value());
    const KeptCopy big = kept.put(*large_record);
    const KeptCopy second = kept.put(*record);
    kept.finish();
    ASSERT_TRUE(first.kept() && big.kept() && second.kept());
    EXPECT_NE(first.offset, second.offset);
    EXPECT_EQ(kept.node(second)->data, node.data);
    EXPECT_EQ(kept.node(big)->data, large.data);
    EXPECT_TRUE(kept.row(first)->find(0x0E07).has_value());
    EXPECT_FALSE(kept.node(KeptCopy{}).has_value());

    // A record read back costs its decoding alone: the read lands in the
    // thread's own buffer, kept from one record to the next.
    ASSERT_TRUE(kept.node(second).has_value());
    uint64_t decoding = 0;
    uint64_t reading = 0;
    {
        CountedAllocations counted;
        const auto decoded = decode_kept_node(node_bytes);
        decoding = counted.count();
    }
    {
        CountedAllocations counted;
        const auto read = kept.node(second);
        reading = counted.count();
    }
    EXPECT_GT(decoding, 0u);
    EXPECT_EQ(reading, decoding);
}

// Records put from several threads at once, small ones that fill each
// thread's region and large ones written at once, each read back as it was
// put once every put is done; a second store of copies on the same threads
// keeps its own.
TEST(KeptCopies, RecordsPutFromManyThreadsReadBackAsPut) {
    constexpr int kThreads = 6;
    constexpr int kRecords = 120;
    const auto node_of = [](int t, int r) {
        EncodedNode node;
        const size_t size = r % 40 == 39 ? 300'000 : 200 + 97 * static_cast<size_t>(r % 23);
        node.data.push_back(byte_pattern(size, static_cast<uint8_t>(t * 31 + r)));
        return node;
    };
    for (int store = 0; store < 2; ++store) {
        SCOPED_TRACE(store);
        KeptCopies kept;
        ASSERT_TRUE(kept.keeping());
        std::vector<std::vector<KeptCopy>> placed(kThreads);
        {
            std::vector<std::jthread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    for (int r = 0; r < kRecords; ++r) {
                        const auto record = encode_kept_copy(node_of(t, r), row_values());
                        placed[t].push_back(record ? kept.put(*record) : KeptCopy{});
                    }
                });
            }
        }
        kept.finish();
        for (int t = 0; t < kThreads; ++t) {
            for (int r = 0; r < kRecords; ++r) {
                ASSERT_TRUE(placed[t][r].kept()) << t << " " << r;
                const auto back = kept.node(placed[t][r]);
                ASSERT_TRUE(back.has_value()) << t << " " << r;
                EXPECT_EQ(back->data, node_of(t, r).data) << t << " " << r;
                EXPECT_TRUE(kept.row(placed[t][r])->find(0x0E07).has_value());
            }
        }
    }
}

TEST(KeptCopies, DeepNestingIsKeptWithoutRecursion) {
    constexpr int kDepth = 100'000;
    EncodedNode node;
    node.data = {byte_pattern(10, 1)};
    for (int level = 0; level < kDepth; ++level) {
        std::vector<SubnodeSpec> below = std::move(node.subnodes);
        node.subnodes.clear();
        node.subnodes.emplace_back(static_cast<NodeId>(0x21 + 0x20 * level), SharedDataChunks(DataChunks{{1, 2}}),
                                   std::move(below));
    }
    const auto record = encode_kept_copy(node, row_values());
    ASSERT_TRUE(record.has_value());
    const auto back = decode_kept_node(std::span<const uint8_t>(record->bytes).subspan(record->row_bytes));
    ASSERT_TRUE(back.has_value());
    int depth = 0;
    for (const std::vector<SubnodeSpec>* level = &back->subnodes; !level->empty(); level = &level->front().children)
        ++depth;
    EXPECT_EQ(depth, kDepth);
}

}  // namespace
}  // namespace kelvane
