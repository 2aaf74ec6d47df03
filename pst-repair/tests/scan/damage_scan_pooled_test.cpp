// The damage scan with its blocks checked and its messages read and
// re-encoded on workers, against the scan on the calling thread: the same
// records, problems and progress, over a store large enough to be shared out,
// with damage spread over it (blocks that fail their checks far apart). Two
// messages far apart each hold more subnode entries than half the file's
// budget, so whether the second is recoverable depends on the first being
// charged before it, however the workers share the messages out.
// Runs under ThreadSanitizer (scripts/tsan.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kelvane/pst-format/messaging/name_to_id_map_reader.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-merge/digest.hpp"
#include "kelvane/pst-repair/scan/block_check.hpp"
#include "kelvane/pst-repair/scan/damage_scan.hpp"
#include "../repair_fixtures.hpp"

namespace kelvane {
namespace {

using namespace kelvane::testing;

constexpr uint32_t kMessages = 200;
constexpr uint32_t kHeavyFirst = 10;
constexpr uint32_t kHeavySecond = 150;
constexpr uint32_t kBadCrc[] = {5, 120, 185};  // blocks far apart: their problems in block order
constexpr uint32_t kLooped = 70;  // has an attachment
constexpr uint32_t kMissing = 90;

struct PooledStore {
    std::vector<uint8_t> image;
    std::vector<NodeId> messages;
};

PooledStore build_pooled_store(bool damaged = true) {
    std::vector<PlanMessage> inbox;
    for (uint32_t k = 0; k < kMessages; ++k) {
        PlanMessage m = repair_message("message " + std::to_string(k), k % 3 == 0);
        if (k % 7 == 0) {
            PlanAttachment a;
            a.file_name = "data" + std::to_string(k) + ".bin";
            a.data = std::vector<uint8_t>(500 + k, static_cast<uint8_t>(k));
            a.mime_type = "application/octet-stream";
            m.attachments.push_back(std::move(a));
        }
        inbox.push_back(std::move(m));
    }
    auto built = store_node_list(viewer_plan(
        {repair_folder("Inbox", std::move(inbox)), repair_folder("Archive", {repair_message("old one", true)})},
        "Pooled store"));
    if (!built) throw std::runtime_error(built.error().to_string());
    PooledStore store;
    store.messages = message_nids(built->nodes);
    for (OutputNode& n : built->nodes) {
        if (!damaged) break;
        if (n.nid != store.messages[kHeavyFirst] && n.nid != store.messages[kHeavySecond]) continue;
        for (uint32_t i = 0; i < 60'000; ++i)
            n.subnodes.emplace_back(NodeId{((0x4000u + i) << 5) | 0x05}, DataChunks{std::vector<uint8_t>(4, 0x44)});
    }
    if (damaged) remove_node(built->nodes, store.messages[kMissing]);
    NodeListSource<WriterError> source(std::move(built->nodes));
    auto image = write_pst_file<WriterError>(source, built->crypt_method, InMemoryImage{},
                                             [](NdbWriteError e) { return WriterError(std::move(e)); });
    if (!image) throw std::runtime_error(image.error().to_string());
    store.image = std::move(*image);
    if (!damaged) return store;
    for (const uint32_t k : kBadCrc) store.image.at(data_block_offset(store.image, store.messages[k]) + 5) ^= 0x40;
    loop_subnode_tree(store.image, store.messages[kLooped]);
    return store;
}

const PooledStore& pooled_store() {
    static const PooledStore store = build_pooled_store();
    return store;
}

using Reports = std::vector<std::tuple<std::string, uint64_t, uint64_t>>;

// The store read as an input file is: from several threads, large reads
// preferred, so that the scan's reads ahead (each worker's runs of
// messages) take effect; its reads counted.
class FileLikeImage final : public ReadAt {
public:
    explicit FileLikeImage(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    uint64_t len() const override { return bytes_.size(); }
    FormatStatus read_at(uint64_t offset, std::span<uint8_t> destination) const override {
        bytes_read += destination.size();
        return read_memory_at(bytes_, offset, destination);
    }
    bool concurrent_reads() const override { return true; }
    bool read_ahead() const override { return true; }

    mutable std::atomic<uint64_t> bytes_read{0};

private:
    const std::vector<uint8_t>& bytes_;
};

struct Scanned {
    DamageScan scan;
    Reports reports;
    uint64_t bytes_read = 0;  // read as a file: what the scan read of it
};

Scanned scan_with(unsigned workers, ScanRecords records, bool as_file = false,
                  const std::vector<uint8_t>& image = pooled_store().image, const CheckedBlocks* blocks = nullptr) {
    const FileLikeImage file(image);
    auto opened = as_file ? open_pst_with_problems(PstSource(static_cast<const ReadAt&>(file)), standard_reader_limits())
                          : open_pst_with_problems(PstSource(std::span<const uint8_t>(image)), standard_reader_limits());
    if (!opened) {
        ADD_FAILURE() << opened.error().to_string();
        return {};
    }
    const uint64_t opening = file.bytes_read;
    Scanned out;
    const ProgressCallback previous = set_thread_progress_sink(
        [&](const ProgressReport& r) { out.reports.emplace_back(std::string(r.label), r.done, r.total); });
    out.scan = scan_store_damage(opened->file, opened->problems, records, workers, blocks);
    set_thread_progress_sink(previous);
    out.bytes_read = file.bytes_read - opening;
    return out;
}

std::string status_text(const ItemStatus& s) {
    return is_recoverable(s) ? std::string("recoverable") : std::get<Unrecoverable>(s).problem.message;
}

TEST(DamageScanPooled, WorkersMakeTheScanOfOneThread) {
    const PooledStore& store = pooled_store();
    for (const ScanRecords records : {ScanRecords::all, ScanRecords::damage_only}) {
        const Scanned serial = scan_with(0, records);
        if (records == ScanRecords::all) {
            // The damage the store was given is where it lies.
            ASSERT_EQ(serial.scan.messages.size(), kMessages);  // less the missing one, plus the archive's
            const auto status_of = [&](uint32_t k) {
                for (const ScannedMessage& m : serial.scan.messages)
                    if (m.nid == store.messages[k]) return status_text(m.status);
                return std::string("absent");
            };
            EXPECT_EQ(status_of(kHeavyFirst), "recoverable");
            EXPECT_EQ(status_of(kHeavySecond), "PST-N011: more than 100000 subnode entries read in this file");
            for (const uint32_t k : kBadCrc) EXPECT_NE(status_of(k), "recoverable") << k;
            EXPECT_GE(serial.scan.structural.size(), std::size(kBadCrc));
            EXPECT_NE(status_of(kLooped), "recoverable");
            EXPECT_EQ(status_of(kMissing), "absent");
            EXPECT_EQ(status_of(kMissing + 1), "recoverable");
            ASSERT_EQ(serial.scan.missing.size(), 1u);
            EXPECT_EQ(serial.scan.missing[0].nid, store.messages[kMissing]);
        }
        // Over the image, and read as a file: each worker's reads ahead then
        // hold the blocks of its runs of messages, the damaged ones among
        // them (a heavy message ends a run, too large to join one).
        for (const auto& [workers, as_file] : {std::pair{1u, false}, std::pair{8u, false}, std::pair{0u, true},
                                               std::pair{1u, true}, std::pair{2u, true}, std::pair{8u, true}}) {
            SCOPED_TRACE(::testing::Message() << workers << (as_file ? " workers, read as a file" : " workers"));
            const Scanned pooled = scan_with(workers, records, as_file);
            EXPECT_EQ(pooled.scan.structural, serial.scan.structural);
            ASSERT_EQ(pooled.scan.messages.size(), serial.scan.messages.size());
            for (std::size_t i = 0; i < serial.scan.messages.size(); ++i) {
                const ScannedMessage& a = pooled.scan.messages[i];
                const ScannedMessage& b = serial.scan.messages[i];
                EXPECT_EQ(std::tie(a.nid, a.parent, a.subject, a.read, a.status),
                          std::tie(b.nid, b.parent, b.subject, b.read, b.status))
                    << i;
            }
            ASSERT_EQ(pooled.scan.folders.size(), serial.scan.folders.size());
            for (std::size_t i = 0; i < serial.scan.folders.size(); ++i) {
                EXPECT_EQ(pooled.scan.folders[i].status, serial.scan.folders[i].status);
            }
            ASSERT_EQ(pooled.scan.missing.size(), serial.scan.missing.size());
            EXPECT_EQ(pooled.reports, serial.reports);
        }
    }
}

// Each worker reads the messages it claims, and no worker reads ahead into
// the messages of another: however many share them out, the scan of a sound
// store reads it as much as one worker does, but for the few blocks that
// all messages share (each worker reads those once itself). (The blocks are
// taken as checked before, as a repair's runs take them, so that the reads
// counted are the message pass's.)
TEST(DamageScanPooled, WorkersReadTheFileAsOneWorkerDoes) {
    const std::vector<uint8_t> image = build_pooled_store(false).image;
    const SoundBlocks checked;
    const uint64_t one = scan_with(1, ScanRecords::all, true, image, &checked).bytes_read;
    ASSERT_GT(one, 0u);
    for (const unsigned workers : {2u, 8u}) {
        SCOPED_TRACE(workers);
        EXPECT_LE(scan_with(workers, ScanRecords::all, true, image, &checked).bytes_read, one + one * 3 / 100);
    }
}

// The digests a scan takes beside its reading of each message on a worker
// (for the reconciliation of a written file) leave what the scan records as
// it is, and each is the message's own: the digest and the attachment count
// a fresh open of the file gives, in ascending NID, of recoverable messages
// only; on the calling thread none is taken.
TEST(DamageScanPooled, DigestsBesideTheScanAreEachMessagesOwn) {
    const ReaderLimits limits = standard_reader_limits();
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "sound");
        const std::vector<uint8_t> image = damaged ? pooled_store().image : build_pooled_store(false).image;
        auto fresh = open_lenient(image);
        ASSERT_TRUE(fresh);
        auto names = read_name_to_id_map_strict(fresh->file);
        ASSERT_TRUE(names.has_value());
        const NamedPropertyIndex index(*names);
        for (const unsigned workers : {0u, 1u, 8u}) {
            SCOPED_TRACE(workers);
            auto plain = open_lenient(image);
            auto beside = open_lenient(image);
            ASSERT_TRUE(plain && beside);
            const DamageScan without = scan_store_damage(plain->file, plain->problems, ScanRecords::all, workers);
            std::vector<TakenOutputDigest> digests;
            const DamageScan with =
                scan_store_damage(beside->file, beside->problems, ScanRecords::all, workers, nullptr, nullptr, &digests);
            EXPECT_EQ(with.structural, without.structural);
            ASSERT_EQ(with.messages.size(), without.messages.size());
            for (std::size_t i = 0; i < with.messages.size(); ++i) {
                const ScannedMessage& a = with.messages[i];
                const ScannedMessage& b = without.messages[i];
                EXPECT_EQ(std::tie(a.nid, a.parent, a.subject, a.read, a.status),
                          std::tie(b.nid, b.parent, b.subject, b.read, b.status))
                    << i;
            }
            ASSERT_EQ(with.folders.size(), without.folders.size());
            EXPECT_EQ(with.missing.size(), without.missing.size());
            EXPECT_EQ(shows_damage(with), damaged);
            if (workers == 0) {
                EXPECT_TRUE(digests.empty());
                continue;
            }
            // Nearly every message is taken on a worker over a sound file.
            if (!damaged) {
                EXPECT_GE(digests.size(), with.messages.size() - 2);
            }
            for (std::size_t k = 0; k < digests.size(); ++k) {
                const TakenOutputDigest& t = digests[k];
                if (k > 0) {
                    EXPECT_LT(digests[k - 1].nid, t.nid);
                }
                const auto scanned = std::find_if(with.messages.begin(), with.messages.end(),
                                                  [&](const ScannedMessage& m) { return m.nid == t.nid; });
                ASSERT_NE(scanned, with.messages.end());
                EXPECT_TRUE(is_recoverable(scanned->status)) << t.nid;
                auto own = digest_message(ReadContext(fresh->file, limits), t.nid, index);
                ASSERT_TRUE(own.has_value()) << own.error().to_string();
                EXPECT_EQ(t.digest, *own) << t.nid;
                const auto counted = count_message_attachments(ReadContext(fresh->file, limits), t.nid);
                if (!counted) {
                    // The heavy messages' subnodes are no attachments.
                    EXPECT_FALSE(t.attachments.has_value()) << t.nid;
                    continue;
                }
                ASSERT_TRUE(t.attachments.has_value()) << t.nid;
                EXPECT_EQ(std::tie(t.attachments->nid, t.attachments->attachments, t.attachments->bytes),
                          std::tie(counted->nid, counted->attachments, counted->bytes));
            }
        }
    }
}

}  // namespace
}  // namespace kelvane
