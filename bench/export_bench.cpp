// Export "eml" of a whole store side by side with `readpst -j 0 -e -o DIR`
// of the same store, in one run, on the mailbox benchmark's generated store
// (ten folders; every message with a subject, a sender, a text body of about
// 500 bytes and two recipients; one in twenty with an attachment of 16 KB
// that no other message shares), warm in the page cache:
//   ExportEml/N  the whole command: run_export (hash, inspection, loading,
//                MIME, deflate, sync, read-back of every entry, both hashes
//                again, commit) and its report. Each iteration also runs
//                readpst writing loose EML files of the same store into a
//                fresh directory, outside the timed part.
// Counters: export_s and readpst_s (seconds per run), x_readpst (export's
// time over readpst's; below 1 means export is faster), peak_rss_MB (the
// rise of peak resident memory during one export), messages, archive_MB,
// store_MB.
// N is 10,000 messages by default; 100,000 as well when KELVANE_BENCH_LARGE
// is set. The stores are those of the mailbox benchmark, written once to
// $KELVANE_BENCH_DIR (default: the temporary directory) as
// kelvane-mailbox-N.pst and kept for later runs.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvane/pst-export/run/export_report.hpp"
#include "kelvane/pst-export/run/export_run.hpp"
#include "kelvane/pst-reader/file/file_commit.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"
#include "kelvane/pst-reader/storage/output_storage.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "kelvane/pst-writer/write_pst.hpp"
#include "peak_memory.hpp"

namespace {

using namespace kelvane;
using kelvane::testing::reset_peak;
using kelvane::testing::status_kib;

std::string bench_dir() {
    const char* dir = std::getenv("KELVANE_BENCH_DIR");
    return dir && *dir ? dir : scratch_directory();
}

// The mailbox benchmark's store plan, unchanged, so that both benchmarks
// share one file per size.
StorePlan mailbox_bench_plan(int64_t messages) {
    StorePlan plan;
    plan.name = "Mailbox benchmark";
    for (int i = 0; i < 16; ++i) plan.record_key[i] = static_cast<uint8_t>(i * 11 + 5);
    plan.crypt_method = 1;
    for (int f = 0; f < 10; ++f) plan.top_folders.push_back(PlanFolder{"Folder " + std::to_string(f), "IPF.Note", {}, {}});
    const std::string paragraph =
        "This paragraph stands for the text of a message: a few sentences of plain words, long enough to be "
        "stored in the heap of the message beside its other properties.\r\n";
    uint32_t x = 2463534242u;
    for (int64_t i = 0; i < messages; ++i) {
        PlanMessage m;
        m.message_class = "IPM.Note";
        m.subject = "Mailbox message " + std::to_string(i);
        m.sender_name = "Sender " + std::to_string(i % 97);
        m.sender_address = "sender" + std::to_string(i % 97) + "@example.com";
        m.text_body = "Message " + std::to_string(i) + ".\r\n" + paragraph + paragraph + paragraph;
        m.sent_time = 133000000000000000ull + static_cast<uint64_t>(i) * 10000000ull;
        m.recipients = {{"Ann Lee", "ann.lee@example.com", 1}, {"Bob Stone", "bob.stone@example.com", 2}};
        m.read = i % 3 == 0;
        if (i % 20 == 0) {
            std::vector<uint8_t> data(16 * 1024);
            for (auto& b : data) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                b = static_cast<uint8_t>(x);
            }
            m.attachments.push_back(PlanAttachment{"data" + std::to_string(i) + ".bin", std::move(data), {}, {}, false});
        }
        plan.top_folders[static_cast<size_t>(i % 10)].messages.push_back(std::move(m));
    }
    return plan;
}

