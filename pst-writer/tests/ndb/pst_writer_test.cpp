#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <string>
#include <variant>

#include "kelvane/pst-format/crc.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/allocation_map_check.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "writer_fixtures.hpp"

namespace kelvane {
namespace {

using namespace testing;

// A caller's error type with its own case for the writer's failures.
struct CallerError {
    std::variant<NdbWriteError, std::string> what;
    CallerError(NdbWriteError e) : what(std::move(e)) {}  // NOLINT: the conversion the writer uses
    explicit CallerError(std::string s) : what(std::move(s)) {}
};

// Nodes that exercise every structure: single blocks, XBLOCK and XXBLOCK
// streams, a stream shared by two nodes and by a subnode, an SIBLOCK with
// nested subnode trees shared by two nodes, and an empty node. (Zero-byte
// chunks, subnodes without data and parents outside the store are written as
// given too, but the checker objects to them, so they are left out here.)
std::vector<OutputNode> rich_nodes() {
    std::vector<OutputNode> nodes;
    const DataChunks small = {pattern(100, 1)};
    const DataChunks xblock = {pattern(8176, 2), pattern(1, 3), pattern(7, 4), pattern(5000, 5)};
    nodes.push_back(node(raw_nid(0x20), small, {}, raw_nid(0x20)));
    nodes.push_back(node(raw_nid(0x21), xblock, {}, raw_nid(0x20)));
    nodes.push_back(node(raw_nid(0x22), chunks_of(1030, 60, 100), {}, raw_nid(0x20)));
    std::vector<SubnodeSpec> subs;
    for (uint32_t i = 0; i < 345; ++i) subs.emplace_back(raw_nid(1000 - i), DataChunks{pattern(30, 5000 + i)});
    subs[7].data = small;
    subs[9].children.emplace_back(raw_nid(3), xblock);
    subs[9].children.emplace_back(raw_nid(2), DataChunks{pattern(3, 6)}, std::vector<SubnodeSpec>{SubnodeSpec(raw_nid(9), small)});
    nodes.push_back(node(raw_nid(0x23), xblock, subs, raw_nid(0x20)));
    nodes.push_back(node(raw_nid(0x24), {}, subs, raw_nid(0x20)));
    nodes.push_back(node(raw_nid(0x25), {}, {}, raw_nid(0x20)));
    return nodes;
}

PstFile open_written(const std::vector<uint8_t>& image) {
    auto file = open_pst(PstSource(image), standard_reader_limits());
    if (!file) {
        ADD_FAILURE() << file.error().to_string();
        throw std::runtime_error("open failed");
    }
    return std::move(*file);
}

TEST(PstWriter, TheEmptyStoreIsExactlyTheSmallestFile) {
    const auto img = write_to_memory({});
    ASSERT_EQ(img.size(), 271360u);
    EXPECT_EQ(std::string(img.begin(), img.begin() + 4), "!BDN");
    EXPECT_EQ(u32_at(img, 4), update_crc32(0, std::span(img).subspan(8, 471)));
    EXPECT_EQ(u32_at(img, 524), update_crc32(0, std::span(img).subspan(8, 516)));
    EXPECT_EQ(u16_at(img, 8), 0x4D53);
    EXPECT_EQ(u16_at(img, 10), 23);
    EXPECT_EQ(u16_at(img, 12), 19);
    EXPECT_EQ(u64_at(img, 32), 3u);         // bidNextP
    EXPECT_EQ(u32_at(img, 40), 1u);         // dwUnique
    EXPECT_EQ(u64_at(img, 184), 0x42400u);  // ibFileEof
    EXPECT_EQ(u64_at(img, 192), 0x4400u);   // ibAMapLast
    EXPECT_EQ(u64_at(img, 200), 251904u);   // cbAMapFree
    EXPECT_EQ(u64_at(img, 216), 1u);
    EXPECT_EQ(u64_at(img, 224), 0x4800u);
    EXPECT_EQ(u64_at(img, 232), 2u);
    EXPECT_EQ(u64_at(img, 240), 0x4A00u);
    EXPECT_EQ(img[248], 2);
    EXPECT_EQ(img[512], 0x80);
    EXPECT_EQ(img[513], 0);
    EXPECT_EQ(u64_at(img, 516), 4u);  // bidNextB
    for (int t = 0; t < 32; ++t) {
        const uint32_t start = t == 3 ? 0x4000 : t == 4 ? 0x10000 : t == 8 ? 0x8000 : 0x400;
        EXPECT_EQ(u32_at(img, 44 + 4 * t), start) << t;
    }
    for (int i = 256; i < 512; ++i) ASSERT_EQ(img[i], 0xFF) << i;
    for (int i = 564; i < 0x4200; ++i) ASSERT_EQ(img[i], 0) << i;
    // The density list: one entry, interval 0 with 3936 free slots; its BID is bidNextP.
    EXPECT_EQ(img[0x4200], 1);
    EXPECT_EQ(img[0x4201], 1);
    EXPECT_EQ(u32_at(img, 0x4204), 0u);
    EXPECT_EQ(u32_at(img, 0x4208), 3936u << 20);
    EXPECT_EQ(img[0x4200 + 496], 0x86);
    EXPECT_EQ(u16_at(img, 0x4200 + 498), compute_signature(0x4200, 3));
    EXPECT_EQ(u64_at(img, 0x4200 + 504), 3u);
    // AMap: the AMap, PMap, NBT and BBT pages, nothing else.
    EXPECT_EQ(u32_at(img, 0x4400), 0xFFFFFFFFu);
    for (int i = 4; i < 496; ++i) ASSERT_EQ(img[0x4400 + i], 0) << i;
    EXPECT_EQ(img[0x4400 + 496], 0x84);
    EXPECT_EQ(u16_at(img, 0x4400 + 498), 0);
    EXPECT_EQ(u64_at(img, 0x4400 + 504), 0x4400u);
    EXPECT_EQ(img[0x4600], 0xFF);
    EXPECT_EQ(img[0x4600 + 496], 0x83);
    // Empty NBT and BBT leaves.
    EXPECT_EQ(img[0x4800 + 488], 0);
    EXPECT_EQ(img[0x4800 + 489], 15);
    EXPECT_EQ(img[0x4800 + 490], 32);
    EXPECT_EQ(img[0x4800 + 496], 0x81);
    EXPECT_EQ(img[0x4A00 + 489], 20);
    EXPECT_EQ(img[0x4A00 + 490], 24);
    EXPECT_EQ(img[0x4A00 + 496], 0x80);
    EXPECT_EQ(u16_at(img, 0x4A00 + 498), compute_signature(0x4A00, 2));
    KV_EXPECT_PSTCHECK_CLEAN(img);
    PstFile f = open_written(img);
    EXPECT_TRUE(check_allocation_maps(f).problems.empty());
}

TEST(PstWriter, NodesMustComeInStrictlyAscendingNidOrder) {
    const struct {
        std::vector<NodeId> nids;
        NodeId refused;
        size_t pulls;
    } cases[] = {
        {{0}, 0, 1},
        {{0x21, 0x61, 0x61, 0x81}, 0x61, 3},
        {{0x122, 0x21}, 0x21, 2},
        {{0x8022, 0x8021}, 0x8021, 2},
    };
    for (const auto& c : cases) {
        size_t pulls = 0;
        auto source = make_node_source<NdbWriteError>([&]() -> NodeItem<NdbWriteError> {
            if (pulls == c.nids.size()) return std::optional<OutputNode>{};
            return std::optional<OutputNode>{node(c.nids[pulls++], {pattern(10, 1)})};
        });
        auto result = write_pst_file(source, 0, InMemoryImage{});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(),
                  fmt::format("PST-X004: invalid input: NID 0x{:X} is zero, duplicated or out of order", c.refused));
        EXPECT_EQ(pulls, c.pulls);  // the source is not asked again
    }
    // The store builder's list is ordered first: distinct NIDs in any order pass.
    EXPECT_FALSE(write_to_memory({node(0x122), node(0x21), node(0x61)}).empty());
}

TEST(PstWriter, SourceErrorsComeBackUnchangedAfterAProgressReport) {
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    set_thread_progress_sink([&](const ProgressReport& r) {
        EXPECT_EQ(r.label, "write");
        reports.emplace_back(r.done, r.total);
    });
    int pulls = 0;
    auto source = make_node_source<CallerError>([&]() -> NodeItem<CallerError> {
        ++pulls;
        if (pulls == 1) {
            std::vector<SubnodeSpec> subs;
            subs.emplace_back(0x41, DataChunks{}, std::vector<SubnodeSpec>{SubnodeSpec(0x61, {}), SubnodeSpec(0x81, {})});
            return std::optional<OutputNode>{node(0x21, {}, std::move(subs))};
        }
        if (pulls == 2) return std::optional<OutputNode>{node(0x22)};
        return std::unexpected(CallerError(std::string("node 0x99 vanished")));
    });
    auto result = write_pst_file(source, 0, InMemoryImage{});
    set_thread_progress_sink({});
    ASSERT_FALSE(result);
    ASSERT_TRUE(std::holds_alternative<std::string>(result.error().what));
    EXPECT_EQ(std::get<std::string>(result.error().what), "node 0x99 vanished");
    const std::vector<std::pair<uint64_t, uint64_t>> want = {{0, 0}, {4, 0}, {5, 0}};
    EXPECT_EQ(reports, want);

    // The writer's own failure arrives in the caller's case for it.
    auto bad = make_node_source<CallerError>([n = 0]() mutable -> NodeItem<CallerError> {
        if (n++ == 0) return std::optional<OutputNode>{node(0x21, {std::vector<uint8_t>(9000)})};
        return std::optional<OutputNode>{};
    });
    auto failed = write_pst_file(bad, 0, InMemoryImage{});
    ASSERT_FALSE(failed);
    ASSERT_TRUE(std::holds_alternative<NdbWriteError>(failed.error().what));
    EXPECT_EQ(std::get<NdbWriteError>(failed.error().what).to_string(), "PST-X001: block of 9000 bytes exceeds 8176");
}

TEST(PstWriter, NodeEntriesCountersAndReferenceCounts) {
    std::vector<SubnodeSpec> attach;
    attach.emplace_back(0x8025, DataChunks{pattern(10, 1)});
    const DataChunks shared = {pattern(64, 2)};
    const auto img = write_to_memory({node(0x21, shared, std::move(attach), 0x12345), node(0x41),
                                      node(0x61, shared)});
    PstFile f = open_written(img);
    EXPECT_EQ(f.header.nid_counters[5], 0x401u);
    EXPECT_EQ(f.header.nid_counters[1], 0x400u);
    const NodeEntry* first = f.node_map.find(0x21);
    const NodeEntry* empty = f.node_map.find(0x41);
    const NodeEntry* third = f.node_map.find(0x61);
    ASSERT_TRUE(first && empty && third);
    EXPECT_EQ(first->nid_parent, 0x12345u);
    EXPECT_EQ(empty->bid_data, 0u);
    EXPECT_EQ(empty->bid_sub, 0u);
    EXPECT_EQ(first->bid_data, third->bid_data);
    EXPECT_EQ(f.block_map.find(first->bid_data)->cref, 3);
    EXPECT_EQ(f.block_map.find(first->bid_sub)->cref, 2);
    EXPECT_EQ(f.header.next_block_bid, 4u + 4 * f.block_map.size());
}

TEST(PstWriter, RichStoresPassTheCheckerUnderEveryCryptMethod) {
    for (uint8_t crypt : {uint8_t(0), uint8_t(1), uint8_t(2)}) {
        SCOPED_TRACE(int(crypt));
        const auto img = write_to_memory(rich_nodes(), crypt);
        ASSERT_FALSE(img.empty());
        KV_EXPECT_PSTCHECK_CLEAN(img);
        PstFile f = open_written(img);
        EXPECT_EQ(f.node_map.size(), 6u);
        EXPECT_EQ(f.node_map.find(raw_nid(0x23))->bid_sub, f.node_map.find(raw_nid(0x24))->bid_sub);
        EXPECT_EQ(f.node_map.find(raw_nid(0x21))->bid_data, f.node_map.find(raw_nid(0x23))->bid_data);
        const auto maps = check_allocation_maps(f);
        EXPECT_TRUE(maps.problems.empty()) << maps.problems.front().to_string();
    }
}

TEST(PstWriter, TheSameNodesGiveTheSameBytesInMemoryAndInAFile) {
    const auto first = write_to_memory(rich_nodes(), 1);
    const auto second = write_to_memory(rich_nodes(), 1);
    EXPECT_EQ(first, second);

    TempDir dir;
    auto created = create_output_file(dir.file("out.pst.partial"));
    ASSERT_TRUE(created);
    NodeListSource<NdbWriteError> source(rich_nodes());
    auto written = write_pst_file(source, 1, new_output_file(std::move(*created)));
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(written->length, first.size());
    // The header is the last write and still sits in the buffer: on disk the
    // first 564 bytes are zero until the file is finished.
    EXPECT_EQ(written->file.buffer_offset(), 0u);
    EXPECT_EQ(written->file.buffered_bytes(), 564u);
    const auto unfinished = read_whole_file(dir.file("out.pst.partial"));
    ASSERT_EQ(unfinished.size(), first.size());
    EXPECT_EQ(std::vector<uint8_t>(unfinished.begin(), unfinished.begin() + 564), std::vector<uint8_t>(564, 0));
    EXPECT_TRUE(std::equal(unfinished.begin() + 564, unfinished.end(), first.begin() + 564));
    auto file = finish_output_file(std::move(written->file));
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->sync());
    EXPECT_EQ(read_whole_file(dir.file("out.pst.partial")), first);
}

