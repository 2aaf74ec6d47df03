// The export loop on workers against the loop on the calling thread alone:
// over a small built store with damaged messages in two folders, an empty
// folder and attachments (some with data trees of several blocks), every
// format gives the same archive bytes, the same report (notes in the same
// order) and the same progress reports for 0, 1 and 8 workers, also when the bound on the bytes waiting for the
// writing loop holds the workers back and leaves the messages with an
// attachment (3000 bytes) or every message (one byte) to the calling thread. The bound
// itself on a pool: what is held stays within it but for the items being
// produced, the run never stalls, and a stop lets waiting workers go. And a
// thread's compressor, kept from entry to entry, gives the bytes of a fresh
// one on a thread of its own. The source's summary in the report is the
// file's own whatever the workers counted of it.
// Runs under ThreadSanitizer (scripts/tsan.sh).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "export_store_fixture.hpp"
#include "kelvane/pst-export/run/export_report.hpp"
#include "kelvane/pst-export/run/export_run.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-report/envelope.hpp"
#include "kelvane/pst-report/source_summary.hpp"
#include "run/in_flight_bytes.hpp"
#include "zip/zip_deflate.hpp"
#include "samples.hpp"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TempFile;

std::vector<uint8_t> pattern(std::size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((seed + i * 7 + i / 97) & 0xFF);
    return v;
}

PlanFolder folder_of(std::string name, int count, int first) {
    PlanFolder folder{std::move(name), "IPF.Note", {}, {}};
    for (int i = 0; i < count; ++i) {
        PlanMessage m = testing::dated_message("message " + std::to_string(first + i), 1700000000 + first + i);
        m.text_body = "body of message " + std::to_string(first + i) + "\r\n";
        m.recipients = {{"Ann", "ann@example.com", 1}, {"Bob", "bob@example.com", 2}};
        if (i % 3 == 1) {
            m.attachments = {{"data.bin", pattern(5000 + 300 * i, static_cast<uint8_t>(i)), "application/octet-stream",
                              std::nullopt, false}};
        }
        // Data trees of several blocks, under a subnode tree of their own.
        if (i == 5) {
            for (int a = 0; a < 2; ++a) {
                m.attachments.push_back({"large" + std::to_string(a) + ".bin", pattern(30000 + 9000 * a, 5),
                                         "application/octet-stream", std::nullopt, false});
            }
        }
        folder.messages.push_back(std::move(m));
    }
    return folder;
}

struct Outcome {
    std::vector<uint8_t> archive;
    std::string report;
    std::vector<std::tuple<std::string, uint64_t, uint64_t>> progress;  // export and verify stages
};

class ExportWorkers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        PlanFolder inbox = folder_of("Inbox", 12, 1);
        inbox.children.push_back(folder_of("Sub", 3, 20));
        const std::vector<PlanFolder> folders = {inbox, PlanFolder{"Empty", "IPF.Note", {}, {}},
                                                 folder_of("Archive", 7, 40)};
        // A garbage recipient table in the 4th message of the first folder
        // and the 6th of the last: both are skipped with a note.
        source_ = std::make_unique<TempFile>(
            testing::build_store(testing::viewer_plan(folders), [](std::vector<OutputNode>& nodes) {
                const std::vector<NodeId> nids = testing::message_nids(nodes);
                for (const std::size_t k : {std::size_t{3}, nids.size() - 2}) {
                    for (OutputNode& n : nodes) {
                        if (n.nid != nids.at(k)) continue;
                        for (SubnodeSpec& sub : n.subnodes) {
                            if (sub.nid == 0x692) sub.data = DataChunks{std::vector<uint8_t>(64, 0xEE)};
                        }
                    }
                }
            }));
    }
    static void TearDownTestSuite() { source_.reset(); }

    static Outcome run(ExportFormat format, unsigned workers, uint64_t bytes_in_flight) {
        const TempDir dir;
        const std::string out = (dir.path() / "out.zip").string();
        ExportOptions options;
        options.limits = standard_reader_limits();
        options.format = format;
        options.workers = workers;
        options.bytes_in_flight = bytes_in_flight;
        Outcome o;
        const ProgressCallback previous = set_thread_progress_sink([&](const ProgressReport& r) {
            if (r.label == kStageExport || r.label == kStageVerify) o.progress.emplace_back(r.label, r.done, r.total);
        });
        const ExportResult result = run_export(source_->str(), out, options);
        set_thread_progress_sink(previous);
        EXPECT_TRUE(result) << result.error().to_string();
        if (!result) return o;
        EXPECT_EQ(result->skipped, 2u);
        EXPECT_EQ(result->messages, 20u);
        // The output's path is the one thing that differs between runs.
        const Envelope envelope = build_export_report(source_->str(), "out.zip", options, result);
        // The source's summary the run built over its opened file is the
        // one the file itself gives.
        EXPECT_EQ(envelope.inputs.at(0), summarize_source(source_->str(), options.limits));
        o.report = write_report_json(envelope);
        const std::string dir_text = dir.path().string();
        for (std::size_t at = o.report.find(dir_text); at != std::string::npos; at = o.report.find(dir_text)) {
            o.report.erase(at, dir_text.size());
        }
        o.archive = testing::read_whole_file(out);
        return o;
    }

    static std::unique_ptr<TempFile> source_;
};

