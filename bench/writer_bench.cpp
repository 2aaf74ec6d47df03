// Throughput of the node-database writer, into memory and into a file:
// unique data, one attachment repeated in many messages, and a million tiny
// nodes. Bytes processed are the node data handed to the writer; peak_rss_mb
// is the process's peak resident set after the run.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdint>
#include <vector>

#include "kelvane/pst-reader/file/file_commit.hpp"
#include "kelvane/pst-writer/write_pst.hpp"

#include "generators/node_streams.hpp"

namespace {

using namespace kelvane;

double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

// Runs the write of `count` nodes made by `make(i)`, into memory or a scratch file.
template <class Make>
void run(benchmark::State& state, bool to_file, uint64_t count, uint64_t bytes_per_node, const Make& make) {
    for (auto _ : state) {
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
        } else {
            auto image = write_pst_file(source, 1, InMemoryImage{});
            if (!image) {
                state.SkipWithError(image.error().to_string().c_str());
                return;
            }
            state.counters["file_mb"] = double(image->size()) / 1048576.0;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * count * bytes_per_node));
    state.counters["peak_rss_mb"] = peak_rss_mb();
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