TEST(PstWriter, AFileNeverGrowsPastItsSinkLimit) {
    // 60 full blocks fill intervals 0 and 1 but for a little; one more block
    // of the right size makes the last B-tree page end exactly at the end of
    // interval 1, which is where the limit lies.
    const uint64_t limit = 0x4400 + 2 * 0x3E000;
    bool hit = false;
    size_t last_size = 0;  // the size of the last block that reaches the limit
    for (size_t n = 0; n <= 8176 && !hit; n += 64) {
        auto w = memory_writer(0, limit);
        bool ok = true;
        for (uint32_t i = 0; i < 60 && ok; ++i) ok = bool(w->write_node(node(raw_nid(0x20 + i), {pattern(8176, i)})));
        ok = ok && w->write_node(node(raw_nid(0x100), {pattern(n, 99)}));
        if (!ok || !w->finish()) continue;
        if (w->space_cursor() != limit) continue;
        hit = true;
        last_size = n;
        EXPECT_EQ(w->file_length(), limit);
        const auto& img = image_of(*w);
        EXPECT_EQ(img.size(), limit);
        EXPECT_EQ(u64_at(img, 184), limit);
        EXPECT_EQ(u64_at(img, 192), 0x4400u + 0x3E000);
        KV_EXPECT_PSTCHECK_CLEAN(img);
        PstFile f = open_written(img);
        EXPECT_TRUE(check_allocation_maps(f).problems.empty());
    }
    ASSERT_TRUE(hit);

    // Without a limit the same nodes end their allocations at the same place,
    // and the empty interval behind such a last allocation stays.
    auto v = memory_writer();
    for (uint32_t i = 0; i < 60; ++i) ASSERT_TRUE(v->write_node(node(raw_nid(0x20 + i), {pattern(8176, i)})));
    ASSERT_TRUE(v->write_node(node(raw_nid(0x100), {pattern(last_size, 99)})));
    ASSERT_TRUE(v->finish());
    ASSERT_EQ(v->space_cursor(), limit);
    EXPECT_EQ(v->file_length(), limit + 0x3E000);
    KV_EXPECT_PSTCHECK_CLEAN(image_of(*v));
}

