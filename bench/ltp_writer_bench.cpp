// The LTP writers on the hot paths of the store builder and of message
// copies: a contents-like table of 10 thousand, 100 thousand and 1 million
// rows (a subject string and a binary value in the heap for every row, the
// row matrix in a subnode), a property context with many properties, and a
// heap of small items.
#include <benchmark/benchmark.h>

#include "kelvane/pst-writer/ltp/heap_builder.hpp"
#include "kelvane/pst-writer/ltp/property_context_writer.hpp"
#include "kelvane/pst-writer/ltp/table_context_writer.hpp"

#include "generators/ltp_inputs.hpp"

namespace {

using namespace kelvane;
using Bytes = std::vector<uint8_t>;

void BM_WriteContentsTable(benchmark::State& state) {
    const auto rows = bench::contents_rows(static_cast<std::size_t>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        uint32_t counter = 1025;
        auto node = write_table_context(bench::kContentsColumns, rows, counter);
        if (!node) state.SkipWithError(node.error().to_string().c_str());
        bytes = 0;
        for (const auto& b : node->data) bytes += b.size();
        for (const auto& s : node->subnodes)
            for (const auto& c : s.data) bytes += c.size();
        benchmark::DoNotOptimize(node);
    }
    state.counters["rows/s"] = benchmark::Counter(double(state.range(0)) * double(state.iterations()),
                                                  benchmark::Counter::kIsRate);
    state.counters["output_bytes"] = double(bytes);
}
BENCHMARK(BM_WriteContentsTable)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_WritePropertyContext(benchmark::State& state) {
    const std::vector<LogicalProperty> props = bench::many_properties(state.range(0));
    for (auto _ : state) {
        uint32_t counter = 1025;
        auto node = write_property_context(props, counter);
        benchmark::DoNotOptimize(node);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WritePropertyContext)->Arg(100)->Arg(10'000)->Unit(benchmark::kMicrosecond);

void BM_HeapOfSmallItems(benchmark::State& state) {
    const Bytes item(12, 5);
    for (auto _ : state) {
        HeapBuilder heap;
        for (int64_t i = 0; i < state.range(0); ++i) benchmark::DoNotOptimize(add_heap_item(heap, item));
        auto blocks = finish_heap(std::move(heap), 0x7C, 0x20);
        benchmark::DoNotOptimize(blocks);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HeapOfSmallItems)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
