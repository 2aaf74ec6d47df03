// An archive past 4 GiB: a streamed entry of 4.5 GiB of zeros (its sizes in
// ZIP64 fields), 4 GiB and 1 MiB of bytes deflate cannot shrink (so the
// entries after it lie past 4 GiB and the central directory needs the ZIP64
// end record), then a small entry and a directory. It takes minutes and
// about 4.3 GB of disk, so it runs only when KELVANE_SLOW_TESTS is set.
#include <gtest/gtest.h>

#include <cstdlib>

#include "zip_archive_check.hpp"
#include "zip_fixtures.hpp"

namespace kelvane {
namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kZeroChunks = 4608;   // 4.5 GiB
constexpr uint64_t kNoiseChunks = 4097;  // 4 GiB + 1 MiB

bool slow_tests_enabled() {
    const char* v = std::getenv("KELVANE_SLOW_TESTS");
    return v && *v;
}

// Streams the entry with a 1 MiB buffer; each full MiB must equal `pattern`.
void expect_stream_of(const ReadAt& file, const ZipEntry& entry, const std::vector<uint8_t>& pattern,
                      uint64_t chunks) {
    auto reader = open_zip_entry_stream(file, entry);
    ASSERT_TRUE(reader) << reader.error().to_string();
    std::vector<uint8_t> buffer(kMiB);
    std::vector<uint8_t> piece;
    uint64_t total = 0;
    uint64_t mismatches = 0;
    for (;;) {
        auto n = read_zip_entry_stream(*reader, buffer);
        ASSERT_TRUE(n) << n.error().to_string();
        if (*n == 0) break;
        piece.insert(piece.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
        if (piece.size() >= kMiB) {
            if (!std::equal(pattern.begin(), pattern.end(), piece.begin())) ++mismatches;
            piece.erase(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(kMiB));
        }
        total += *n;
    }
    EXPECT_TRUE(piece.empty());
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(total, chunks * kMiB);
}

TEST(ZipLarge, EntriesAndOffsetsPastFourGiB) {
    if (!slow_tests_enabled()) GTEST_SKIP() << "set KELVANE_SLOW_TESTS to run the archive past 4 GiB";
    KV_REQUIRE_ZIP_TOOLS();
    testing::TempDir dir;
    const std::string path = dir.file("large.zip");
    const std::vector<uint8_t> zeros(kMiB, 0);
    const std::vector<uint8_t> noise = testing::noise(kMiB, 9);
    const std::vector<uint8_t> small = testing::text_bytes(1000);
    std::vector<ZipEntry> recorded;
    {
        ZipWriter writer(testing::create_test_output(path));
        auto z = begin_zip_stream_entry(writer, "zeros.mbox");
        ASSERT_TRUE(z);
        for (uint64_t i = 0; i < kZeroChunks; ++i) ASSERT_TRUE(write_zip_stream_chunk(writer, *z, zeros));
        ASSERT_TRUE(finish_zip_stream_entry(writer, std::move(*z)));
        // Deflate's 32 KiB window never reaches the previous copy of the MiB.
        auto n = begin_zip_stream_entry(writer, "noise.mbox");
        ASSERT_TRUE(n);
        for (uint64_t i = 0; i < kNoiseChunks; ++i) ASSERT_TRUE(write_zip_stream_chunk(writer, *n, noise));
        ASSERT_TRUE(finish_zip_stream_entry(writer, std::move(*n)));
        ASSERT_TRUE(add_zip_entry(writer, "after/Grüße.eml", small));
        ASSERT_TRUE(add_zip_directory_entry(writer, "after/"));
        recorded = writer.entries();
        auto end = write_zip_central_directory(std::move(writer));
        ASSERT_TRUE(end) << end.error().to_string();
        ASSERT_TRUE(finish_output_file(std::move(end->output)));
    }
    ASSERT_EQ(recorded.size(), 4u);
    EXPECT_EQ(recorded[0].uncompressed_size, kZeroChunks * kMiB);
    EXPECT_GT(recorded[1].compressed_size, 0xFFFFFFFFull);
    EXPECT_GT(recorded[2].local_header_offset, 0xFFFFFFFFull);

    testing::expect_readers_agree(path, recorded);

    auto file = open_input_file(path);
    ASSERT_TRUE(file);
    auto listed = read_zip_archive(*file);
    ASSERT_TRUE(listed) << listed.error().to_string();
    ASSERT_EQ(*listed, recorded);
    expect_stream_of(*file, (*listed)[0], zeros, kZeroChunks);
    expect_stream_of(*file, (*listed)[1], noise, kNoiseChunks);
    auto after = read_zip_entry_data(*file, (*listed)[2]);
    ASSERT_TRUE(after) << after.error().to_string();
    EXPECT_EQ(*after, small);
}

}  // namespace
}  // namespace kelvane
