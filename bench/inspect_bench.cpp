// Hashing and inspection on a generated store of about 1 GB and 100,000
// messages (ten folders; every message with a text body, two recipients and
// an attachment of 10,000 bytes that no other message shares), warm in the
// page cache:
//   Hash/openssl        SHA-256 of a 256 MiB buffer in one call: OpenSSL's speed
//   Hash/memory         hash_file_sha256 over the same buffer
//   Hash/file           hash_file_sha256 over the store: the hash-plus-read floor
//   Read/file           the store read in 1 MiB chunks without hashing
//   Inspect/path        inspect_pst over the store; x_floor is its time over
//                       the floor's, x_openssl and x_cat over `openssl dgst
//                       -sha256` and `cat` of the same file (timed in the
//                       same run), peak_rss_MB the rise of peak resident
//                       memory during one inspection, maps_MB the open file's
//                       node and block maps, read_per_input the bytes read
//                       from the store per byte of it and reads_per_MB_input
//                       the pread calls per MiB (bench_report.hpp)
//   Independent/pffinfo, Independent/pffexport   the same file read by
//                       pff-tools (skipped when they are missing)
// The store is written once, through the output storage, to
// $KELVANE_BENCH_DIR (default: the temporary directory) as
// kelvane-inspect-100k.pst, and kept for later runs.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-reader/file/file_commit.hpp"
#include "kelvane/pst-reader/file/file_hash.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"
#include "kelvane/pst-reader/file/sha256.hpp"
#include "kelvane/pst-reader/report/inspect.hpp"
#include "kelvane/pst-reader/storage/output_storage.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "kelvane/pst-writer/pst_output.hpp"
#include "kelvane/pst-writer/write_pst.hpp"
#include "bench_report.hpp"
#include "generators/store_plans.hpp"
#include "peak_memory.hpp"
#include "store_nodes.hpp"

