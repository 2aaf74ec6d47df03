#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "counting_file.hpp"

namespace kelvane {
namespace {

class FixedReader final : public ReadAt {
public:
    uint64_t len() const override { return 10; }
    FormatStatus read_at(uint64_t offset, std::span<uint8_t> destination) const override {
        for (std::size_t i = 0; i < destination.size(); ++i) destination[i] = static_cast<uint8_t>(offset + i);
        return {};
    }
};

static_assert(!std::is_constructible_v<PstSource, FixedReader&&>, "a temporary object cannot be borrowed");
static_assert(std::is_constructible_v<PstSource, FixedReader&>);
static_assert(std::is_constructible_v<PstSource, std::vector<uint8_t>&&>);
static_assert(std::is_constructible_v<PstSource, const std::vector<uint8_t>&>);
static_assert(sizeof(NodeEntry) == 24 && sizeof(BlockEntry) == 24);

TEST(PstSource, OwnsOrBorrowsEachKind) {
    std::vector<uint8_t> image{1, 2, 3};
    ReadSource memory = ReadSource::memory({4, 5});
    FixedReader reader;
    struct Case {
        PstSource source;
        PstSource::Mode mode;
        uint64_t len;
        uint8_t first;
    };
    Case cases[] = {
        {PstSource(std::vector<uint8_t>{9, 8}), PstSource::Mode::Owned, 2, 9},
        {PstSource(ReadSource::object(std::make_unique<FixedReader>())), PstSource::Mode::Owned, 10, 0},
        {PstSource(memory), PstSource::Mode::BorrowedSource, 2, 4},
        {PstSource(reader), PstSource::Mode::BorrowedObject, 10, 0},
        {PstSource(image), PstSource::Mode::BorrowedImage, 3, 1},
    };
    for (Case& c : cases) {
        PstSource moved = std::move(c.source);  // the holder survives moves
        EXPECT_EQ(moved.mode(), c.mode);
        EXPECT_EQ(moved.len(), c.len);
        uint8_t b = 0xFF;
        ASSERT_TRUE(moved.read_at(0, {&b, 1}));
        EXPECT_EQ(b, c.first);
        EXPECT_EQ(c.source.len(), 0u);
    }
    uint8_t two[2];
    auto r = PstSource(image).read_at(2, two);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "PST-N001: read of 2 bytes at offset 2 is outside the file (3 bytes)");
}

using testing::CountingFile;

TEST(PstSource, ReadAheadWindowsServeAlternatingPlacesAndSeeNoOtherHolder) {
    drop_read_window();
    CountingFile file;
    const PstSource source{static_cast<const ReadAt&>(file)};
    auto read = [&](uint64_t offset, std::size_t n) {
        std::vector<uint8_t> got(n);
        EXPECT_TRUE(source.read_at(offset, got));
        for (std::size_t i = 0; i < n; ++i) {
            if (got[i] != CountingFile::byte_at(offset + i)) {
                ADD_FAILURE() << "byte " << offset + i;
                break;
            }
        }
    };
    // A message's own blocks going forward, each followed by a block it
    // shares with every other message far behind: one window each, the
    // first read of each place exact, then the forward one reading ahead
    // twice what its window served (4 KiB at least, then 8, 16 and 32 KiB).
    for (uint64_t i = 0; i < 64; ++i) {
        read(4'000'000 + 512 * i, 512);
        read(100'000, 300);
    }
    EXPECT_EQ(file.calls, 6u);
    EXPECT_EQ(file.bytes, 512u + 300 + (4 + 8 + 16 + 32) * 1024);

    // Going forward past a window doubles the next one, up to 256 KiB; what
    // is read beyond the last request stays below one window.
    drop_read_window();
    file.reset_counts();
    for (uint64_t at = 1'000'000; at < 1'000'000 + (3u << 20); at += 4096) read(at, 4096);
    EXPECT_EQ(file.calls, 18u);  // 4 KiB exact, 8, 16, 32, 64, 128 KiB, then 256 KiB each
    EXPECT_EQ(file.bytes, (4u + 8 + 16 + 32 + 64 + 128 + 12 * 256) * 1024);

    // Nine places in turn: eight windows, so each read refills the one used
    // longest ago (and only that one): the bytes stay right.
    drop_read_window();
    file.calls = 0;
    for (int round = 0; round < 3; ++round)
        for (uint64_t place = 0; place < 9; ++place) read(place * 900'000 + 64 * round, 64);
    EXPECT_EQ(file.calls, 27u);

    // Large reads go to the file; another holder never sees these windows
    // (nor takes this one's); dropped windows are read again.
    drop_read_window();
    file.calls = 0;
    read(100'000, 300);
    read(200'000, 40'000);
    EXPECT_EQ(file.calls, 2u);
    read(100'000, 300);
    EXPECT_EQ(file.calls, 2u);
    const PstSource other{static_cast<const ReadAt&>(file)};
    std::vector<uint8_t> one(1);
    ASSERT_TRUE(other.read_at(100'000, one));
    EXPECT_EQ(one[0], CountingFile::byte_at(100'000));
    EXPECT_EQ(file.calls, 3u);
    read(100'000, 300);
    EXPECT_EQ(file.calls, 3u);
    drop_read_window();
    read(100'000, 300);
    EXPECT_EQ(file.calls, 4u);
}

// Reads that do not continue a window (each starts more than 4 KiB past
// the end of what was read before, or goes back) read only their own bytes;
// a read starting within 4 KiB of a window's end continues it, reading ahead
// twice what the window served: a thread that takes one block of each few
// (other threads take the ones between) reads the stretch its blocks lie in
// and not far past it.
TEST(PstSource, ScatteredReadsReadOnlyWhatTheyAskFor) {
    drop_read_window();
    CountingFile file;
    const PstSource source{static_cast<const ReadAt&>(file)};
    std::vector<uint8_t> got(700);
    struct Case {
        uint64_t stride;  // from one read's offset to the next
        uint64_t n;
        uint64_t calls, bytes;  // for 40 reads
    };
    const Case cases[] = {
        {37'000, 700, 40, 40 * 700},             // forward, far apart
        {700 + 4096 + 1, 700, 40, 40 * 700},     // just too far to continue
        {700 + 4096, 700, 40, 700 + 39 * 4096},  // just close enough: 4 KiB ahead each
        {2048, 512, 21, 512 + 20 * 4096},         // one block of four taken: 4 KiB ahead, two blocks a fill
        {512, 512, 4, 512 + (4 + 8 + 16) * 1024},  // every block taken: the reads double
    };
    for (const Case& c : cases) {
        drop_read_window();
        file.reset_counts();
        for (uint64_t i = 0; i < 40; ++i) {
            const uint64_t at = 1'000'000 + i * c.stride;
            ASSERT_TRUE(source.read_at(at, std::span<uint8_t>(got.data(), c.n)));
            ASSERT_TRUE(CountingFile::holds({got.data(), c.n}, at)) << at;
        }
        EXPECT_EQ(file.calls, c.calls) << c.stride;
        EXPECT_EQ(file.bytes, c.bytes) << c.stride;
    }
    // Going back through the file: every read exact.
    drop_read_window();
    file.reset_counts();
    for (uint64_t i = 40; i-- > 0;) ASSERT_TRUE(source.read_at(2'000'000 + 512 * i, std::span<uint8_t>(got.data(), 512)));
    EXPECT_EQ(file.calls, 40u);
    EXPECT_EQ(file.bytes, 40u * 512);
    drop_read_window();
}

// A read ahead fills a window with the bytes asked for, in one read, and the
// reads that fall inside it take them from there; it reads nothing where a
// window holds them already, where they lie past the end of the file or
// exceed a window, or where the source does not prefer large reads; a read
// ahead that fails leaves no window, so the reads that follow fail as the
// source fails them.
TEST(PstSource, ReadAheadServesTheReadsThatFollow) {
    drop_read_window();
    CountingFile file;
    const PstSource source{static_cast<const ReadAt&>(file)};
    std::vector<uint8_t> got(4096);
    source.read_ahead_at(1'000'000, 40'000);
    EXPECT_EQ(file.calls, 1u);
    EXPECT_EQ(file.bytes, 40'000u);
    for (const uint64_t at : {1'030'000u, 1'000'000u, 1'035'904u, 1'012'000u}) {
        ASSERT_TRUE(source.read_at(at, got));
        EXPECT_TRUE(CountingFile::holds(got, at)) << at;
    }
    EXPECT_EQ(file.calls, 1u);
    source.read_ahead_at(1'010'000, 20'000);  // held already
    source.read_ahead_at(8'000'000, 400'000);  // past the end
    source.read_ahead_at(2'000'000, 300'000);  // more than a window
    source.read_ahead_at(3'000'000, 0);
    EXPECT_EQ(file.calls, 1u);
    // Reading on past its end continues the window.
    ASSERT_TRUE(source.read_at(1'040'000, std::span<uint8_t>(got.data(), 512)));
    EXPECT_TRUE(CountingFile::holds({got.data(), 512}, 1'040'000));
    EXPECT_EQ(file.calls, 2u);

    std::vector<uint8_t> image(100'000, 7);
    const PstSource memory{std::span<const uint8_t>(image)};
    memory.read_ahead_at(0, 50'000);
    ASSERT_TRUE(memory.read_at(10, std::span<uint8_t>(got.data(), 1)));
    EXPECT_EQ(got[0], 7);

    class Failing final : public ReadAt {
    public:
        uint64_t len() const override { return 1u << 20; }
        FormatStatus read_at(uint64_t offset, std::span<uint8_t> destination) const override {
            ++calls;
            return std::unexpected(FormatError::read_out_of_range(offset, destination.size(), 7));
        }
        bool read_ahead() const override { return true; }
        mutable uint64_t calls = 0;
    } failing;
    const PstSource broken{static_cast<const ReadAt&>(failing)};
    broken.read_ahead_at(1000, 10'000);
    EXPECT_EQ(failing.calls, 1u);
    const auto r = broken.read_at(2000, std::span<uint8_t>(got.data(), 100));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "PST-N001: read of 100 bytes at offset 2000 is outside the file (7 bytes)");
    EXPECT_EQ(failing.calls, 3u);  // the window's fill, then the read itself
    drop_read_window();
}

// A read ahead or a read that overlaps what a window holds (at the start or
// the end of what it asks for) reads only the bytes the window lacks: reads
// ahead from one block that many nodes share to each node's own blocks in
// turn read each node's bytes once, not the stretch from the shared block
// again; a read that begins inside a window and ends past it reads only the
// part past it. The bytes served are the file's either way.
TEST(PstSource, OverlappingReadsReadOnlyWhatNoWindowHolds) {
    drop_read_window();
    CountingFile file;
    const PstSource source{static_cast<const ReadAt&>(file)};
    std::vector<uint8_t> got(8192);
    const auto read = [&](uint64_t at, std::size_t n) {
        ASSERT_TRUE(source.read_at(at, std::span<uint8_t>(got.data(), n)));
        ASSERT_TRUE(CountingFile::holds({got.data(), n}, at)) << at;
    };
    struct Case {
        const char* what;
        uint64_t ahead_from, ahead_to;  // a read ahead first
        uint64_t at, n;                 // then a read
        uint64_t calls, bytes;          // for the read ahead and the read
    };
    const Case cases[] = {
        {"shared block to each node", 1'000'000, 1'020'000, 0, 0, 1, 20'000},
        {"the stretch grows", 1'000'000, 1'030'000, 1'025'000, 5'000, 1, 10'000},
        {"and again", 1'000'000, 1'050'000, 1'049'000, 1'000, 1, 20'000},
        {"a read straddling the window's end", 0, 0, 1'048'000, 8'000, 1, 6'000},
        {"a read straddling its start", 0, 0, 995'000, 8'000, 1, 5'000},
        {"held bytes in the middle only: read whole", 2'000'000, 2'001'000, 1'999'000, 3'000, 2, 4'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        file.reset_counts();
        if (c.ahead_to != 0) source.read_ahead_at(c.ahead_from, c.ahead_to - c.ahead_from);
        if (c.n != 0) read(c.at, c.n);
        EXPECT_EQ(file.calls, c.calls);
        EXPECT_EQ(file.bytes, c.bytes);
    }
    // Everything read on the way is still served right, without a read.
    file.reset_counts();
    for (const uint64_t at : {995'000u, 998'904u, 1'000'000u, 1'020'000u, 1'045'000u, 1'050'000u, 1'051'904u}) read(at, 4096);
    EXPECT_EQ(file.calls, 0u);
    drop_read_window();
}

// A view comes straight from a memory image or from the thread's window
// (with the reads the windows would make anyway); what no window can hold
// lands in the fallback buffer; a failure is the source's own.
TEST(PstSource, ViewsComeFromTheImageOrTheWindow) {
    std::vector<uint8_t> image(1000);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> fallback;
    const PstSource borrowed{std::span<const uint8_t>(image)};
    auto view = borrowed.view_at(100, 50, fallback);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->data(), image.data() + 100);
    EXPECT_EQ(view->size(), 50u);
    EXPECT_EQ(borrowed.view_at(990, 11, fallback).error().to_string(),
              "PST-N001: read of 11 bytes at offset 990 is outside the file (1000 bytes)");
    const PstSource owned{std::vector<uint8_t>(image)};
    view = owned.view_at(0, 1000, fallback);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(std::vector<uint8_t>(view->begin(), view->end()), image);
    EXPECT_NE(view->data(), fallback.data());

    drop_read_window();
    fallback.clear();
    CountingFile file;
    const PstSource source{static_cast<const ReadAt&>(file)};
    const auto same = &CountingFile::holds;
    for (uint64_t i = 0; i < 16; ++i) {
        view = source.view_at(2'000'000 + 4096 * i, 4096, fallback);
        ASSERT_TRUE(view.has_value());
        EXPECT_TRUE(same(*view, 2'000'000 + 4096 * i));
        EXPECT_TRUE(fallback.empty());
    }
    EXPECT_EQ(file.calls, 5u);  // 4 KiB exact, then 8, 16, 32 and 64 KiB ahead
    view = source.view_at(3'000'000, 40'000, fallback);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->data(), fallback.data());
    EXPECT_TRUE(same(*view, 3'000'000));
    EXPECT_EQ(file.calls, 6u);
    drop_read_window();
}

}  // namespace
}  // namespace kelvane
