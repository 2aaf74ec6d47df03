#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kelvane/pst-reader/file/file_commit.hpp"
#include "kelvane/pst-writer/write_pst.hpp"
#include "ndb/sink.hpp"

namespace kelvane {
namespace {

// The writer's file sink over a scratch file, beside the bytes it should hold.
struct Checked {
    Checked() {
        auto scratch = create_scratch_file();
        EXPECT_TRUE(scratch);
        file.emplace(new_output_file(std::move(*scratch)), kOutputFileLimit);
    }
    // Optional only to be constructed late; always set.
    std::optional<FileSink> file;
    std::vector<uint8_t> model;

    void write(uint64_t offset, size_t n, uint8_t seed) {
        std::vector<uint8_t> bytes(n);
        for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
        ASSERT_TRUE(file->write_at(offset, bytes));
        if (model.size() < offset + n) model.resize(offset + n);
        std::copy(bytes.begin(), bytes.end(), model.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    void read(uint64_t offset, size_t n) {
        std::vector<uint8_t> got(n, 0xEE);
        const auto r = file->read_at(offset, got);
        if (offset + n > model.size()) {
            EXPECT_FALSE(r) << "read of " << n << " at " << offset << " past the end " << model.size();
            return;
        }
        ASSERT_TRUE(r) << "read of " << n << " at " << offset;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), model.begin() + static_cast<std::ptrdiff_t>(offset)))
            << "read of " << n << " at " << offset;
    }
    void set_length(uint64_t length) {
        ASSERT_TRUE(file->set_length(length));
        model.resize(length);
    }
    // Finishes the file and compares every byte of it with the model.
    void finish_and_compare() {
        auto done = finish_output_file(file->take());
        ASSERT_TRUE(done);
        struct stat st {};
        ASSERT_EQ(::fstat(done->fd(), &st), 0);
        ASSERT_EQ(static_cast<uint64_t>(st.st_size), model.size());
        std::vector<uint8_t> back(model.size());
        ASSERT_TRUE(read_exact_at(done->fd(), 0, back.data(), back.size()));
        EXPECT_TRUE(back == model);
    }
};

// Writes in order with the short gaps a store leaves for its map pages go out
// in pieces of exactly the buffer's size, and reads of bytes already in the
// file leave the run in the buffer.
TEST(FileSink, WritesInOrderGoOutInFullBuffersAndEarlierReadsKeepTheRun) {
    Checked c;
    constexpr uint64_t kInterval = 253952;  // a data area, then 512 bytes for the map page
    uint64_t at = 512;
    uint8_t seed = 1;
    while (at < 5 * kOutputBufferCapacity) {
        const uint64_t interval_end = (at / kInterval + 1) * kInterval;
        const size_t n = 8128 - (seed % 5) * 1000;
        if (at + n > interval_end) at = interval_end + 512;  // the map page stays a hole for now
        c.write(at, n, seed++);
        ASSERT_EQ((c.file->file().buffer_offset() - 512) % kOutputBufferCapacity, 0u) << "a write of the run that is not full";
        const size_t held = c.file->file().buffered_bytes();
        if (at > 2 * kOutputBufferCapacity) {
            c.read(1000 + seed * 100, 3000);  // in the file
            c.read(c.file->file().buffer_offset() + held - 100, 100);  // in the buffer
            ASSERT_EQ(c.file->file().buffered_bytes(), held);
        }
        at += n;
    }
    // The map pages and the header, written last.
    for (uint64_t page = 0; page < at; page += kInterval) c.write(page, 512, 0xA0);
    c.finish_and_compare();
}

// Whatever the order of writes, reads and length changes, every read gives the
// bytes last written and the file ends as written; zeros bridge a gap only
// where the file holds nothing.
TEST(FileSink, ReadsAndTheFinishedFileMatchEveryWriteInAnyOrder) {
    struct Op {
        char kind;  // 'w' write, 'r' read, 'l' set length
        uint64_t offset;
        size_t n;
    };
    const std::vector<std::vector<Op>> scripts = {
        // A gap over bytes the file already holds is not bridged.
        {{'w', 0, 5000}, {'l', 5000, 0}, {'w', 100, 10}, {'w', 200, 10}, {'r', 0, 5000}},
        // A gap right after the end of the file is, and a later write fills it.
        {{'w', 0, 100}, {'w', 300, 100}, {'r', 100, 200}, {'w', 100, 200}, {'r', 0, 400}},
        // A gap longer than the bridge, then a read across it.
        {{'w', 0, 100}, {'w', 100 + kFileSinkBridgedGap + 1, 10}, {'r', 50, 100}},
        // Reads straddling the run, before it and past the end.
        {{'w', 0, 3000}, {'w', 3000, 1000}, {'r', 2500, 1000}, {'r', 3500, 501}, {'r', 3999, 1}},
        // A write larger than the buffer, in order and out of it.
        {{'w', 0, 10}, {'w', 10, kOutputBufferCapacity + 5}, {'w', 5, kOutputBufferCapacity * 2}, {'r', 0, 100}},
        // Shrinking cuts a run already pushed out; growing reads as zeros.
        {{'w', 0, 2000}, {'l', 700, 0}, {'w', 800, 10}, {'r', 690, 120}, {'l', 5000, 0}, {'r', 0, 5000}},
        // Overwrites inside the run and of bytes in the file.
        {{'w', 0, 4000}, {'w', 1000, 10}, {'w', 4000, 10}, {'w', 3990, 30}, {'r', 0, 4020}},
    };
    for (size_t s = 0; s < scripts.size(); ++s) {
        SCOPED_TRACE("script " + std::to_string(s));
        Checked c;
        uint8_t seed = 3;
        for (const Op& op : scripts[s]) {
            if (op.kind == 'w') c.write(op.offset, op.n, seed += 11);
            if (op.kind == 'r') c.read(op.offset, op.n);
            if (op.kind == 'l') c.set_length(op.offset);
        }
        c.finish_and_compare();
    }

    // And a long random mix of the same.
    std::mt19937_64 rng(29);
    Checked c;
    for (int i = 0; i < 3000; ++i) {
        const uint64_t end = c.model.size();
        const uint64_t r = rng() % 100;
        const size_t n = static_cast<size_t>(rng() % (r < 3 ? 3 * kOutputBufferCapacity : 9000)) + 1;
        if (r < 55) {
            c.write(end + rng() % 3 * (rng() % 2000), n, static_cast<uint8_t>(i));  // in order or just past
        } else if (r < 70) {
            c.write(end == 0 ? 0 : rng() % end, n, static_cast<uint8_t>(i));
        } else if (r < 98) {
            const uint64_t at = end == 0 ? 0 : rng() % end;
            c.read(at, static_cast<size_t>(std::min<uint64_t>(n, end - at + (rng() % 20 == 0))));
        } else {
            c.set_length(end == 0 ? 0 : rng() % (end + 3000));
        }
        if (::testing::Test::HasFatalFailure()) return;
    }
    c.finish_and_compare();
}

}  // namespace
}  // namespace kelvane