namespace {

using namespace kelvane;
using kelvane::testing::reset_peak;
using kelvane::testing::status_kib;

constexpr int64_t kMessages = 100000;
constexpr size_t kAttachmentBytes = 10000;
constexpr const char* kStoreName = "kelvane-inspect-100k.pst";

std::string bench_dir() {
    const char* dir = std::getenv("KELVANE_BENCH_DIR");
    return dir && *dir ? dir : scratch_directory();
}

StorePlan inspect_bench_plan() {
    StorePlan plan;
    plan.name = "Inspection benchmark";
    for (int i = 0; i < 16; ++i) plan.record_key[i] = static_cast<uint8_t>(i * 7 + 3);
    plan.crypt_method = 1;
    for (int f = 0; f < 10; ++f) plan.top_folders.push_back(PlanFolder{"Folder " + std::to_string(f), "IPF.Note", {}, {}});
    uint32_t x = 12345;
    for (int64_t i = 0; i < kMessages; ++i) {
        PlanMessage m = bench::unique_attachment_message(
            i, "Inspected message " + std::to_string(i),
            "Message " + std::to_string(i) + " of the inspection benchmark.\r\n", kAttachmentBytes, x);
        plan.top_folders[static_cast<size_t>(i % 10)].messages.push_back(std::move(m));
    }
    return plan;
}

// The benchmark store's path, written on first use.
const std::string& store_path() {
    static const std::string path = [] {
        const std::string dir = bench_dir();
        const std::string final_path = output_final_path(dir, kStoreName);
        if (std::filesystem::exists(final_path)) return final_path;
        auto built = kelvane::testing::store_node_list(inspect_bench_plan());
        if (!built) throw std::runtime_error(built.error().to_string());
        NodeListSource<NdbWriteError> list(std::move(built->nodes));
        remove_partial_file(dir, kStoreName);
        if (auto written = write_and_commit_pst(dir, kStoreName, built->crypt_method, list); !written) {
            throw std::runtime_error(written.error().to_string());
        }
        return final_path;
    }();
    return path;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One timed hash of the whole store (the floor), after a warm-up read.
double floor_seconds() {
    static const double s = [] {
        auto file = open_input_file(store_path());
        if (!file) throw std::runtime_error(display_io_error(file.error()));
        (void)hash_file_sha256(*file);
        const auto start = std::chrono::steady_clock::now();
        (void)hash_file_sha256(*file);
        return seconds_since(start);
    }();
    return s;
}

// The machine's own tool over the store, run as a process: `openssl dgst
// -sha256` or `cat`, after one warm-up, timed once per process; 0 when the
// tool does not run.
double tool_seconds(const std::string& tool) {
    const std::string command = tool + " '" + store_path() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return 0;
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return 0;
    return seconds_since(start);
}
double openssl_seconds() {
    static const double s = tool_seconds("openssl dgst -sha256");
    return s;
}
double cat_seconds() {
    static const double s = tool_seconds("cat");
    return s;
}

std::vector<uint8_t> hash_buffer() {
    std::vector<uint8_t> buffer(256u << 20);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 131);
    return buffer;
}

// OpenSSL itself, one digest over the whole buffer.
void BM_Sha256(benchmark::State& state) {
    const std::vector<uint8_t> buffer = hash_buffer();
    Sha256 sha;
    for (auto _ : state) benchmark::DoNotOptimize(sha.digest(buffer));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_Sha256)->Name("Hash/openssl")->Unit(benchmark::kMillisecond)->MinTime(2);

// hash_file_sha256 over the same buffer: 1 MiB chunks copied out, progress.
void BM_HashMemory(benchmark::State& state) {
    const std::vector<uint8_t> buffer = hash_buffer();
    for (auto _ : state) benchmark::DoNotOptimize(hash_file_sha256(std::span<const uint8_t>(buffer)));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_HashMemory)->Name("Hash/memory")->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_HashFile(benchmark::State& state) {
    auto file = open_input_file(store_path());
    if (!file) return state.SkipWithError(display_io_error(file.error()).c_str());
    for (auto _ : state) benchmark::DoNotOptimize(hash_file_sha256(*file));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file->size()));
    state.counters["file_MB"] = static_cast<double>(file->size()) / 1e6;
}
BENCHMARK(BM_HashFile)->Name("Hash/file")->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadFile(benchmark::State& state) {
    auto file = open_input_file(store_path());
    if (!file) return state.SkipWithError(display_io_error(file.error()).c_str());
    std::vector<uint8_t> chunk(kHashChunkSize);
    for (auto _ : state) {
        for (uint64_t at = 0; at < file->size(); at += chunk.size()) {
            const uint64_t n = std::min<uint64_t>(chunk.size(), file->size() - at);
            benchmark::DoNotOptimize(read_file_exact_at(*file, at, std::span(chunk).first(n)));
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file->size()));
}
BENCHMARK(BM_ReadFile)->Name("Read/file")->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Inspect(benchmark::State& state) {
    const std::string& path = store_path();
    const double floor = floor_seconds();
    double total = 0;
    int64_t peak_rise_kib = 0;
    InspectReport report;
    bench::RunMeter reads;
    reads.count_reads_of({path}, "");
    for (auto _ : state) {
        state.PauseTiming();
        report = InspectReport{};
        reads.start();
        const int64_t before = status_kib("VmRSS");
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        report = inspect_pst(path, standard_reader_limits());
        total += seconds_since(start);
        state.PauseTiming();
        reads.stop();
        peak_rise_kib = std::max(peak_rise_kib, status_kib("VmHWM") - before);
        state.ResumeTiming();
    }
    if (report.status != InspectStatus::passed) return state.SkipWithError(write_inspect_text(report).c_str());
    // The open file's own maps, for comparison with the peak.
    auto file = open_pst(make_file_source(std::move(open_input_file(path).value())), standard_reader_limits());
    const double maps_mb =
        file ? static_cast<double>(file->node_map.size() * sizeof(NodeEntry) + file->block_map.size() * sizeof(BlockEntry)) / 1e6
             : 0;
    const double size = static_cast<double>(report.input->size_bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * report.input->size_bytes));
    state.counters["messages"] = static_cast<double>(report.store->item_count);
    state.counters["blocks"] = static_cast<double>(report.integrity.blocks.total);
    state.counters["file_MB"] = size / 1e6;
    state.counters["x_floor"] = total / static_cast<double>(state.iterations()) / floor;
    const double per_run = total / static_cast<double>(state.iterations());
    if (openssl_seconds() > 0) state.counters["x_openssl"] = per_run / openssl_seconds();
    if (cat_seconds() > 0) state.counters["x_cat"] = per_run / cat_seconds();
    state.counters["peak_rss_MB"] = static_cast<double>(peak_rise_kib) / 1024.0;
    state.counters["maps_MB"] = maps_mb;
    bench::report_reads(state, reads, report.input->size_bytes);
}
BENCHMARK(BM_Inspect)->Name("Inspect/path")->Unit(benchmark::kMillisecond)->Iterations(3);

// Where pffexport writes, named for this process.
std::string pff_target() {
    return output_final_path(bench_dir(), "kelvane-inspect-pff-" + std::to_string(::getpid()));
}

// An independent reader on the same file, timed as a whole process.
void run_independent(benchmark::State& state, const std::string& tool, const std::string& arguments) {
    if (std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) != 0) {
        return state.SkipWithError((tool + " is not installed").c_str());
    }
    const std::string& path = store_path();
    const std::string out = pff_target();
    for (auto _ : state) {
        std::filesystem::remove_all(out + ".export");
        const std::string command = tool + " " + arguments + " '" + path + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) return state.SkipWithError((tool + " failed").c_str());
    }
    std::filesystem::remove_all(out + ".export");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(path)));
}

void BM_Pffinfo(benchmark::State& state) { run_independent(state, "pffinfo", ""); }
BENCHMARK(BM_Pffinfo)->Name("Independent/pffinfo")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_Pffexport(benchmark::State& state) {
    run_independent(state, "pffexport", "-q -t '" + pff_target() + "'");
}
BENCHMARK(BM_Pffexport)->Name("Independent/pffexport")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
