// Throughput of the node-database writer, into memory and into a file:
// unique data, one attachment repeated in many messages, and a million tiny
// nodes. Bytes processed are the node data handed to the writer; counters
// (bench_report.hpp): peak_rss_MB (per run), x_floor (the time of a run over
// `cat` copying the bytes it wrote).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvane/pst-reader/file/file_commit.hpp"
#include "kelvane/pst-writer/write_pst.hpp"

#include "bench_report.hpp"
#include "generators/node_streams.hpp"

namespace {

using namespace kelvane;

// Runs the write of `count` nodes made by `make(i)`, into memory or a scratch file.
template <class Make>
void run(benchmark::State& state, bool to_file, uint64_t count, uint64_t bytes_per_node, const Make& make) {
    bench::RunMeter meter;
    meter.without_read_count();
    OwnedFile last_file;  // the last run's output, for the floor
    std::vector<uint8_t> last_image;
    for (auto _ : state) {
        state.PauseTiming();
        last_file = OwnedFile();
        std::vector<uint8_t>().swap(last_image);
        meter.start();
        state.ResumeTiming();
        uint64_t i = 0;
        auto source = make_node_source<NdbWriteError>([&]() -> NodeItem<NdbWriteError> {
            if (i == count) return std::optional<OutputNode>{};
            return std::optional<OutputNode>{make(i++)};
        });
        if (to_file) {
            auto scratch = create_scratch_file();
            if (!scratch) {
                state.SkipWithError("no scratch file");
                return;
            }
            auto written = write_pst_file(source, 1, new_output_file(std::move(*scratch)));
            if (!written) {
                state.SkipWithError(written.error().to_string().c_str());
                return;
            }
            auto done = finish_output_file(std::move(written->file));
            benchmark::DoNotOptimize(done);
            state.counters["file_mb"] = double(written->length) / 1048576.0;
            if (done) last_file = std::move(*done);
        } else {
            auto image = write_pst_file(source, 1, InMemoryImage{});
            if (!image) {
                state.SkipWithError(image.error().to_string().c_str());
                return;
            }
            state.counters["file_mb"] = double(image->size()) / 1048576.0;
            last_image = std::move(*image);
        }
        state.PauseTiming();
        meter.stop();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * count * bytes_per_node));
    double floor = 0;
    const std::string near = scratch_directory() + "/kelvane-writer-bench-" + std::to_string(::getpid());
    if (last_file.is_open()) {
        floor = bench::copy_floor_seconds(bench::descriptor_path(last_file.fd()), near);
    } else if (!last_image.empty()) {
        std::ofstream(near, std::ios::binary).write(reinterpret_cast<const char*>(last_image.data()), std::streamsize(last_image.size()));
        floor = bench::copy_floor_seconds(near);
        std::filesystem::remove(near);
    }
    bench::report_runs(state, meter, {}, floor);
}

// 256 nodes of 1 MiB of unique data each.
void BM_UniqueData(benchmark::State& state) {
    const bool to_file = state.range(0) != 0;
    const size_t size = 1 << 20;
    const bench::UniqueDataNodes nodes(size);
    run(state, to_file, 256, size, nodes);
}

// One 5 MB attachment in 1,000 messages: stored once, read back and compared
// for every repeat.
void BM_RepeatedAttachment(benchmark::State& state) {
    const bool to_file = state.range(0) != 0;
    const bench::RepeatedAttachmentNodes nodes(5 * 1000 * 1000);
    run(state, to_file, 1000, 5 * 1000 * 1000 + 200, nodes);
}

// A million nodes of 100 bytes each.
void BM_TinyNodes(benchmark::State& state) {
    const bool to_file = state.range(0) != 0;
    const bench::TinyNodes nodes;
    run(state, to_file, 1000000, 100, nodes);
}

BENCHMARK(BM_UniqueData)->Arg(0)->Arg(1)->ArgName("file")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatedAttachment)->Arg(0)->Arg(1)->ArgName("file")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TinyNodes)->Arg(0)->Arg(1)->ArgName("file")->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
