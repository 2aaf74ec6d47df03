// Building a new store from a plan and writing it: 10,000 and 100,000
// messages (ten folders; every message with a text body and two recipients,
// one in fifty with a 20 KB attachment), into memory (build_store_image) and
// into a file (build_store_nodes, then the NDB writer over a scratch file).
// Counters: messages, output_MB, peak_rss_MB (the peak resident size of each
// run, the plan included), x_floor (the time over `cat` copying a file of the
// same bytes).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kelvane/pst-reader/file/file_commit.hpp"
#include "kelvane/pst-reader/storage/output_storage.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "kelvane/pst-writer/write_pst.hpp"

#include "bench_report.hpp"
#include "generators/store_plans.hpp"

namespace {

using namespace kelvane;

// The floor: `cat` copying a file of the plan's store (written once, outside
// the timed runs).
double store_copy_floor(const StorePlan& plan) {
    auto image = build_store_image(plan);
    if (!image) return 0;
    const std::string path = output_final_path(scratch_directory(), "kelvane-store-build-floor-" + std::to_string(::getpid()) + ".pst");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image->data()), std::streamsize(image->size()));
    const double seconds = bench::copy_floor_seconds(path);
    std::filesystem::remove(path);
    return seconds;
}

template <class Run>
void measure(benchmark::State& state, Run run) {
    const int64_t messages = state.range(0);
    const StorePlan plan = bench::build_bench_plan(messages);
    bench::RunMeter meter;
    meter.without_read_count();
    uint64_t output = 0;
    for (auto _ : state) {
        state.PauseTiming();
        meter.start();
        state.ResumeTiming();
        auto written = run(plan);
        state.PauseTiming();
        meter.stop();
        if (!written) {
            state.SkipWithError(written.error().to_string().c_str());
            return;
        }
        output = *written;
        state.ResumeTiming();
    }
    bench::report_runs(state, meter, {}, store_copy_floor(plan));
    state.counters["messages"] = static_cast<double>(messages);
    state.counters["output_MB"] = static_cast<double>(output) / (1024.0 * 1024.0);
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
