// The viewer through the exported functions, on generated stores with one
// folder of 1,000,000 small messages and one of 100,000 (written once to
// temporary files, warm in the page cache):
//   OpenAndFirstPage  kv_open, then the folder's first page of 100 rows
//                     (reads every message's summary once), then kv_close
//   CachedPage        a page of 100 rows in the middle of the cached folder
//   CachedQueryPage   the same with a query (lower-cased forms cached)
//   FirstSearch       kv_open, a search over all messages, kv_close;
//                     x_load is its time over the mailbox load of the same
//                     store (open and load_mailbox), timed in the same run
//   CachedSearch      a search over the cached rows
//   FirstPage100k     the cold first page of the 100,000-message folder
//                     (kv_open, page, kv_close); x_table is its time over
//                     reading that folder's contents table alone (open and
//                     the table context with all its rows), timed in the
//                     same run
// Counters: messages, heap_MB (the heap one open file holds with its rows and
// their lower-cased forms cached), heap_bytes_per_row, peak_rss_MB (the resident
// peak of each run, the largest of the runs: bench::RunMeter), read_per_byte
// (bytes read in one cold run per byte of the store file).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "kelvane.h"
#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/messaging/node_access.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "kelvane/pst-split/mailbox.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "bench_report.hpp"
#include "peak_memory.hpp"

#include "generators/store_plans.hpp"

