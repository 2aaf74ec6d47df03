// Export of a whole store side by side with `readpst -j 0 -e -o DIR` of the
// same store, in one run, on the mailbox benchmark's generated store (ten
// folders; every message with a subject, a sender, a text body of about 500
// bytes and two recipients; one in twenty with an attachment of 16 KB that no
// other message shares), warm in the page cache:
//   ExportEml/N/W, ExportMbox/N/W, ExportMsg/N/W: the whole command in that
//                format: run_export (hash, inspection, loading, MIME or .msg,
//                deflate, sync, read-back of every entry, both hashes again,
//                commit) and its report, the messages converted on W workers
//                (-1: the default, one a core). Each iteration also runs
//                readpst writing loose EML files of the same store into a
//                fresh directory, outside the timed part.
// Counters: export_s and readpst_s (seconds per run), loop_s (of export_s,
// the writing loop: from the first message's progress report to the first
// entry read back, so with the archive's end, sync and first hash), x_readpst (export's
// time over readpst's; below 1 means export is faster), peak_rss_MB (the
// rise of peak resident memory during one export), messages, archive_MB,
// store_MB, workers, and from bench_report.hpp read_per_input (bytes read
// from the store per byte of it), read_per_output (from the archive, per
// byte of it), reads_per_MB_input and reads_per_MB_output (pread calls per
// MiB of each).
// N is 10,000 messages by default; 100,000 as well when KELVANE_BENCH_LARGE
// is set. The stores are those of the mailbox benchmark, written once to
// $KELVANE_BENCH_DIR (default: the temporary directory) as
// kelvane-mailbox-N.pst and kept for later runs.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/pst-export/run/export_report.hpp"
#include "kelvane/pst-export/run/export_run.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-reader/file/file_commit.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"
#include "kelvane/pst-reader/storage/output_storage.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "kelvane/pst-writer/write_pst.hpp"
#include "bench_report.hpp"
#include "peak_memory.hpp"

#include "generators/mailbox_store.hpp"

namespace {

using namespace kelvane;
using kelvane::testing::reset_peak;
using kelvane::testing::status_kib;

using kelvane::bench::bench_dir;

std::string store_path(int64_t messages) { return kelvane::bench::mailbox_store_path(messages); }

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

void BM_Export(benchmark::State& state, ExportFormat format) {
    const int64_t n = state.range(0);
    const int64_t workers = state.range(1);
    const std::string store = store_path(n);
    const std::string out = output_final_path(bench_dir(), "kelvane-export-bench-" + std::to_string(::getpid()) + ".zip");
    const std::string readpst_dir = output_final_path(bench_dir(), "kelvane-export-bench-readpst-" + std::to_string(::getpid()));
    ExportOptions options;
    options.limits = standard_reader_limits();
    options.format = format;
    if (workers >= 0) options.workers = static_cast<unsigned>(workers);
    // Warm the page cache for both tools.
    if (readpst_seconds(store, readpst_dir) < 0) return state.SkipWithError("readpst failed");
    double export_total = 0;
    double readpst_total = 0;
    double loop_total = 0;
    int64_t peak_rise_kib = 0;
    uint64_t archive_bytes = 0;
    Envelope report;
    kelvane::bench::RunMeter meter;
    meter.count_reads_of({store}, out);
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(out);
        std::filesystem::remove(out + ".partial");
        meter.start();
        const int64_t before = status_kib("VmRSS");
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> first_export;
        std::optional<std::chrono::steady_clock::time_point> first_verify;
        const ProgressCallback previous = set_thread_progress_sink([&](const ProgressReport& r) {
            if (r.label == kStageExport && !first_export) first_export = std::chrono::steady_clock::now();
            if (r.label == kStageVerify && !first_verify) first_verify = std::chrono::steady_clock::now();
        });
        const ExportResult result = run_export(store, out, options);
        set_thread_progress_sink(previous);
        if (first_export && first_verify) {
            loop_total += std::chrono::duration<double>(*first_verify - *first_export).count();
        }
        report = build_export_report(store, out, options, result);
        export_total += seconds_since(start);
        state.PauseTiming();
        meter.stop();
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
    state.counters["loop_s"] = loop_total / iterations;
    state.counters["x_readpst"] = export_total / readpst_total;
    state.counters["peak_rss_MB"] = static_cast<double>(peak_rise_kib) / 1024.0;
    state.counters["messages"] = static_cast<double>(report.counts.output_items.value_or(0));
    state.counters["archive_MB"] = static_cast<double>(archive_bytes) / 1e6;
    state.counters["store_MB"] = static_cast<double>(std::filesystem::file_size(store)) / 1e6;
    state.counters["workers"] = static_cast<double>(workers);
    kelvane::bench::report_reads(state, meter, std::filesystem::file_size(store));
}

void register_sizes() {
    const bool large = [] {
        const char* value = std::getenv("KELVANE_BENCH_LARGE");
        return value != nullptr && *value != '\0';
    }();
    const std::pair<const char*, ExportFormat> formats[] = {
        {"ExportEml", ExportFormat::eml}, {"ExportMbox", ExportFormat::mbox}, {"ExportMsg", ExportFormat::msg}};
    for (const auto& [name, format] : formats) {
        auto* bench = benchmark::RegisterBenchmark(name, BM_Export, format);
        for (const int64_t workers : {int64_t{0}, int64_t{-1}}) {
            bench->Args({10'000, workers});
            if (large) bench->Args({100'000, workers});
        }
        bench->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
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
