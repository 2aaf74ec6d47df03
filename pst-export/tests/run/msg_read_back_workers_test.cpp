// The read-back of a .msg archive on workers: the result, the failure text,
// which failure comes first and the progress reports are those of reading
// every entry on the calling thread, for sound and damaged archives; the
// entries are read on other threads only when the archive allows
// concurrent reads.
// Runs under ThreadSanitizer (scripts/tsan.sh).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "kelvane/pst-export/run/export_run.hpp"
#include "kelvane/pst-export/run/read_back.hpp"
#include "kelvane/pst-export/zip/zip_reader.hpp"
#include "kelvane/pst-export/zip/zip_writer.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-msg/msg_writer.hpp"
#include "kelvane/pst-reader/storage/output_storage.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

constexpr std::size_t kEntries = 120;

std::vector<uint8_t> utf16(std::string_view text) {
    std::vector<uint8_t> out;
    for (char c : text) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

MsgMessage message(std::size_t i) {
    MsgMessage m;
    const std::string subject = "message " + std::to_string(i);
    std::string body;
    for (std::size_t k = 0; k < 40 + i % 7; ++k) body += "line " + std::to_string(k) + " of " + subject + "\r\n";
    m.properties = {MsgProperty::make(0x0037, 0x001F, utf16(subject), 6),
                    MsgProperty::make(0x1000, 0x001F, utf16(body), 6)};
    return m;
}

std::string entry_name(std::size_t i) { return "Inbox/" + std::to_string(i) + ".msg"; }
NodeId nid_of(std::size_t i) { return static_cast<NodeId>(0x200024 + 0x20 * i); }

// An archive image over which the read-back runs: reads may come from any
// thread when `concurrent` says so; the threads that read are noted.
class ArchiveImage final : public ReadAt {
public:
    ArchiveImage(std::vector<uint8_t> bytes, bool concurrent) : bytes_(std::move(bytes)), concurrent_(concurrent) {}
    uint64_t len() const override { return bytes_.size(); }
    FormatStatus read_at(uint64_t offset, std::span<uint8_t> destination) const override {
        {
            std::lock_guard lock(mutex_);
            readers_.insert(std::this_thread::get_id());
        }
        return read_memory_at(bytes_, offset, destination);
    }
    bool concurrent_reads() const override { return concurrent_; }
    std::size_t reading_threads() const {
        std::lock_guard lock(mutex_);
        return readers_.size();
    }

private:
    std::vector<uint8_t> bytes_;
    bool concurrent_;
    mutable std::mutex mutex_;
    mutable std::set<std::thread::id> readers_;
};

// The archive's entries, each a name and the bytes it holds.
std::vector<uint8_t> write_archive(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& entries,
                                   std::vector<ZipEntry>& recorded) {
    const testing::TempDir dir;
    const std::string d = dir.path().string();
    {
        auto file = create_partial_file(d, "x.zip");
        EXPECT_TRUE(file);
        ZipWriter writer(std::move(*file));
        for (const auto& [name, data] : entries) EXPECT_TRUE(add_zip_entry(writer, name, data));
        recorded = writer.entries();
        auto end = write_zip_central_directory(std::move(writer));
        EXPECT_TRUE(end);
        EXPECT_TRUE(sync_output_file(std::move(end->output)));
    }
    std::ifstream in(output_partial_path(d, "x.zip"), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct Outcome {
    std::string error;  // empty: verified
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    bool operator==(const Outcome&) const = default;
};

Outcome read_back(const ArchiveImage& archive, ExportExpectations expectations, uint64_t exported, Workers workers) {
    Outcome out;
    const ScopedProgressSink sink([&](const ProgressReport& r) {
        if (r.label == kStageVerify) out.progress.emplace_back(r.done, r.total);
    });
    const auto result = verify_export_archive(archive, ExportFormat::msg, std::move(expectations), exported, workers);
    if (!result) out.error = result.error().to_string();
    return out;
}

TEST(MsgReadBackWorkers, ResultsTextsAndProgressAreThoseOfOneThread) {
    std::vector<std::vector<uint8_t>> written;
    std::vector<ReadBackDigest> digests;
    for (std::size_t i = 0; i < kEntries; ++i) {
        auto bytes = write_msg(message(i));
        ASSERT_TRUE(bytes);
        written.push_back(std::move(*bytes));
        digests.push_back(digest_msg_model(message(i)));
    }
    // Damage: the entry's bytes, the archive's bytes (an offset into the
    // entry's stored data), or the expectations.
    struct Case {
        const char* name;
        std::function<void(std::vector<std::pair<std::string, std::vector<uint8_t>>>&)> entries;
        std::vector<std::size_t> flipped;  // entries with a byte of their stored data flipped
        std::function<void(ExportExpectations&)> expect;
        std::string error;  // of the one-thread read-back; empty: verified
    };
    const auto none = [](auto&) {};
    const std::string broken_error = "verification failed: Inbox/40.msg (message 0x200524): PST-Q001: not a readable .msg file: no compound-file signature";
    const std::vector<Case> cases = {
        {"sound", none, {}, none, ""},
        {"a byte flipped in an entry's deflated data", none, {70}, none,
         "verification failed: Inbox/70.msg: cannot inflate: Z_BUF_ERROR"},
        {"a byte flipped in an entry's stored data",
         [](auto& e) {
             // Bytes deflate does not shrink are stored as they are.
             uint64_t x = 7;
             for (uint8_t& b : e[30].second) b = static_cast<uint8_t>((x = x * 6364136223846793005ull + 1) >> 56);
         },
         {30}, none, "verification failed: Inbox/30.msg: size or CRC-32 mismatch"},
        {"an entry whose compound file is broken",
         [](auto& e) { e[40].second = std::vector<uint8_t>(600, 0x41); }, {}, none, broken_error},
        {"an entry whose model differs from what was written", none, {},
         [&](ExportExpectations& x) { x.msg_digests[entry_name(90)].second = digests[91]; },
         "verification failed: Inbox/90.msg (message 0x200B64): the .msg read back differs from what was written"},
        {"an unexpected entry", [&](auto& e) { e.insert(e.begin() + 55, {"Inbox/extra.msg", written[3]}); }, {}, none,
         "verification failed: unexpected entry Inbox/extra.msg"},
        {"a missing entry", [](auto& e) { e.erase(e.begin() + 100); }, {}, none,
         "verification failed: 119 messages read back, 120 exported"},
        {"two damaged entries: the first in order is reported", none, {110},
         [&](ExportExpectations& x) { x.msg_digests[entry_name(20)].second = digests[21]; },
         "verification failed: Inbox/20.msg (message 0x2002A4): the .msg read back differs from what was written"},
        {"a flipped byte before a model that differs", none, {15},
         [&](ExportExpectations& x) { x.msg_digests[entry_name(60)].second = digests[61]; },
         "verification failed: Inbox/15.msg: cannot inflate: Z_BUF_ERROR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::vector<uint8_t>>> entries;
        for (std::size_t i = 0; i < kEntries; ++i) entries.emplace_back(entry_name(i), written[i]);
        c.entries(entries);
        std::vector<ZipEntry> recorded;
        std::vector<uint8_t> bytes = write_archive(entries, recorded);
        for (const std::size_t i : c.flipped) {
            const ZipEntry& e = recorded[i];
            // The local header's name and extra field lengths at 26 and 28.
            const uint64_t h = e.local_header_offset;
            const uint64_t data = h + 30 + (bytes[h + 26] | bytes[h + 27] << 8) + (bytes[h + 28] | bytes[h + 29] << 8);
            bytes[data + e.compressed_size / 2] ^= 0x5A;
        }
        const auto expectations = [&] {
            ExportExpectations x;
            for (std::size_t i = 0; i < kEntries; ++i) x.msg_digests[entry_name(i)] = {nid_of(i), digests[i]};
            c.expect(x);
            return x;
        };
        const ArchiveImage serial_image(bytes, true);
        const Outcome serial = read_back(serial_image, expectations(), kEntries, 0);
        EXPECT_EQ(serial.error, c.error);
        EXPECT_EQ(serial.progress.size(), serial.error.empty() ? kEntries : serial.progress.size());
        EXPECT_FALSE(serial.progress.empty());
        EXPECT_EQ(serial_image.reading_threads(), 1u);
        for (const unsigned workers : {1u, 3u, 8u}) {
            SCOPED_TRACE(workers);
            const ArchiveImage image(bytes, true);
            EXPECT_EQ(read_back(image, expectations(), kEntries, workers), serial);
            EXPECT_GT(image.reading_threads(), 1u);
            // An archive that cannot be read from several threads at once is
            // read on the calling thread alone.
            const ArchiveImage one_reader(bytes, false);
            EXPECT_EQ(read_back(one_reader, expectations(), kEntries, workers), serial);
            EXPECT_EQ(one_reader.reading_threads(), 1u);
        }
    }
}

}  // namespace
}  // namespace kelvane
