// File hashing against sha256sum for each kind of source, its progress
// reports and its failures, and the after-run check of a source.
#include "kelvane/pst-reader/file/file_hash.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "kelvane/pst-format/progress.hpp"
#include "report_fixtures.hpp"

namespace kelvane {
namespace {

using testing::ScratchDir;

constexpr uint64_t MiB = 0x100000;

// A file of `size` bytes: a pattern in its first and last few KiB and at
// every 64 MiB, holes elsewhere (large sizes stay cheap to make).
void make_file(const std::string& path, uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    auto put = [&](uint64_t at, uint64_t n) {
        std::vector<uint8_t> b(n);
        for (uint64_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((at + i) * 131 + ((at + i) >> 9));
        ASSERT_EQ(::pwrite(fd, b.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
    };
    put(0, std::min<uint64_t>(size, 3 * MiB + 5));
    for (uint64_t at = 64 * MiB; at + 4096 < size; at += 64 * MiB) put(at, 4096);
    if (size > 8192) put(size - 8192, 8192);
    ASSERT_EQ(::close(fd), 0);
}

std::vector<uint8_t> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Installs a sink that records the progress reports of this thread.
struct ProgressLog {
    std::vector<std::tuple<std::string, uint64_t, uint64_t>> reports;
    ProgressCallback previous;
    ProgressLog() {
        previous = set_thread_progress_sink([this](const ProgressReport& r) {
            reports.emplace_back(std::string(r.label), r.done, r.total);
        });
    }
    ~ProgressLog() { set_thread_progress_sink(std::move(previous)); }
};

TEST(FileHash, EqualsSha256sumForEverySourceKind) {
    ScratchDir dir;
    for (const uint64_t size : {uint64_t{0}, uint64_t{1}, MiB - 1, MiB, MiB + 1, 3 * MiB + 5, 300 * MiB + 7}) {
        SCOPED_TRACE(size);
        const std::string path = (dir / "f.bin").string();
        make_file(path, size);
        const std::string want = testing::command_output("sha256sum '" + path + "'").substr(0, 64);
        ASSERT_EQ(want.size(), 64u);

        auto file = open_input_file(path);
        ASSERT_TRUE(file);
        EXPECT_EQ(hash_file_sha256(*file).value(), want);
        auto again = open_input_file(path);
        const ReadSource source = make_file_source(std::move(*again));
        EXPECT_EQ(hash_file_sha256(source).value(), want);
        if (size <= 4 * MiB) {
            const std::vector<uint8_t> bytes = read_all(path);
            EXPECT_EQ(hash_file_sha256(std::span<const uint8_t>(bytes)).value(), want);
            EXPECT_EQ(hash_file_sha256(ReadSource::memory(bytes)).value(), want);
        }
    }
}

TEST(FileHash, ProgressOncePerChunk) {
    struct Case {
        uint64_t size;
        std::vector<std::pair<uint64_t, uint64_t>> reports;
    };
    const Case cases[] = {
        {0, {}},
        {MiB, {{MiB, MiB}}},
        {MiB + 1, {{MiB, MiB + 1}, {MiB + 1, MiB + 1}}},
        {2 * MiB + 3, {{MiB, 2 * MiB + 3}, {2 * MiB, 2 * MiB + 3}, {2 * MiB + 3, 2 * MiB + 3}}},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes(c.size, 0x61);
        ProgressLog log;
        ASSERT_TRUE(hash_file_sha256(std::span<const uint8_t>(bytes)));
        ASSERT_EQ(log.reports.size(), c.reports.size()) << c.size;
        for (size_t i = 0; i < c.reports.size(); ++i) {
            EXPECT_EQ(std::get<0>(log.reports[i]), "hash");
            EXPECT_EQ(std::get<1>(log.reports[i]), c.reports[i].first);
            EXPECT_EQ(std::get<2>(log.reports[i]), c.reports[i].second);
        }
    }
}

TEST(FileHash, ShortenedGrownAndFailingSources) {
    ScratchDir dir;
    const std::string path = (dir / "f.bin").string();
    make_file(path, 3 * MiB + 5);
    const std::vector<uint8_t> original = read_all(path);

    // Shortened after the open: the chunk that reaches past the new end fails
    // with its own offset and full length and the size at open.
    {
        auto file = open_input_file(path);
        ASSERT_TRUE(file);
        std::filesystem::resize_file(path, 2 * MiB + 100);
        ProgressLog log;
        auto hashed = hash_file_sha256(*file);
        ASSERT_FALSE(hashed);
        EXPECT_EQ(hashed.error().to_string(),
                  FormatError::read_out_of_range(2 * MiB, MiB, 3 * MiB + 5).to_string());
        EXPECT_EQ(log.reports.size(), 2u);
    }
    // Grown after the open: the size-at-open prefix is hashed, so the hash
    // alone cannot tell; the recheck compares the size as well.
    {
        std::filesystem::resize_file(path, 0);
        make_file(path, 3 * MiB + 5);
        auto file = open_input_file(path);
        ASSERT_TRUE(file);
        const std::string before = hash_file_sha256(*file).value();
        const auto same = recheck_source(*file, before).value();
        EXPECT_TRUE(same.unchanged);
        EXPECT_EQ(same.size_now, 3 * MiB + 5);

        std::ofstream(path, std::ios::binary | std::ios::app) << "appended";
        EXPECT_EQ(hash_file_sha256(*file).value(), before);
        const auto grown = recheck_source(*file, before).value();
        EXPECT_FALSE(grown.unchanged);
        EXPECT_EQ(grown.sha256, before);
        EXPECT_EQ(grown.size_now, 3 * MiB + 5 + 8);

        EXPECT_FALSE(recheck_source(*file, std::string(64, '0')).value().unchanged);
    }
    // An object source's own error is passed on unchanged.
    struct Failing final : ReadAt {
        uint64_t len() const override { return 5 * MiB; }
        FormatStatus read_at(uint64_t offset, std::span<uint8_t> d) const override {
            if (offset >= 2 * MiB) return std::unexpected(FormatError::bad_block(0x44, "boxed"));
            std::fill(d.begin(), d.end(), uint8_t{1});
            return {};
        }
    };
    auto boxed = hash_file_sha256(ReadSource::object(std::make_unique<Failing>()));
    ASSERT_FALSE(boxed);
    EXPECT_EQ(boxed.error().to_string(), FormatError::bad_block(0x44, "boxed").to_string());
}

}  // namespace
}  // namespace kelvane
