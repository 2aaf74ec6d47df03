/*
 * Checks when buffered output reaches the file, and how the in-memory image grows and shrinks.
 * Adjacent writes gather in one run in memory; a write that does not adjoin or fit, a read, a
 * length change or the finish pushes it out, while dropping the object discards it. The tests
 * compare the buffer's size and offset with the bytes already in the file.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

#include "kelvane/pst-reader/file/file_commit.hpp"
#include "kelvane/pst-writer/output_file.hpp"
#include "writer_fixtures.hpp"

namespace kelvane {
namespace {

using testing::TempDir;

// Reads through the descriptor, because read_output_at would flush the run and hide what is still
// buffered. A size that cannot be read counts as 0 and gives an empty vector.
std::vector<uint8_t> on_disk(const OutputFile& f) {
    const auto size = f.file().size();
    std::vector<uint8_t> bytes(size.value_or(0));
    if (!bytes.empty()) {
        EXPECT_TRUE(read_exact_at(f.file().fd(), 0, bytes.data(), bytes.size()));
    }
    return bytes;
}

// Starts with an empty buffer. Tests that open two files in one directory pass different names.
OutputFile fresh(const TempDir& dir, const char* name = "out.bin") {
    auto file = create_output_file(dir.file(name));
    EXPECT_TRUE(file) << file.error().message();
    return new_output_file(std::move(*file));
}

TEST(OutputFile, AdjacentWritesFormOneRunUntilSomethingFlushes) {
    TempDir dir;
    OutputFile f = fresh(dir);
    ASSERT_TRUE(write_output_at(f, 0x4800, std::vector<uint8_t>(512, 1)));
    // 0x4800 + 512 is 0x4A00, so this write starts where the first ends and joins its run.
    ASSERT_TRUE(write_output_at(f, 0x4A00, std::vector<uint8_t>(512, 2)));
    EXPECT_EQ(f.buffered_bytes(), 1024u);
    EXPECT_EQ(on_disk(f).size(), 0u);
    // A gap starts a new run and pushes the old one out; the gap reads as zero.
    ASSERT_TRUE(write_output_at(f, 0x4C40, std::vector<uint8_t>(64, 3)));
    EXPECT_EQ(f.buffered_bytes(), 64u);
    EXPECT_EQ(f.buffer_offset(), 0x4C40u);
    auto disk = on_disk(f);
    // The file ends with the old run, at 0x4A00 + 512. The new run is still in memory, so the gap
    // before it is not in the file yet.
    ASSERT_EQ(disk.size(), 0x4C00u);
    EXPECT_EQ(disk[0x4800], 1);
    EXPECT_EQ(disk[0x4BFF], 2);
    // Reads push the run out first.
    auto back = read_output_at(f, 0x4C40, 64);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, std::vector<uint8_t>(64, 3));
    EXPECT_EQ(f.buffered_bytes(), 0u);
    auto gap = read_output_at(f, 0x4C00, 0x40);
    ASSERT_TRUE(gap);
    EXPECT_EQ(*gap, std::vector<uint8_t>(0x40, 0));
    // Reading past the end is an error of its own kind.
    auto past = read_output_at(f, 0x4C40, 65);
    // The file ends at 0x4C80, one byte short of this request, and the read fails instead of
    // returning 64 bytes.
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), make_error_code(WriteIoError::unexpected_eof));
}

TEST(OutputFile, RunsNeverPassOneMebibyte) {
    TempDir dir;
    OutputFile f = fresh(dir);
    ASSERT_TRUE(write_output_at(f, 0, std::vector<uint8_t>(1048000, 1)));
    // Together the writes would make 1049000 bytes, more than 1048576, so the first run leaves
    // whole and this one starts its own.
    ASSERT_TRUE(write_output_at(f, 1048000, std::vector<uint8_t>(1000, 2)));
    EXPECT_EQ(f.buffered_bytes(), 1000u);
    EXPECT_EQ(f.buffer_offset(), 1048000u);
    EXPECT_EQ(on_disk(f).size(), 1048000u);

    OutputFile g = fresh(dir, "g.bin");
    ASSERT_TRUE(write_output_at(g, 0, std::vector<uint8_t>(kOutputBufferCapacity, 1)));
    EXPECT_EQ(g.buffered_bytes(), kOutputBufferCapacity);
    // A write of exactly the capacity still fits the buffer; one byte more does not. Nothing stays
    // buffered afterwards, so the earlier run has left too.
    ASSERT_TRUE(write_output_at(g, 1 << 21, std::vector<uint8_t>(kOutputBufferCapacity + 1, 2)));
    EXPECT_EQ(g.buffered_bytes(), 0u);  // the large write went straight to the file
    EXPECT_EQ(on_disk(g).size(), (1u << 21) + kOutputBufferCapacity + 1);
}

// Handing each pushed run to the write-back at once changes nothing of what
// the file holds: runs, a gap, a write larger than the buffer, a rewrite of
// earlier bytes and a cut.
TEST(OutputFile, WritingBackEarlyLeavesTheSameBytes) {
    TempDir dir;
    // Index 0 is the plain file, index 1 the one written back early.
    std::vector<std::vector<uint8_t>> contents;
    for (const bool early : {false, true}) {
        OutputFile f = fresh(dir, early ? "early.bin" : "plain.bin");
        if (early) f.write_back_early();
        ASSERT_TRUE(write_output_at(f, 0, std::vector<uint8_t>(700000, 1)));
        ASSERT_TRUE(write_output_at(f, 700000, std::vector<uint8_t>(700000, 2)));
        ASSERT_TRUE(write_output_at(f, 1 << 21, std::vector<uint8_t>(kOutputBufferCapacity + 5, 3)));
        // This range belongs to the first run, which the second write already pushed out, so it
        // overwrites bytes in the file.
        ASSERT_TRUE(write_output_at(f, 4096, std::vector<uint8_t>(512, 4)));
        // The cut keeps the first 100 bytes of the large write, which is why the byte at 1 << 21
        // is still 3.
        ASSERT_TRUE(set_output_length(f, (1 << 21) + 100));
        ASSERT_TRUE(write_output_at(f, 10, std::vector<uint8_t>(6, 5)));
        auto done = finish_output_file(std::move(f));
        ASSERT_TRUE(done);
        std::vector<uint8_t> bytes((1 << 21) + 100);
        ASSERT_TRUE(read_exact_at(done->fd(), 0, bytes.data(), bytes.size()));
        contents.push_back(std::move(bytes));
    }
    EXPECT_TRUE(contents[0] == contents[1]);
    EXPECT_EQ(contents[1][4096], 4);
    EXPECT_EQ(contents[1][1 << 21], 3);
}

TEST(OutputFile, SetLengthFlushesFirstAndFinishCompletesTheFile) {
    TempDir dir;
    OutputFile f = fresh(dir);
    ASSERT_TRUE(write_output_at(f, 100, std::vector<uint8_t>(100, 7)));
    // The run covers 100 to 200. If the length were set before the flush, the late flush would
    // grow the file back to 200.
    ASSERT_TRUE(set_output_length(f, 150));
    auto disk = on_disk(f);
    ASSERT_EQ(disk.size(), 150u);
    EXPECT_EQ(disk[149], 7);
    ASSERT_TRUE(write_output_at(f, 0, std::vector<uint8_t>(10, 9)));
    // The ten bytes are still buffered here, so finishing has to write them before it hands the
    // file over.
    auto done = finish_output_file(std::move(f));
    ASSERT_TRUE(done);
    std::vector<uint8_t> head(10);
    ASSERT_TRUE(read_exact_at(done->fd(), 0, head.data(), head.size()));
    EXPECT_EQ(head, std::vector<uint8_t>(10, 9));
}

TEST(OutputFile, DroppingWithoutFinishLeavesTheRunUnwritten) {
    TempDir dir;
    {
        OutputFile f = fresh(dir);
        ASSERT_TRUE(write_output_at(f, 0, std::vector<uint8_t>(4096, 5)));
        // The gap pushes out the first 4096 bytes; these 16 stay in the buffer and are lost with
        // the object, otherwise the file would end at 8208.
        ASSERT_TRUE(write_output_at(f, 8192, std::vector<uint8_t>(16, 6)));
    }
    EXPECT_EQ(std::filesystem::file_size(dir.file("out.bin")), 4096u);
}

TEST(OutputFile, AFailedFlushKeepsTheRunAndBecomesX007) {
    // This device opens normally but fails every write with ENOSPC, which makes a flush fail on
    // demand.
    const int fd = ::open("/dev/full", O_RDWR | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "no /dev/full";
    OutputFile f = new_output_file(OwnedFile(fd));
    // Succeeds because it only fills the buffer; the next write does not adjoin it and forces the
    // failing flush.
    ASSERT_TRUE(write_output_checked(f, 0, std::vector<uint8_t>(64, 1)));
    auto failed = write_output_checked(f, 4096, std::vector<uint8_t>(64, 1));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "PST-X007: output: " + std::error_code(ENOSPC, std::system_category()).message());
    // The old run at offset 0 is kept and the refused write is not added, so finishing tries the
    // same run again and fails too.
    EXPECT_EQ(f.buffered_bytes(), 64u);
    EXPECT_EQ(f.buffer_offset(), 0u);
    EXPECT_FALSE(finish_output_file(std::move(f)));
}

// The in-memory image: a write past its end extends it with zeros, a write
// inside it changes nothing but the bytes, and only setting the length cuts.
TEST(MemorySink, GrowsWithZerosAndOnlyTheLengthSetCutsIt) {
    MemorySink sink(kMemoryImageLimit);
    ASSERT_TRUE(sink.write_at(0x4200, std::vector<uint8_t>(512, 7)));
    ASSERT_EQ(sink.image().size(), 0x4400u);
    EXPECT_TRUE(std::all_of(sink.image().begin(), sink.image().begin() + 0x4200, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(sink.image()[0x43FF], 7);
    ASSERT_TRUE(sink.set_length(0x42400));
    ASSERT_TRUE(sink.write_at(0, std::vector<uint8_t>(564, 9)));
    EXPECT_EQ(sink.image().size(), 0x42400u);
    EXPECT_EQ(sink.image()[563], 9);
    EXPECT_EQ(sink.image()[564], 0);
    std::vector<uint8_t> back(4);
    // Starts two bytes before the block at 0x4200, so it spans the zero fill and the written
    // sevens.
    ASSERT_TRUE(sink.read_at(0x41FE, back));
    EXPECT_EQ(back, (std::vector<uint8_t>{0, 0, 7, 7}));
    ASSERT_TRUE(sink.set_length(0x4300));
    EXPECT_EQ(sink.image().size(), 0x4300u);
}

}  // namespace
}  // namespace kelvane
