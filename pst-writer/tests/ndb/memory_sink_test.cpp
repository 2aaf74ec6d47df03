#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "kelvane/pst-writer/write_pst.hpp"
#include "ndb/sink.hpp"

namespace kelvane {
namespace {

constexpr uint64_t kChunk = MemorySink::kChunkSize;

// The sink beside a plain vector of the bytes it should hold.
struct Modelled {
    MemorySink sink{kMemoryImageLimit};
    std::vector<uint8_t> model;

    void write(uint64_t offset, size_t n, uint8_t seed) {
        std::vector<uint8_t> bytes(n);
        for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
        ASSERT_TRUE(sink.write_at(offset, bytes));
        if (model.size() < offset + n) model.resize(offset + n);
        std::copy(bytes.begin(), bytes.end(), model.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    void read(uint64_t offset, size_t n) {
        ASSERT_LE(offset + n, model.size());
        std::vector<uint8_t> got(n, 0xEE);
        ASSERT_TRUE(sink.read_at(offset, got));
        EXPECT_TRUE(std::equal(got.begin(), got.end(), model.begin() + static_cast<std::ptrdiff_t>(offset)))
            << "read of " << n << " at " << offset;
        // A view, where there is one, shows the same bytes.
        const auto seen = sink.view(offset, n);
        if (!seen.empty()) {
            ASSERT_EQ(seen.size(), n);
            EXPECT_TRUE(std::equal(seen.begin(), seen.end(), got.begin())) << "view of " << n << " at " << offset;
        }
    }
    void set_length(uint64_t length) {
        ASSERT_TRUE(sink.set_length(length));
        model.resize(length);
    }
};

// Writes across chunk boundaries, gaps left unwritten, cuts followed by growth
// and the image joined halfway through all read back and end as written.
TEST(MemorySink, ChunkedImageReadsAndEndsAsWrittenAcrossChunksCutsAndJoins) {
    for (const bool join_halfway : {false, true}) {
        SCOPED_TRACE(join_halfway ? "joined halfway" : "joined at the end");
        Modelled m;
        m.write(kChunk - 100, 300, 1);                   // across the first boundary
        m.write(3 * kChunk + 5, 10, 2);                  // two chunks never touched
        m.read(kChunk - 200, 600);
        m.read(2 * kChunk - 8, kChunk + 20);             // zeros of the missing chunks
        m.set_length(kChunk + 50);                       // a cut inside the second chunk
        m.set_length(4 * kChunk);                        // and the cut part comes back as zeros
        m.read(kChunk, 2 * kChunk);
        EXPECT_TRUE(m.sink.view(kChunk - 10, 20).empty()) << "a view across two chunks";
        if (join_halfway) {
            EXPECT_EQ(m.sink.image(), m.model);
        }
        std::mt19937_64 rng(join_halfway ? 7 : 8);
        for (int i = 0; i < 400; ++i) {
            const uint64_t r = rng() % 10;
            const size_t n = static_cast<size_t>(rng() % (r == 0 ? kChunk + 1000 : 9000)) + 1;
            const uint64_t end = m.model.size();
            if (r < 6) {
                m.write(rng() % std::min<uint64_t>(end + kChunk / 2, 6 * kChunk), n, static_cast<uint8_t>(i));
            } else if (r < 9) {
                const uint64_t at = rng() % end;
                m.read(at, static_cast<size_t>(std::min<uint64_t>(n, end - at)));
            } else {
                m.set_length(rng() % (end + kChunk) + 1);
            }
            if (::testing::Test::HasFatalFailure()) return;
        }
        EXPECT_EQ(m.sink.image().size(), m.model.size());
        EXPECT_TRUE(m.sink.take() == m.model);
    }
}

}  // namespace
}  // namespace kelvane
