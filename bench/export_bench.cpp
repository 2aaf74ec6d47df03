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
// store_MB, workers, and from bench_report.hpp cpu_seconds (every thread
// of the process, per run), read_per_input (bytes read
// from the store per byte of it), read_per_output (from the archive, per
// byte of it), reads_per_MB_input and reads_per_MB_output (pread calls per
// MiB of each).
// N is 10,000 messages by default; 100,000 as well when KELVANE_BENCH_LARGE
// is set. KELVANE_BENCH_WHOLE_LOAD=1 runs the export with the mailbox loaded
// whole first (its message checks not deferred to the conversions). The stores are those of the mailbox benchmark, written once to
// $KELVANE_BENCH_DIR (default: the temporary directory) as
// kelvane-mailbox-N.pst and kept for later runs.
//
//   ExportOneFolder: the memory of an export whose whole store is one folder
//                of about 1 GB (4,096 messages, each with an attachment of
//                256 KiB that no other message shares), exported as EML and
//                then as MBOX, where that folder is one streamed entry.
//                Counters: peak_eml_MB and peak_mbox_MB (the rise of peak
//                resident memory during each export), x_eml (the MBOX peak
//                over the EML peak; the read-back compares each message of
//                the entry as it is split, so this stays near 1), eml_s and
//                mbox_s, store_MB. The store is written once, streamed, as
//                kelvane-export-one-folder.pst.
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
#include "kelvane/pst-format/ordered_pool.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "kelvane/pst-writer/store/store_node_stream.hpp"
#include "kelvane/pst-writer/write_pst.hpp"
#include "bench_report.hpp"
#include "peak_memory.hpp"

#include "generators/mailbox_store.hpp"
#include "generators/store_plans.hpp"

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
    // KELVANE_BENCH_WHOLE_LOAD=1: the mailbox loaded whole before anything
    // else, each message read by the load and again by its conversion.
    if (const char* whole = std::getenv("KELVANE_BENCH_WHOLE_LOAD"); whole && std::string(whole) == "1") {
        options.defer_load_checks = false;
    }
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
        // The meter's own sink (KELVANE_BENCH_STAGES) still sees every report.
        ProgressCallback previous;
        previous = set_thread_progress_sink([&](const ProgressReport& r) {
            if (r.label == kStageExport && !first_export) first_export = std::chrono::steady_clock::now();
            if (r.label == kStageVerify && !first_verify) first_verify = std::chrono::steady_clock::now();
            if (previous) previous(r);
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

// One folder of kOneFolderMessages messages, each with its own attachment of
// kOneFolderAttachmentBytes bytes, made when the builder asks for it.
constexpr int64_t kOneFolderMessages = 4096;
constexpr size_t kOneFolderAttachmentBytes = 256 * 1024;

class OneFolderMessages final : public PlanMessageSource {
public:
    size_t size() const override { return static_cast<size_t>(kOneFolderMessages); }
    WriterResult<PlanMessage> load(size_t k) const override {
        const auto i = static_cast<int64_t>(k);
        uint32_t x = 2463534242u ^ static_cast<uint32_t>(k * 2654435761u);
        std::string body = "Message " + std::to_string(k) + " of the one-folder export benchmark.\r\n";
        return bench::unique_attachment_message(i, "One folder message " + std::to_string(k), std::move(body),
                                                kOneFolderAttachmentBytes, x);
    }
};

// The one-folder store, written on first use through the streaming builder
// (no more than a batch of messages in memory).
const std::string& one_folder_store() {
    static const std::string path = [] {
        const std::string dir = bench_dir();
        const std::string name = "kelvane-export-one-folder.pst";
        const std::string final_path = output_final_path(dir, name);
        if (std::filesystem::exists(final_path)) return final_path;
        StorePlan plan = bench::bench_plan_base();
        plan.name = "One folder";
        plan.top_folders.push_back(PlanFolder{"Archive", "IPF.Note", {}, {}});
        plan.top_folders.back().message_source = std::make_shared<OneFolderMessages>();
        remove_partial_file(dir, name);
        auto file = create_partial_file(dir, name);
        if (!file) throw std::runtime_error(display_io_error(file.error()));
        auto written = write_store_file(plan, std::move(*file), default_pool_workers());
        if (!written) throw std::runtime_error(written.error().to_string());
        if (auto synced = sync_output_file(std::move(written->file)); !synced) {
            throw std::runtime_error(display_io_error(synced.error()));
        }
        if (auto committed = commit_partial_file(dir, name); !committed) {
            throw std::runtime_error(display_io_error(committed.error()));
        }
        return final_path;
    }();
    return path;
}

void BM_ExportOneFolder(benchmark::State& state) {
    const std::string store = one_folder_store();
    const std::string out = output_final_path(bench_dir(), "kelvane-export-one-folder-" + std::to_string(::getpid()) + ".zip");
    // The rise of peak resident memory, and the seconds, of one export.
    const auto measure = [&](ExportFormat format, int64_t& peak_kib, double& seconds) -> std::optional<std::string> {
        std::filesystem::remove(out);
        std::filesystem::remove(out + ".partial");
        ExportOptions options;
        options.limits = standard_reader_limits();
        options.format = format;
        ::malloc_trim(0);
        reset_peak();
        const int64_t before = status_kib("VmRSS");
        const auto start = std::chrono::steady_clock::now();
        const ExportResult result = run_export(store, out, options);
        seconds += seconds_since(start);
        peak_kib = std::max(peak_kib, status_kib("VmHWM") - before);
        std::filesystem::remove(out);
        if (!result) return result.error().to_string();
        return std::nullopt;
    };
    int64_t eml_kib = 0;
    int64_t mbox_kib = 0;
    double eml_s = 0;
    double mbox_s = 0;
    for (auto _ : state) {
        if (auto failed = measure(ExportFormat::eml, eml_kib, eml_s)) return state.SkipWithError(failed->c_str());
        if (auto failed = measure(ExportFormat::mbox, mbox_kib, mbox_s)) return state.SkipWithError(failed->c_str());
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["peak_eml_MB"] = static_cast<double>(eml_kib) / 1024.0;
    state.counters["peak_mbox_MB"] = static_cast<double>(mbox_kib) / 1024.0;
    state.counters["x_eml"] = eml_kib > 0 ? static_cast<double>(mbox_kib) / static_cast<double>(eml_kib) : 0;
    state.counters["eml_s"] = eml_s / iterations;
    state.counters["mbox_s"] = mbox_s / iterations;
    state.counters["store_MB"] = static_cast<double>(std::filesystem::file_size(store)) / 1e6;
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
    benchmark::RegisterBenchmark("ExportOneFolder", BM_ExportOneFolder)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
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