// The store of `messages` messages, written on first use.
std::string store_path(int64_t messages) {
    static std::map<int64_t, std::string> paths;
    if (auto it = paths.find(messages); it != paths.end()) return it->second;
    const std::string dir = bench_dir();
    const std::string name = "kelvane-mailbox-" + std::to_string(messages) + ".pst";
    const std::string final_path = output_final_path(dir, name);
    if (!std::filesystem::exists(final_path)) {
        auto built = build_store_nodes(mailbox_bench_plan(messages));
        if (!built) throw std::runtime_error(built.error().to_string());
        NodeListSource<NdbWriteError> list(std::move(built->nodes));
        remove_partial_file(dir, name);
        auto writer = create_partial_file(dir, name);
        if (!writer) throw std::runtime_error(display_io_error(writer.error()));
        auto written = write_pst_file(list, built->crypt_method, std::move(*writer));
        if (!written) throw std::runtime_error(written.error().to_string());
        if (auto synced = sync_output_file(std::move(written->file)); !synced) {
            throw std::runtime_error(display_io_error(synced.error()));
        }
        if (auto committed = commit_partial_file(dir, name); !committed) {
            throw std::runtime_error(display_io_error(committed.error()));
        }
    }
    paths[messages] = final_path;
    return final_path;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds of one `readpst -j 0 -e -o DIR` of the store into a fresh
// directory (removed afterwards); negative when readpst failed.
double readpst_seconds(const std::string& store, const std::string& dir) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string command = "readpst -q -j 0 -e -o '" + dir + "' '" + store + "' > /dev/null 2>&1";
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const double seconds = seconds_since(start);
    std::filesystem::remove_all(dir);
    return status == 0 ? seconds : -1;
}

void BM_ExportEml(benchmark::State& state) {
    const int64_t n = state.range(0);
    const std::string store = store_path(n);
    const std::string out = output_final_path(bench_dir(), "kelvane-export-bench.zip");
    const std::string readpst_dir = output_final_path(bench_dir(), "kelvane-export-bench-readpst");
    ExportOptions options;
    options.limits = standard_reader_limits();
    options.format = ExportFormat::eml;
    // Warm the page cache for both tools.
    if (readpst_seconds(store, readpst_dir) < 0) return state.SkipWithError("readpst failed");
    double export_total = 0;
    double readpst_total = 0;
    int64_t peak_rise_kib = 0;
    uint64_t archive_bytes = 0;
    Envelope report;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(out);
        std::filesystem::remove(out + ".partial");
        ::malloc_trim(0);
        reset_peak();
        const int64_t before = status_kib("VmRSS");
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const ExportResult result = run_export(store, out, options);
        report = build_export_report(store, out, options, result);
        export_total += seconds_since(start);
        state.PauseTiming();
        peak_rise_kib = std::max(peak_rise_kib, status_kib("VmHWM") - before);
        if (report.status == ReportStatus::failed) {
            state.ResumeTiming();
            return state.SkipWithError(report.errors.empty() ? "export failed" : report.errors.front().message.c_str());
        }
        archive_bytes = std::filesystem::file_size(out);
        const double readpst = readpst_seconds(store, readpst_dir);
        if (readpst < 0) {
            state.ResumeTiming();
            return state.SkipWithError("readpst failed");
        }
        readpst_total += readpst;
        state.ResumeTiming();
    }
    std::filesystem::remove(out);
    const double iterations = static_cast<double>(state.iterations());
    state.counters["export_s"] = export_total / iterations;
    state.counters["readpst_s"] = readpst_total / iterations;
    state.counters["x_readpst"] = export_total / readpst_total;
    state.counters["peak_rss_MB"] = static_cast<double>(peak_rise_kib) / 1024.0;
    state.counters["messages"] = static_cast<double>(report.counts.output_items.value_or(0));
    state.counters["archive_MB"] = static_cast<double>(archive_bytes) / 1e6;
    state.counters["store_MB"] = static_cast<double>(std::filesystem::file_size(store)) / 1e6;
}

void register_sizes() {
    auto* bench = benchmark::RegisterBenchmark("ExportEml", BM_ExportEml);
    bench->Arg(10'000);
    if (const char* large = std::getenv("KELVANE_BENCH_LARGE"); large && *large) bench->Arg(100'000);
    bench->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
    register_sizes();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
