// Repair over a generated store (the build benchmark's messages) damaged by
// one message node taken out of the node B-tree, so that its folder lists a
// missing message: the damage scan alone over the store in memory, and whole
// runs with an output (hash, lenient open, scan, placement, the recovered
// store built in memory by the merge builder and written, inspected,
// scanned again, reconciled, hashes again, commit) into a temporary
// directory. Counters: recovered (messages), source_MB, MB_per_s (of the
// source), peak_RSS_MB (resident peak during the run, when the kernel lets it
// be reset) and run_RSS_MB (that peak less the resident size before the run).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-repair/run/repair_run.hpp"
#include "kelvane/pst-repair/scan/damage_scan.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "kelvane/pst-writer/write_pst.hpp"
#include "peak_memory.hpp"

#include "generators/store_plans.hpp"

namespace {

using namespace kelvane;

struct Source {
    ~Source() {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    std::string path;
    std::vector<uint8_t> image;
};

Source& source_of(int64_t messages) {
    static std::map<int64_t, std::unique_ptr<Source>> sources;
    auto& slot = sources[messages];
    if (slot) return *slot;
    slot = std::make_unique<Source>();
    auto built = build_store_nodes(bench::build_bench_plan(messages));
    if (!built) throw std::runtime_error(built.error().to_string());
    auto first_message = std::find_if(built->nodes.begin(), built->nodes.end(),
                                      [](const OutputNode& n) { return (n.nid & 0x1F) == 0x04; });
    if (first_message != built->nodes.end()) built->nodes.erase(first_message);
    NodeListSource<WriterError> nodes(std::move(built->nodes));
    auto image = write_pst_file<WriterError>(nodes, built->crypt_method, InMemoryImage{},
                                             [](NdbWriteError e) { return WriterError(std::move(e)); });
    if (!image) throw std::runtime_error(image.error().to_string());
    slot->image = std::move(*image);
    slot->path = (std::filesystem::temp_directory_path() /
                  ("kelvane-repair-bench-" + std::to_string(::getpid()) + "-" + std::to_string(messages) + ".pst"))
                     .string();
    std::ofstream(slot->path, std::ios::binary)
        .write(reinterpret_cast<const char*>(slot->image.data()), std::streamsize(slot->image.size()));
    return *slot;
}

// Args: messages.
void BM_RepairScan(benchmark::State& state) {
    Source& s = source_of(state.range(0));
    uint64_t missing = 0;
    for (auto _ : state) {
        auto opened = open_pst_with_problems(PstSource(std::span<const uint8_t>(s.image)), standard_reader_limits());
        if (!opened) {
            state.SkipWithError(opened.error().to_string().c_str());
            break;
        }
        const DamageScan scan = scan_store_damage(opened->file, opened->problems, standard_reader_limits());
        missing = scan.missing.size();
    }
    state.counters["missing"] = static_cast<double>(missing);
    state.counters["messages_per_s"] = benchmark::Counter(
        static_cast<double>(state.range(0)) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The whole operation with an output. Args: messages.
void BM_RepairRun(benchmark::State& state) {
    Source& s = source_of(state.range(0));
    const std::string out = s.path + ".recovered.pst";
    uint64_t recovered = 0;
    double seconds = 0;
    int64_t peak_kib = -1;
    int64_t base_kib = -1;
    for (auto _ : state) {
        std::filesystem::remove(out);
        const bool reset = testing::reset_peak();
        base_kib = testing::status_kib("VmRSS");
        const auto begin = std::chrono::steady_clock::now();
        const RepairOutcome outcome = repair_pst_file(s.path, out, standard_reader_limits());
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (reset) peak_kib = testing::status_kib("VmHWM");
        if (!outcome) {
            state.SkipWithError(outcome.error().to_string().c_str());
            break;
        }
        recovered = outcome->counts.messages_recovered;
    }
    std::filesystem::remove(out);
    state.counters["recovered"] = static_cast<double>(recovered);
    state.counters["source_MB"] = static_cast<double>(s.image.size()) / (1 << 20);
    state.counters["MB_per_s"] = static_cast<double>(s.image.size()) / (1 << 20) / seconds;
    if (peak_kib >= 0) {
        state.counters["peak_RSS_MB"] = static_cast<double>(peak_kib) / 1024;
        state.counters["run_RSS_MB"] = static_cast<double>(peak_kib - base_kib) / 1024;
    }
}

}  // namespace

BENCHMARK(BM_RepairScan)->ArgNames({"messages"})->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RepairRun)
    ->ArgNames({"messages"})
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK_MAIN();
