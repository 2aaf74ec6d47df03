#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "kelvane/pst-reader/file/file_hash.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "kelvane/pst-reader/file/read_tally.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

void write_file(const std::string& path, size_t n) {
    std::vector<char> bytes(n, 'x');
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(n));
}

// Reads count against the file they read, found again under another name
// (a hard link, as a committed output is) and not against another file;
// nothing counts outside a tally's life, and reset starts from zero.
TEST(ReadTally, CountsEachFileByIdentity) {
    testing::TempDir dir;
    const std::string a = dir.file("a.bin"), b = dir.file("b.bin"), linked = dir.file("a-final.bin");
    write_file(a, 3 << 20);
    write_file(b, 1000);
    auto fa = open_input_file(a);
    auto fb = open_input_file(b);
    ASSERT_TRUE(fa && fb);
    std::vector<uint8_t> chunk(500);
    ASSERT_TRUE(fb->read_at(0, chunk));  // before any tally: not counted
    {
        ReadTally tally;
        ASSERT_TRUE(hash_file_sha256(*fa));
        ASSERT_TRUE(fb->read_at(100, chunk));
        ASSERT_TRUE(fb->read_at(0, std::span<uint8_t>(chunk.data(), 10)));
        std::filesystem::create_hard_link(a, linked);
        struct Case {
            std::string path;
            uint64_t bytes;
            uint64_t reads;
        };
        // The hash reads 1 MiB a call.
        for (const Case& c : {Case{a, 3u << 20, 3}, Case{linked, 3u << 20, 3}, Case{b, 510, 2}, Case{dir.file("none"), 0, 0}}) {
            EXPECT_EQ(tally.bytes_of(c.path), c.bytes) << c.path;
            EXPECT_EQ(tally.reads_of(c.path), c.reads) << c.path;
        }
        EXPECT_EQ(tally.total(), (3u << 20) + 510);
        tally.reset();
        EXPECT_EQ(tally.bytes_of(a), 0u);
        ASSERT_TRUE(fb->read_at(0, chunk));
        EXPECT_EQ(tally.bytes_of(b), 500u);
        EXPECT_EQ(tally.reads_of(b), 1u);
        EXPECT_EQ(tally.total(), 500u);
    }
    ReadTally again;
    EXPECT_EQ(again.total(), 0u);
}

// A descriptor's file is remembered from its first read: once closed, the
// number it had counts for the file it is given next.
TEST(ReadTally, AClosedDescriptorsNumberCountsForItsNextFile) {
    testing::TempDir dir;
    const std::string b = dir.file("b.bin"), c = dir.file("c.bin");
    write_file(b, 100);
    write_file(c, 100);
    ReadTally tally;
    std::vector<uint8_t> chunk(40);
    int number = -1;
    {
        auto fb = open_input_file(b);
        ASSERT_TRUE(fb);
        number = fb->fd();
        ASSERT_TRUE(fb->read_at(0, chunk));
    }
    auto fc = open_input_file(c);
    ASSERT_TRUE(fc);
    EXPECT_EQ(fc->fd(), number);  // the lowest free number, given again
    ASSERT_TRUE(fc->read_at(0, std::span<uint8_t>(chunk.data(), 30)));
    EXPECT_EQ(tally.bytes_of(b), 40u);
    EXPECT_EQ(tally.bytes_of(c), 30u);
}

// A run with thousands of outputs (split's parts) has each of them counted.
TEST(ReadTally, CountsManyFilesEach) {
    testing::TempDir dir;
    constexpr int kFiles = 600;
    for (int i = 0; i < kFiles; ++i) write_file(dir.file(std::to_string(i)), 64);
    ReadTally tally;
    std::vector<uint8_t> chunk(64);
    for (int i = 0; i < kFiles; ++i) {
        auto f = open_input_file(dir.file(std::to_string(i)));
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->read_at(0, std::span<uint8_t>(chunk.data(), static_cast<size_t>(1 + i % 64))));
    }
    for (int i = 0; i < kFiles; ++i) EXPECT_EQ(tally.bytes_of(dir.file(std::to_string(i))), 1u + i % 64) << i;
}

}  // namespace
}  // namespace kelvane
