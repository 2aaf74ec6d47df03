// Archives past 4 GiB. A sparse one, laid out with the writer's own records:
// a stored entry of 4 GiB and 1 MiB of zeros that is a hole in the file, then
// a small entry and a directory whose local headers lie past 4 GiB, and a
// central directory past 4 GiB that needs the ZIP64 end record. Every header
// and record is read, by the reader and the independent ones, and the data
// of the entries past 4 GiB; the zeros are not read, which keeps the test
// to a fraction of a second. And one the writer streams: an entry of 4.5 GiB
// of zeros (its sizes in ZIP64 fields), 4 GiB and 1 MiB of bytes deflate
// cannot shrink, then a small entry and a directory, every byte read back;
// that one takes minutes and about 4.3 GB of disk, so it runs only when
// KELVANE_SLOW_TESTS is set.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>

#include "zip/zip_records.hpp"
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

TEST(ZipLarge, SparseArchivePastFourGiB) {
    KV_REQUIRE_ZIP_TOOLS();
    testing::TempDir dir;
    const std::string path = dir.file("sparse.zip");
    const uint64_t hole = kNoiseChunks * kMiB;
    const std::vector<uint8_t> zeros(kMiB, 0);
    // The CRC-32 of the hole from zlib's, one MiB of zeros at a time.
    const uLong zeros_crc = ::crc32(0, zeros.data(), static_cast<uInt>(zeros.size()));
    uLong hole_crc = 0;
    for (uint64_t i = 0; i < kNoiseChunks; ++i) hole_crc = ::crc32_combine64(hole_crc, zeros_crc, kMiB);
    const std::vector<uint8_t> small = testing::text_bytes(1000);
    const PreparedZipEntry prepared = prepare_zip_entry(small);
    ASSERT_EQ(prepared.method, kZipMethodDeflated);

    std::vector<ZipEntry> entries;
    {
        OutputFile out = testing::create_test_output(path);
        uint64_t at = 0;
        const auto put = [&](const std::vector<uint8_t>& bytes) {
            EXPECT_TRUE(write_output_at(out, at, bytes));
            at += bytes.size();
        };
        const auto add = [&](ZipEntry entry, std::span<const uint8_t> data) {
            entry.local_header_offset = at;
            std::vector<uint8_t> header;
            append_zip_local_header(header, entry.name, entry.method, entry.crc32, entry.compressed_size,
                                    entry.uncompressed_size);
            put(header);
            put(std::vector<uint8_t>(data.begin(), data.end()));
            entries.push_back(std::move(entry));
        };
        add({"zeros.mbox", hole, hole, 0, static_cast<uint32_t>(hole_crc), kZipMethodStored, false}, {});
        at += hole;
        add({"after/Grüße.eml", prepared.bytes.size(), small.size(), 0, prepared.crc32, kZipMethodDeflated, false},
            prepared.bytes);
        add({"after/", 0, 0, 0, 0, kZipMethodStored, true}, {});
        const uint64_t directory_offset = at;
        std::vector<uint8_t> records;
        for (const ZipEntry& entry : entries) append_zip_central_header(records, entry);
        append_zip_end_records(records, entries.size(), directory_offset, records.size());
        put(records);
        ASSERT_TRUE(set_output_length(out, at));
        ASSERT_TRUE(finish_output_file(std::move(out)));
    }
    ASSERT_GT(entries[1].local_header_offset, kZip32Max);

    testing::expect_readers_agree(path, entries, "after/*");

    auto file = open_input_file(path);
    ASSERT_TRUE(file);
    auto listed = read_zip_archive(*file);
    ASSERT_TRUE(listed) << listed.error().to_string();
    ASSERT_EQ(*listed, entries);
    auto after = read_zip_entry_data(*file, (*listed)[1]);
    ASSERT_TRUE(after) << after.error().to_string();
    EXPECT_EQ(*after, small);
    auto streamed = testing::stream_all(*file, (*listed)[1], 100);
    ASSERT_TRUE(streamed) << streamed.error().to_string();
    EXPECT_EQ(*streamed, small);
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
