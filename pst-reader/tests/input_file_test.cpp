// Input files: only existing regular files open (a FIFO neither blocks nor
// opens, a directory is refused at once), the size is the one seen at open,
// a short or interrupted read call is continued, and every failing read is
// PST-N001 with the request's values.
#include "kelvane/pst-reader/file/input_file.hpp"
#include "storage/fault_injection.hpp"
#include "temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace kelvane {
namespace {

namespace fs = std::filesystem;

using ScratchDir = testing::TempDir;

std::vector<uint8_t> pattern(std::size_t n) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + 5);
    return v;
}

void write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(InputFile, OnlyExistingRegularFilesOpen) {
    ScratchDir dir;
    write_file(dir / "file", pattern(10));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const struct {
        const char* name;
        int error;  // 0 for success
    } cases[] = {
        {"file", 0},
        {"missing", ENOENT},  // nothing is created
        {"", EISDIR},         // the directory itself
        {"fifo", EINVAL},     // no writer: a blocking open would hang here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = *c.name ? dir / c.name : dir / ".";
        auto f = open_input_file(p.string());
        if (c.error == 0) {
            ASSERT_TRUE(f) << f.error().message();
            EXPECT_EQ(f->size(), 10u);
            EXPECT_EQ(::fcntl(f->fd(), F_GETFL) & O_ACCMODE, O_RDONLY);
        } else {
            ASSERT_FALSE(f);
            EXPECT_EQ(f.error().value(), c.error);
        }
    }
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(InputFile, ReadsAgreeWithTheFileSourceAndFailWithTheRequest) {
    ScratchDir dir;
    const std::vector<uint8_t> content = pattern(10);
    write_file(dir / "file", content);
    auto f = open_input_file((dir / "file").string());
    ASSERT_TRUE(f);
    auto other = open_input_file((dir / "file").string());
    ASSERT_TRUE(other);
    const ReadSource source = make_file_source(std::move(*other));
    EXPECT_EQ(source.kind(), ReadSource::Kind::Object);
    EXPECT_EQ(get_source_len(source), 10u);
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    const struct {
        uint64_t offset;
        std::size_t count;
        std::string error;  // "" for success
    } cases[] = {
        {0, 10, ""},
        {8, 2, ""},
        {10, 0, ""},
        {11, 0, "PST-N001: read of 0 bytes at offset 11 is outside the file (10 bytes)"},
        {8, 4, "PST-N001: read of 4 bytes at offset 8 is outside the file (10 bytes)"},
        {kMax - 2, 4, "PST-N001: read of 4 bytes at offset 18446744073709551613 is outside the file (10 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.offset << " + " << c.count);
        std::vector<uint8_t> direct(c.count), through(c.count);
        auto a = read_file_exact_at(*f, c.offset, direct);
        auto b = read_source_at(source, c.offset, through);
        ASSERT_EQ(a.has_value(), c.error.empty());
        ASSERT_EQ(b.has_value(), c.error.empty());
        if (c.error.empty()) {
            EXPECT_EQ(direct, std::vector<uint8_t>(content.begin() + static_cast<std::ptrdiff_t>(c.offset),
                                                   content.begin() + static_cast<std::ptrdiff_t>(c.offset + c.count)));
            EXPECT_EQ(through, direct);
        } else {
            EXPECT_EQ(a.error().to_string(), c.error);
            EXPECT_EQ(b.error().to_string(), c.error);
        }
    }
}

TEST(InputFile, SizeIsFixedAtOpen) {
    ScratchDir dir;
    const std::vector<uint8_t> content = pattern(4096);
    write_file(dir / "file", content);
    auto f = open_input_file((dir / "file").string());
    ASSERT_TRUE(f);

    // Shrunk by someone else: reads past the new end fail naming the old
    // size, also one that starts inside the file and ends beyond it.
    ASSERT_EQ(::truncate((dir / "file").c_str(), 1000), 0);
    std::vector<uint8_t> buf(100);
    ASSERT_TRUE(read_file_exact_at(*f, 0, buf));
    EXPECT_EQ(buf, std::vector<uint8_t>(content.begin(), content.begin() + 100));
    for (uint64_t offset : {uint64_t{950}, uint64_t{2000}}) {
        auto r = read_file_exact_at(*f, offset, buf);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "PST-N001: read of 100 bytes at offset " + std::to_string(offset) +
                                             " is outside the file (4096 bytes)");
    }

    // Grown: still read only up to the size seen at open.
    write_file(dir / "file", pattern(8192));
    EXPECT_EQ(f->size(), 4096u);
    auto beyond = read_file_exact_at(*f, 4096, buf);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().to_string(), "PST-N001: read of 100 bytes at offset 4096 is outside the file (4096 bytes)");
}

TEST(InputFile, APlatformReadErrorIsTheRequestsError) {
    ScratchDir dir;
    write_file(dir / "file", pattern(64));
    auto f = open_input_file((dir / "file").string());
    ASSERT_TRUE(f);
    // Put a directory behind the file's descriptor: pread then fails (EISDIR)
    // for a range well inside the recorded size.
    const int d = ::open((dir / ".").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(d, 0);
    ASSERT_EQ(::dup3(d, f->fd(), O_CLOEXEC), f->fd());
    ::close(d);
    std::vector<uint8_t> buf(16);
    auto r = read_file_exact_at(*f, 8, buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "PST-N001: read of 16 bytes at offset 8 is outside the file (64 bytes)");
}

TEST(InputFile, AShortReadIsContinued) {
    ScratchDir dir;
    const std::vector<uint8_t> content = pattern(16384);
    write_file(dir / "file", content);
    auto f = open_input_file((dir / "file").string());
    ASSERT_TRUE(f);
    // The first read call is interrupted; every later one delivers at most
    // 1000 bytes, less than asked: the interrupted call is repeated and the
    // rest of the range read at the offset the short call reached.
    std::vector<std::pair<off_t, std::size_t>> calls;
    testing::FaultPlan plan;
    plan.pread = [&](int fd, void* buf, std::size_t count, off_t offset) -> ssize_t {
        calls.emplace_back(offset, count);
        if (calls.size() == 1) {
            errno = EINTR;
            return -1;
        }
        return testing::real_pread(fd, buf, std::min<std::size_t>(count, 1000), offset);
    };
    const testing::Faults faults(std::move(plan));
    std::vector<uint8_t> buf(3500);
    auto r = read_file_exact_at(*f, 3, buf);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(buf, std::vector<uint8_t>(content.begin() + 3, content.begin() + 3503));
    const std::vector<std::pair<off_t, std::size_t>> expected = {
        {3, 3500}, {3, 3500}, {1003, 2500}, {2003, 1500}, {3003, 500}};
    EXPECT_EQ(calls, expected);
}

}  // namespace
}  // namespace kelvane