TEST(PstWriter, WriterFailuresOfTheLayout) {
    {
        auto w = memory_writer(0, 0x42400);
        NdbWriteStatus status;
        for (uint32_t i = 0; i < 40 && status; ++i) status = w->write_node(node(raw_nid(0x20 + i), {pattern(8176, i)}));
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().to_string(), "PST-X005: output would exceed 271360 bytes (in-memory writer limit)");
    }
    {
        auto w = memory_writer();
        ASSERT_TRUE(w->write_node(node(raw_nid(0x20), {pattern(10, 1)})));
        for (int i = 0; i < 0xFFFE; ++i) w->add_ref(4);
        EXPECT_TRUE(memory_writer()->finish());
        auto status = w->finish();
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().to_string(), "PST-X004: invalid input: block 0x4 has more than 65534 references");
    }
    {
        const int fd = ::open("/dev/full", O_RDWR | O_CLOEXEC);
        if (fd < 0) GTEST_SKIP() << "no /dev/full";
        NodeListSource<NdbWriteError> source(rich_nodes());
        auto written = write_pst_file(source, 0, new_output_file(OwnedFile(fd)));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().to_string(),
                  "PST-X007: output: " + std::error_code(ENOSPC, std::system_category()).message());
    }
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// The independent reader opens what the writer produces (a file of raw
// nodes has no folders to compare; the store builder's files are compared
// folder by folder where they are built).
TEST(PstWriter, TheIndependentReaderOpensWrittenFiles) {
    if (std::system("/usr/bin/python3 -c 'import pypff' >/dev/null 2>&1") != 0) {
        if (testing::in_ci()) FAIL() << "python3-pypff missing";
        GTEST_SKIP() << "python3-pypff missing";
    }
    testing::TempDir dir;
    const auto image = testing::write_to_memory(rich_nodes(), 1);
    testing::save(dir.file("w.pst"), image);
    const std::string out = dir.file("size.txt");
    const std::string command = "/usr/bin/python3 -c 'import pypff,sys; f=pypff.file(); f.open(sys.argv[1]); "
                                "print(f.size)' '" + dir.file("w.pst") + "' > '" + out + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const auto printed = testing::read_whole_file(out);
    EXPECT_EQ(std::string(printed.begin(), printed.end()), std::to_string(image.size()) + "\n");
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

using namespace testing;

// 131 intervals: the first FMap (interval 128), a density list of 119
// entries, full intervals with no free slot.
TEST(PstWriter, LegacyMapsAndDensityListOfALargerFile) {
    std::vector<OutputNode> nodes;
    const DataChunks block = {pattern(8176, 1)};
    for (uint32_t i = 0; i < 4000; ++i) {
        DataChunks d = block;
        d[0][0] = uint8_t(i);
        d[0][1] = uint8_t(i >> 8);
        nodes.push_back(node(raw_nid(0x40 + i), std::move(d), {}, raw_nid(0x40)));
    }
    const auto img = write_to_memory(std::move(nodes));
    const uint64_t k = (img.size() - 0x42400) / 0x3E000;
    ASSERT_GE(k, 128u);
    ASSERT_LT(k, 128u + 496);
    const uint64_t base128 = 0x4400 + 128 * 0x3E000;
    EXPECT_EQ(img[base128 + 0x200 + 496], 0x83);  // PMap
    const uint64_t fmap = base128 + 0x400;
    EXPECT_EQ(img[fmap + 496], 0x82);
    EXPECT_EQ(u64_at(img, fmap + 504), fmap);
    for (uint64_t t = k - 128 + 1; t < 496; ++t) ASSERT_EQ(img[fmap + t], 0) << t;

    // Free slots and the longest free run of every interval, read off its
    // AMap page (high bit first).
    std::vector<std::pair<uint64_t, uint64_t>> free_slots;
    std::vector<uint32_t> longest;
    uint64_t total_free = 0;
    for (uint64_t i = 0; i <= k; ++i) {
        const uint64_t amap = 0x4400 + i * 0x3E000;
        uint64_t free = 0;
        uint32_t run = 0, best = 0;
        for (uint64_t s = 0; s < 3968; ++s) {
            if (img[amap + s / 8] & (0x80 >> (s % 8))) {
                run = 0;
            } else {
                ++free;
                best = std::max(best, ++run);
            }
        }
        free_slots.emplace_back(i, free);
        longest.push_back(best);
        total_free += free;
    }
    EXPECT_EQ(u64_at(img, 200), 64 * total_free);  // cbAMapFree
    // The FMap of interval 128 covers intervals 128 to k, capped at 255; the
    // intervals full of blocks have short runs, the last one a long run.
    for (uint64_t t = 0; 128 + t <= k; ++t) {
        ASSERT_EQ(img[fmap + t], std::min<uint32_t>(longest[128 + t], 255)) << t;
    }
    EXPECT_LT(img[fmap], 255);
    EXPECT_EQ(img[fmap + (k - 128)], 255);
    // The density list: the 119 intervals with the most free slots, ties in
    // interval order.
    std::stable_sort(free_slots.begin(), free_slots.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    EXPECT_EQ(img[0x4200], 1);
    EXPECT_EQ(img[0x4200 + 1], 119);
    EXPECT_EQ(u32_at(img, 0x4204), free_slots[0].first);  // ulCurrentPage
    for (int e = 0; e < 119; ++e) {
        ASSERT_EQ(u32_at(img, 0x4208 + 4 * e), free_slots[e].first | (free_slots[e].second << 20)) << e;
    }
    for (int b = 0x4208 + 4 * 119; b < 0x4200 + 496; ++b) ASSERT_EQ(img[b], 0) << b;
    EXPECT_EQ(u64_at(img, 0x4200 + 504), u64_at(img, 32));  // the density list's BID is bidNextP
    KV_EXPECT_PSTCHECK_CLEAN(img);
    auto f = open_pst(PstSource(img), standard_reader_limits());
    ASSERT_TRUE(f);
    EXPECT_TRUE(check_allocation_maps(*f).problems.empty());
}

}  // namespace
}  // namespace kelvane