namespace {

// Bytes of heap in use, mmapped chunks included.
double heap_bytes() {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

constexpr int64_t kMessages = 1'000'000;

constexpr int64_t kFolderMessages = 100'000;

// A store file of one folder of `messages`, built on first use and removed
// at exit.
struct StoreFile {
    std::string path;
    std::string error;
    explicit StoreFile(int64_t messages = kMessages) {
        auto image = kelvane::build_store_image(kelvane::bench::open_bench_messages_plan(messages));
        if (!image) {
            error = image.error().to_string();
            return;
        }
        path = (std::filesystem::temp_directory_path() /
                ("kelvane-viewer-bench-" + std::to_string(messages) + "-" + std::to_string(::getpid()) + ".pst"))
                   .string();
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(image->data()), static_cast<std::streamsize>(image->size()));
        if (!out.flush()) error = "cannot write " + path;
    }
    ~StoreFile() {
        if (!path.empty()) std::filesystem::remove(path);
    }
};

const StoreFile& store() {
    static StoreFile file;
    return file;
}

const StoreFile& folder_store() {
    static StoreFile file(kFolderMessages);
    return file;
}

// The Inbox's NID: the only top folder besides Deleted Items.
std::string inbox_nid_text(const char* overview) {
    const std::string o(overview);
    const size_t at = o.find("\"name\":\"Inbox\"");
    const size_t nid = o.rfind("{\"nid\":", at) + 7;
    return o.substr(nid, o.find(',', nid) - nid);
}

std::string inbox_request(const char* overview, const std::string& rest) {
    return "{\"op\":\"page\",\"folder\":" + inbox_nid_text(overview) + rest + "}";
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

kelvane::PstFile open_store_file(const std::string& path) {
    auto input = kelvane::open_input_file(path);
    if (!input) throw std::runtime_error("cannot open " + path);
    auto file = kelvane::open_pst(kelvane::make_file_source(std::move(*input)), kelvane::standard_reader_limits());
    if (!file) throw std::runtime_error(file.error().to_string());
    return std::move(*file);
}

// The floors, each timed once per process (after one warm-up) and cached.
// Reading the 100,000-message folder's contents table alone: the open and
// the table context with every row.
double contents_table_seconds() {
    static const double s = [] {
        char* overview = nullptr;
        uint64_t h = 0;
        if (kv_open(folder_store().path.c_str(), &h, &overview) != 0) throw std::runtime_error("kv_open");
        const uint32_t inbox = static_cast<uint32_t>(std::stoul(inbox_nid_text(overview)));
        kv_free(overview);
        kv_close(h);
        const auto once = [&] {
            const kelvane::PstFile file = open_store_file(folder_store().path);
            auto table = kelvane::open_node_table_context(file, kelvane::nid::contents_table(inbox));
            if (!table || !*table || (*table)->row_count() != static_cast<size_t>(kFolderMessages))
                throw std::runtime_error("contents table");
        };
        once();
        const auto start = std::chrono::steady_clock::now();
        once();
        return seconds_since(start);
    }();
    return s;
}

// The mailbox load of the 1,000,000-message store: the open and load_mailbox.
double mailbox_load_seconds() {
    static const double s = [] {
        const auto once = [] {
            const kelvane::PstFile file = open_store_file(store().path);
            auto mailbox = kelvane::load_mailbox(file);
            if (!mailbox) throw std::runtime_error(mailbox.error().to_string());
        };
        once();
        const auto start = std::chrono::steady_clock::now();
        once();
        return seconds_since(start);
    }();
    return s;
}

// Bytes read in one run (every thread) per byte of the store file.
double read_per_byte(const kelvane::bench::RunMeter& meter, const std::string& path) {
    return static_cast<double>(meter.bytes_read_per_run()) / static_cast<double>(std::filesystem::file_size(path));
}

bool ok(benchmark::State& state, int32_t status, char* json) {
    if (status == 0) return true;
    state.SkipWithError(json ? json : "no text");
    kv_free(json);
    return false;
}

void OpenAndFirstPage(benchmark::State& state) {
    if (!store().error.empty()) return state.SkipWithError(store().error.c_str());
    for (auto _ : state) {
        uint64_t h = 0;
        char* overview = nullptr;
        if (!ok(state, kv_open(store().path.c_str(), &h, &overview), overview)) return;
        char* page = nullptr;
        if (!ok(state, kv_call(h, inbox_request(overview, ",\"limit\":100").c_str(), &page), page)) return;
        benchmark::DoNotOptimize(page);
        kv_free(page);
        kv_free(overview);
        kv_close(h);
    }
    state.counters["messages"] = static_cast<double>(kMessages);
}

// One open file with its rows loaded, for the cached benchmarks.
struct OpenStore {
    uint64_t handle = 0;
    std::string page_request, query_request;
    double heap_mb = 0;
    OpenStore() {
        const double before = heap_bytes();
        char* overview = nullptr;
        if (kv_open(store().path.c_str(), &handle, &overview) != 0) return;
        page_request = inbox_request(overview, ",\"offset\":500000,\"limit\":100");
        query_request = inbox_request(overview, ",\"offset\":10,\"limit\":100,\"query\":\"MESSAGE 12\"");
        kv_free(overview);
        for (const std::string& request : {page_request, query_request}) {
            char* page = nullptr;
            kv_call(handle, request.c_str(), &page);
            kv_free(page);
        }
        heap_mb = (heap_bytes() - before) / (1024.0 * 1024.0);
    }
};

const OpenStore& open_store() {
    static OpenStore open;
    return open;
}

void run_cached(benchmark::State& state, const std::string& request) {
    if (!store().error.empty()) return state.SkipWithError(store().error.c_str());
    const OpenStore& open = open_store();
    for (auto _ : state) {
        char* json = nullptr;
        if (!ok(state, kv_call(open.handle, request.c_str(), &json), json)) return;
        benchmark::DoNotOptimize(json);
        kv_free(json);
    }
    state.counters["messages"] = static_cast<double>(kMessages);
    state.counters["heap_MB"] = open.heap_mb;
    state.counters["heap_bytes_per_row"] = open.heap_mb * 1024 * 1024 / static_cast<double>(kMessages);
}

void CachedPage(benchmark::State& state) { run_cached(state, open_store().page_request); }
void CachedQueryPage(benchmark::State& state) { run_cached(state, open_store().query_request); }
void CachedSearch(benchmark::State& state) {
    run_cached(state, "{\"op\":\"search\",\"query\":\"message 99999\",\"limit\":100}");
}

void FirstSearch(benchmark::State& state) {
    if (!store().error.empty()) return state.SkipWithError(store().error.c_str());
    const double floor = mailbox_load_seconds();
    double total = 0;
    kelvane::bench::RunMeter meter;
    for (auto _ : state) {
        state.PauseTiming();
        meter.start();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        uint64_t h = 0;
        if (!ok(state, kv_open(store().path.c_str(), &h, nullptr), nullptr)) return;
        char* json = nullptr;
        if (!ok(state, kv_call(h, "{\"op\":\"search\",\"query\":\"message 99999\",\"limit\":100}", &json), json)) return;
        benchmark::DoNotOptimize(json);
        kv_free(json);
        kv_close(h);
        total += seconds_since(start);
        state.PauseTiming();
        meter.stop();
        state.ResumeTiming();
    }
    state.counters["messages"] = static_cast<double>(kMessages);
    state.counters["load_ms"] = floor * 1000;
    state.counters["x_load"] = total / static_cast<double>(state.iterations()) / floor;
    state.counters["peak_rss_MB"] = static_cast<double>(meter.peak_kib()) / 1024.0;
    state.counters["read_per_byte"] = read_per_byte(meter, store().path);
}

void FirstPage100k(benchmark::State& state) {
    if (!folder_store().error.empty()) return state.SkipWithError(folder_store().error.c_str());
    const double floor = contents_table_seconds();
    double total = 0;
    kelvane::bench::RunMeter meter;
    for (auto _ : state) {
        state.PauseTiming();
        meter.start();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        uint64_t h = 0;
        char* overview = nullptr;
        if (!ok(state, kv_open(folder_store().path.c_str(), &h, &overview), overview)) return;
        char* page = nullptr;
        if (!ok(state, kv_call(h, inbox_request(overview, ",\"limit\":100").c_str(), &page), page)) return;
        benchmark::DoNotOptimize(page);
        kv_free(page);
        kv_free(overview);
        kv_close(h);
        total += seconds_since(start);
        state.PauseTiming();
        meter.stop();
        state.ResumeTiming();
    }
    state.counters["messages"] = static_cast<double>(kFolderMessages);
    state.counters["table_ms"] = floor * 1000;
    state.counters["x_table"] = total / static_cast<double>(state.iterations()) / floor;
    state.counters["peak_rss_MB"] = static_cast<double>(meter.peak_kib()) / 1024.0;
    state.counters["read_per_byte"] = read_per_byte(meter, folder_store().path);
}

BENCHMARK(OpenAndFirstPage)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(FirstSearch)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(CachedPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(CachedQueryPage)->Unit(benchmark::kMillisecond);
BENCHMARK(CachedSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(FirstPage100k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
