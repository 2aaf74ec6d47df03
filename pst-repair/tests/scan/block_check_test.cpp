// The block check taken from a hash's chunks against the scan's own block
// check: over a store of a few MiB damaged at every MiB boundary (so that
// blocks whose slots cross from one chunk to the next fail) and in blocks
// between, the hash is the file's, every block is checked beside it, and the
// scan that takes those checks finds the problems, in the order, of the scan
// that reads every block itself.
// Runs under ThreadSanitizer (scripts/tsan.sh).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "kelvane/pst-reader/file/file_hash.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "kelvane/pst-repair/scan/block_check.hpp"
#include "kelvane/pst-repair/scan/damage_scan.hpp"
#include "../repair_fixtures.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

using namespace kelvane::testing;

// Forty messages, each with an attachment of 100 KB that no other shares.
std::vector<uint8_t> large_store() {
    std::vector<PlanMessage> inbox;
    uint32_t x = 2463534242u;
    for (uint32_t k = 0; k < 40; ++k) {
        PlanMessage m = repair_message("message " + std::to_string(k));
        PlanAttachment a;
        a.file_name = "data" + std::to_string(k) + ".bin";
        a.data.resize(100'000);
        for (auto& b : a.data) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<uint8_t>(x);
        }
        a.mime_type = "application/octet-stream";
        m.attachments.push_back(std::move(a));
        inbox.push_back(std::move(m));
    }
    auto image = build_store_image(viewer_plan({repair_folder("Inbox", std::move(inbox))}, "Large store"));
    if (!image) throw std::runtime_error(image.error().to_string());
    return std::move(*image);
}

TEST(BlockCheckBesideHash, FindsWhatTheScanFindsReadingEveryBlock) {
    std::vector<uint8_t> image = large_store();
    ASSERT_GT(image.size(), 3 * kHashChunkSize);
    uint32_t crossing = 0;
    {
        auto opened = open_lenient(image);
        ASSERT_TRUE(opened);
        const FormatGeometry& geometry = opened->file.geometry();
        std::vector<uint64_t> flips;
        for (const BlockEntry& b : opened->file.block_map) {
            const uint64_t end = b.ib + block_slot_size(b.cb, geometry);
            const uint64_t boundary = (b.ib / kHashChunkSize + 1) * kHashChunkSize;
            if (boundary < end) {
                flips.push_back(b.ib);  // the block's data, in the chunk before the boundary
                flips.push_back(end - 1);  // its trailer, in the chunk after it
                ++crossing;
            } else if (b.ib % 7 == 0) {
                flips.push_back(b.ib);
            }
        }
        for (uint64_t at : flips) image.at(at) ^= 0x40;
    }
    ASSERT_GE(crossing, 2u);

    TempDir dir;
    const std::string path = dir.file("damaged.pst");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    auto input = open_input_file(path);
    ASSERT_TRUE(input);
    auto opened = open_pst_with_problems(PstSource(static_cast<const ReadAt&>(*input)), standard_reader_limits());
    ASSERT_TRUE(opened) << opened.error().to_string();
    BlockCheckBesideHash blocks(opened->file);
    auto digest = hash_file_sha256(*input, blocks);
    blocks.finish();
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, *hash_file_sha256(std::span<const uint8_t>(image)));
    for (std::size_t i = 0; i < opened->file.block_map.size(); ++i) EXPECT_TRUE(blocks.checked(i)) << i;

    const DamageScan read_itself = scan_store_damage(opened->file, opened->problems);
    const DamageScan beside = scan_store_damage(opened->file, opened->problems, ScanRecords::all, {}, &blocks);
    ASSERT_GE(read_itself.structural.size(), 2 * crossing);
    ASSERT_EQ(beside.structural.size(), read_itself.structural.size());
    for (std::size_t i = 0; i < beside.structural.size(); ++i) {
        EXPECT_EQ(beside.structural[i].code, read_itself.structural[i].code);
        EXPECT_EQ(beside.structural[i].message, read_itself.structural[i].message);
    }
}

}  // namespace
}  // namespace kelvane
