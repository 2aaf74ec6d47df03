// The viewer through the exported functions, on a generated store with one
// folder of 1,000,000 small messages (written once to a temporary file, warm
// in the page cache):
//   OpenAndFirstPage  kv_open, then the folder's first page of 100 rows
//                     (reads every message's summary once), then kv_close
//   CachedPage        a page of 100 rows in the middle of the cached folder
//   CachedQueryPage   the same with a query (lower-cased forms cached)
//   FirstSearch       kv_open, a search over all messages, kv_close
//   CachedSearch      a search over the cached rows
// Counters: messages, heap_MB (the heap one open file holds with its rows and
// their lower-cased forms cached), heap_bytes_per_row.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kelvane.h"
#include "kelvane/pst-writer/store/new_store.hpp"

#include "generators/store_plans.hpp"

namespace {

// Bytes of heap in use, mmapped chunks included.
double heap_bytes() {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

constexpr int64_t kMessages = 1'000'000;

// The store file, built on first use and removed at exit.
struct StoreFile {
    std::string path;
    std::string error;
    StoreFile() {
        auto image = kelvane::build_store_image(kelvane::bench::open_bench_messages_plan(kMessages));
        if (!image) {
            error = image.error().to_string();
            return;
        }
        path = (std::filesystem::temp_directory_path() / ("kelvane-viewer-bench-" + std::to_string(::getpid()) + ".pst"))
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

// The Inbox's NID: the only top folder besides Deleted Items.
std::string inbox_request(const char* overview, const std::string& rest) {
    const std::string o(overview);
    const size_t at = o.find("\"name\":\"Inbox\"");
    const size_t nid = o.rfind("{\"nid\":", at) + 7;
    return "{\"op\":\"page\",\"folder\":" + o.substr(nid, o.find(',', nid) - nid) + rest + "}";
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
    for (auto _ : state) {
        uint64_t h = 0;
        if (!ok(state, kv_open(store().path.c_str(), &h, nullptr), nullptr)) return;
        char* json = nullptr;
        if (!ok(state, kv_call(h, "{\"op\":\"search\",\"query\":\"message 99999\",\"limit\":100}", &json), json)) return;
        benchmark::DoNotOptimize(json);
        kv_free(json);
        kv_close(h);
    }
    state.counters["messages"] = static_cast<double>(kMessages);
}

BENCHMARK(OpenAndFirstPage)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(FirstSearch)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(CachedPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(CachedQueryPage)->Unit(benchmark::kMillisecond);
BENCHMARK(CachedSearch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