std::unique_ptr<TempFile> ExportWorkers::source_;

TEST_F(ExportWorkers, EveryFormatIsTheSameOnAnyNumberOfWorkers) {
    for (const ExportFormat format : {ExportFormat::eml, ExportFormat::mbox, ExportFormat::msg}) {
        SCOPED_TRACE(std::string(export_format_name(format)));
        const Outcome alone = run(format, 0, uint64_t{64} << 20);
        ASSERT_FALSE(alone.archive.empty());
        struct Case {
            unsigned workers;
            uint64_t bytes_in_flight;
        };
        for (const Case c : {Case{1, uint64_t{64} << 20}, Case{8, uint64_t{64} << 20}, Case{8, 3000}, Case{8, 1}}) {
            SCOPED_TRACE(::testing::Message() << c.workers << " workers, bound " << c.bytes_in_flight);
            const Outcome pooled = run(format, c.workers, c.bytes_in_flight);
            EXPECT_EQ(pooled.archive, alone.archive);
            EXPECT_EQ(pooled.report, alone.report);
            EXPECT_EQ(pooled.progress, alone.progress);
        }
    }
}

TEST_F(ExportWorkers, TheBoundOnBytesWaitingHoldsAndNeverStalls) {
    constexpr unsigned kWorkers = 8;
    constexpr std::size_t kItems = 400;
    constexpr uint64_t kBound = 16;
    constexpr uint64_t kLargest = 11;
    const auto size_of = [](std::size_t i) { return uint64_t{(i * 37) % kLargest + 1}; };
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{4}}) {
        for (const std::size_t stop_at : {kItems, std::size_t{150}}) {
            SCOPED_TRACE(::testing::Message() << "chunk " << chunk << ", stop at " << stop_at);
            OrderedPool pool(kWorkers, chunk);
            InFlightBytes gate(kBound, chunk);
            std::size_t consumed = 0;
            const bool finished = pool.run<std::size_t>(
                kItems,
                [&](std::size_t i) {
                    // Once stopped, nothing more is produced or held.
                    gate.leave(gate.enter(i) ? size_of(i) : 0);
                    return i;
                },
                [&](std::size_t i, std::size_t& item) {
                    EXPECT_EQ(item, i);
                    gate.give_back(i, size_of(i));
                    ++consumed;
                    if (stop_at < kItems && i + 1 == stop_at) {
                        gate.stop();
                        return false;
                    }
                    return true;
                });
            EXPECT_EQ(finished, stop_at == kItems);
            EXPECT_EQ(consumed, stop_at);
            // Over the bound only by the items being produced when it was
            // reached and the chunk needed next, which never waits.
            EXPECT_LE(gate.peak(), kBound + kWorkers * kLargest + chunk * kLargest);
        }
    }
}

TEST_F(ExportWorkers, AThreadsKeptCompressorGivesTheBytesOfAFreshOne) {
    std::vector<std::vector<uint8_t>> inputs = {pattern(70000, 3), {}, pattern(10, 9), pattern(300000, 1)};
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i % 37) + " of some text\r\n";
    inputs.emplace_back(text.begin(), text.end());
    inputs.push_back(inputs.front());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(i);
        auto kept = deflate_raw(inputs[i]);
        ASSERT_TRUE(kept);
        std::optional<std::vector<uint8_t>> fresh;
        std::thread([&] {
            if (auto d = deflate_raw(inputs[i])) fresh = std::move(*d);
        }).join();
        ASSERT_TRUE(fresh);
        EXPECT_EQ(*kept, *fresh);
    }
}

}  // namespace
}  // namespace kelvane
