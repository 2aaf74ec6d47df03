// Opening the message store of a generated store, folder tree check included:
// one folder of 10,000 and 100,000 messages, and 1,000 and 10,000 folders
// (all below the IPM subtree, or 100 top folders of up to 100 subfolders).
// The store is built once, in memory; each iteration opens the file over it
// and opens its message store. Counters: messages, folders, image_MB,
// peak_rss_MB (the rise of the process's peak resident memory during one
// open).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "kelvane/pst-format/messaging/message_store.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"

#include "generators/store_plans.hpp"
#include "peak_memory.hpp"

namespace {

using kelvane::testing::reset_peak;
using kelvane::testing::status_kib;

using namespace kelvane;

size_t count_folders(const std::vector<CheckedFolder>& folders) {
    size_t n = folders.size();
    for (const auto& f : folders) n += count_folders(f.children);
    return n;
}

void measure_open(benchmark::State& state, const StorePlan& plan) {
    auto image = build_store_image(plan);
    if (!image) {
        state.SkipWithError(image.error().to_string().c_str());
        return;
    }
    int64_t peak_rise_kib = 0;
    size_t folders = 0;
    uint64_t messages = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ::malloc_trim(0);
        const bool measured = reset_peak();
        const int64_t before = status_kib("VmRSS");
        state.ResumeTiming();
        auto file = open_pst(std::span<const uint8_t>(*image), standard_reader_limits());
        if (!file) {
            state.SkipWithError(file.error().to_string().c_str());
            return;
        }
        auto store = open_message_store(*file);
        state.PauseTiming();
        if (!store) {
            state.SkipWithError(store.error().to_string().c_str());
            return;
        }
        folders = count_folders(store->folders);
        messages = 0;
        for (const auto& f : store->folders) messages += f.content_count;
        if (measured) peak_rise_kib = std::max(peak_rise_kib, status_kib("VmHWM") - before);
        state.ResumeTiming();
    }
    state.counters["folders"] = static_cast<double>(folders);
    state.counters["messages"] = static_cast<double>(messages);
    state.counters["image_MB"] = static_cast<double>(image->size()) / (1024.0 * 1024.0);
    state.counters["peak_rss_MB"] = static_cast<double>(peak_rise_kib) / 1024.0;
}

void BM_OpenStoreMessagesInOneFolder(benchmark::State& state) {
    measure_open(state, bench::open_bench_messages_plan(state.range(0)));
}

void BM_OpenStoreFolders(benchmark::State& state) {
    measure_open(state, bench::open_bench_folders_plan(state.range(0), state.range(1) != 0));
}

BENCHMARK(BM_OpenStoreMessagesInOneFolder)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenStoreFolders)
    ->ArgNames({"folders", "nested"})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
