// Table contexts of 10 thousand, 100 thousand and 1 million rows, laid out
// like a folder's contents table (row matrix in a subnode, a subject string
// and a binary value in the heap for every row): the time to open the table
// and to read every cell, and the memory the opened table and its values
// hold. Also every value of a property context with many properties.
//
// Memory is reported as the bytes allocated and still held by the opened
// table (and then by its values), next to the sizes of the row matrix and of
// the heap the table was opened from.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <map>
#include <memory>

#include "kelvane/pst-format/ltp/node_values.hpp"
#include "generators/table_fixtures.hpp"
#include "ltp_fixture.hpp"

namespace {

using namespace kelvane;
using Bytes = std::vector<uint8_t>;

// Bytes the allocator has handed out and not yet taken back.
uint64_t allocated_bytes() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

struct TableFixture {
    HeapOnNode heap;
    testing::TestTable table;
    uint64_t matrix_bytes = 0;
    uint64_t heap_bytes = 0;
};

std::unique_ptr<TableFixture> make_table(size_t rows) {
    auto f = std::make_unique<TableFixture>();
    f->table = bench::contents_table(rows);
    for (const auto& blk : f->table.matrix_blocks) f->matrix_bytes += blk.size();
    for (const auto& blk : f->table.heap_blocks) f->heap_bytes += blk.size();
    auto heap = open_heap_standard(f->table.heap_blocks);
    if (!heap) throw std::runtime_error(heap.error().to_string());
    f->heap = std::move(*heap);
    return f;
}

TableFixture& table_for(size_t rows) {
    static std::map<size_t, std::unique_ptr<TableFixture>> cache;
    auto& slot = cache[rows];
    if (!slot) slot = make_table(rows);
    return *slot;
}

SubnodeBlockReader matrix_reader(const testing::TestTable& t) {
    return [&t](uint32_t) -> FormatResult<std::vector<Bytes>> { return t.matrix_blocks; };
}

void BM_OpenTable(benchmark::State& state) {
    const size_t rows = static_cast<size_t>(state.range(0));
    TableFixture& f = table_for(rows);
    uint64_t growth = 0;
    for (auto _ : state) {
        const uint64_t before = allocated_bytes();
        auto tc = open_table_context(f.heap, standard_reader_limits().max_table_rows, matrix_reader(f.table));
        if (!tc || tc->row_count() != rows) state.SkipWithError("open failed");
        growth = allocated_bytes() - before;
        benchmark::DoNotOptimize(tc);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
    state.counters["matrix_MB"] = static_cast<double>(f.matrix_bytes) / 1e6;
    state.counters["heap_MB"] = static_cast<double>(f.heap_bytes) / 1e6;
    state.counters["held_MB"] = static_cast<double>(growth) / 1e6;
}

void BM_ReadTableValues(benchmark::State& state) {
    const size_t rows = static_cast<size_t>(state.range(0));
    TableFixture& f = table_for(rows);
    auto tc = open_table_context(f.heap, standard_reader_limits().max_table_rows, matrix_reader(f.table));
    if (!tc) {
        state.SkipWithError(tc.error().to_string().c_str());
        return;
    }
    uint64_t growth = 0, counted = 0;
    std::vector<CellValue> cells;
    for (auto _ : state) {
        const uint64_t before = allocated_bytes();
        NodeValueContext ctx(f.heap, {}, standard_reader_limits());
        auto values = read_table_values(ctx, *tc);
        if (!values) {
            state.SkipWithError(values.error().to_string().c_str());
            break;
        }
        growth = allocated_bytes() - before;
        counted = ctx.value_bytes;
        uint64_t sum = 0;
        for (size_t r = 0; r < values->row_count(); ++r) {
            values->row_cells(r, cells);
            for (const CellValue& c : cells) sum += c ? c->size() : 0;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows * bench::kTableColumns.size()));
    state.counters["rows_MB"] = static_cast<double>(tc->row_bytes().size()) / 1e6;
    state.counters["counted_MB"] = static_cast<double>(counted) / 1e6;
    state.counters["held_MB"] = static_cast<double>(growth) / 1e6;
}

BENCHMARK(BM_OpenTable)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadTableValues)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// A property context of n properties, half inline PT_LONG values and half
// strings of 40 bytes in the heap.
struct PcFixture {
    HeapOnNode heap;
    PropertyContext pc;
};

PcFixture& pc_for(size_t n) {
    static std::map<size_t, std::unique_ptr<PcFixture>> cache;
    auto& slot = cache[n];
    if (!slot) {
        auto heap = open_heap_standard(bench::many_properties_pc(n));
        auto pc = open_property_context(*heap);
        slot = std::make_unique<PcFixture>(PcFixture{std::move(*heap), std::move(*pc)});
    }
    return *slot;
}

void BM_ReadPropertyValues(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    PcFixture& f = pc_for(n);
    for (auto _ : state) {
        auto pc = open_property_context(f.heap);
        NodeValueContext ctx(f.heap, {}, standard_reader_limits());
        auto values = read_property_values(ctx, *pc);
        if (!values || values->size() != n) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(values);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

BENCHMARK(BM_ReadPropertyValues)->Arg(100)->Arg(1000)->Arg(30000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
