// Building a new store from a plan and writing it: 10,000 and 100,000
// messages (ten folders; every message with a text body and two recipients,
// one in fifty with a 20 KB attachment), into memory (build_store_image) and
// into a file (build_store_nodes, then the NDB writer over a scratch file).
// Counters: messages, output_MB, peak_rss_MB (the rise of the process's peak
// resident memory during one build and write, the plan excluded).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "kelvane/pst-reader/file/file_commit.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "kelvane/pst-writer/write_pst.hpp"

#include "generators/store_plans.hpp"
#include "peak_memory.hpp"

namespace {

using kelvane::testing::reset_peak;
using kelvane::testing::status_kib;

using namespace kelvane;

template <class Run>
void measure(benchmark::State& state, Run run) {
    const int64_t messages = state.range(0);
    const StorePlan plan = bench::build_bench_plan(messages);
    int64_t peak_rise_kib = 0;
    uint64_t output = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ::malloc_trim(0);  // what earlier runs freed must not hide this run's peak
        const bool measured = reset_peak();
        const int64_t before = status_kib("VmRSS");
        state.ResumeTiming();
        auto written = run(plan);
        state.PauseTiming();
        if (!written) {
            state.SkipWithError(written.error().to_string().c_str());
            return;
        }
        output = *written;
        if (measured) peak_rise_kib = std::max(peak_rise_kib, status_kib("VmHWM") - before);
        state.ResumeTiming();
    }
    state.counters["messages"] = static_cast<double>(messages);
    state.counters["output_MB"] = static_cast<double>(output) / (1024.0 * 1024.0);
    state.counters["peak_rss_MB"] = static_cast<double>(peak_rise_kib) / 1024.0;
    state.SetItemsProcessed(messages * state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(output) * state.iterations());
}

void BM_BuildStoreImage(benchmark::State& state) {
    measure(state, [](const StorePlan& plan) -> WriterResult<uint64_t> {
        auto image = build_store_image(plan);
        if (!image) return std::unexpected(std::move(image).error());
        return image->size();
    });
}

void BM_BuildStoreToFile(benchmark::State& state) {
    measure(state, [](const StorePlan& plan) -> WriterResult<uint64_t> {
        auto built = build_store_nodes(plan);
        if (!built) return std::unexpected(std::move(built).error());
        auto scratch = create_scratch_file();
        if (!scratch) return std::unexpected(WriterError(NdbWriteError::io("scratch", scratch.error().message())));
        NodeListSource<WriterError> source(std::move(built->nodes));
        auto written = write_pst_file<WriterError>(source, built->crypt_method, new_output_file(std::move(*scratch)),
                                                   [](NdbWriteError e) { return WriterError(std::move(e)); });
        if (!written) return std::unexpected(std::move(written).error());
        auto file = finish_output_file(std::move(written->file));
        if (!file) return std::unexpected(WriterError(NdbWriteError::io("output", file.error().message())));
        return written->length;
    });
}

BENCHMARK(BM_BuildStoreImage)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BuildStoreToFile)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
