// Opening a file: time and peak memory against the number of B-tree entries,
// on generated version-23 files of empty (cb 0) blocks, one node for every ten
// blocks. The files are written to $TMPDIR (default /tmp) by a child process,
// so that the generator's memory does not count, and removed at exit; they
// are read through the page cache, so the time is that of the reader, not of
// the disk.
//
// Sizes run by default: 100,000 and 1,000,000 blocks. The 10,000,000-block
// case writes a file of about 930 MB and needs about 1.5 GB of memory to
// generate; it runs only when KELVANE_BENCH_10M=1 is set.
//
// Counters: entries (node plus block map entries), peak_rss_MB (the rise of
// the process's peak resident memory during one open, the maps included) and
// bytes_per_entry (that rise divided by the entries), x_cat (the open's time
// over `cat` of the same file, timed in the same run).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "generators/image_fixtures.hpp"
#include "file_sink.hpp"
#include "pst_image.hpp"

#include "peak_memory.hpp"

namespace {

using kelvane::testing::reset_peak;
using kelvane::testing::status_kib;

using namespace kelvane;

std::string temp_dir() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

// Writes the file in a child process; returns its path.
std::string generate(int64_t blocks) {
    const std::string path = temp_dir() + "/kelvane-open-bench-" + std::to_string(::getpid()) + "-" +
                             std::to_string(blocks) + ".pst";
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            const testing::PstImageBuilder b = bench::empty_blocks_image(blocks);
            testing::FileSink sink(path);
            b.build_into(sink);
            std::_Exit(0);
        } catch (...) {
            std::_Exit(1);
        }
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    return path;
}

std::map<int64_t, std::string>& files() {
    static std::map<int64_t, std::string> f;
    return f;
}

const std::string& file_for(int64_t blocks) {
    std::string& path = files()[blocks];
    if (path.empty()) path = generate(blocks);
    return path;
}

// `cat` of the file, run as a process after one warm-up: the floor the open
// is set against (it reads only the B-tree pages, a small part of the file).
// 0 when cat does not run.
double cat_seconds(const std::string& path) {
    const std::string command = "cat '" + path + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return 0;
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return 0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_OpenPst(benchmark::State& state) {
    const int64_t blocks = state.range(0);
    const std::string& path = file_for(blocks);
    if (path.empty()) {
        state.SkipWithError("cannot generate the file");
        return;
    }
    auto input = open_input_file(path);
    if (!input) {
        state.SkipWithError("cannot open the file");
        return;
    }
    const double floor = cat_seconds(path);
    uint64_t entries = 0;
    int64_t peak_rise_kib = 0;
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const bool measured = reset_peak();
        const int64_t before = status_kib("VmRSS");
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        auto f = open_pst(*input, standard_reader_limits());
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        if (!f) {
            state.SkipWithError(f.error().to_string().c_str());
            return;
        }
        entries = f->node_map.size() + f->block_map.size();
        if (measured) peak_rise_kib = std::max(peak_rise_kib, status_kib("VmHWM") - before);
        benchmark::DoNotOptimize(f);
        state.ResumeTiming();
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["peak_rss_MB"] = static_cast<double>(peak_rise_kib) / 1024.0;
    state.counters["bytes_per_entry"] = entries ? static_cast<double>(peak_rise_kib) * 1024.0 / entries : 0;
    if (floor > 0) state.counters["x_cat"] = total / static_cast<double>(state.iterations()) / floor;
    state.SetItemsProcessed(static_cast<int64_t>(entries) * state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    auto* open = benchmark::RegisterBenchmark("BM_OpenPst", BM_OpenPst)->Unit(benchmark::kMillisecond);
    open->Arg(100'000)->Arg(1'000'000);
    const char* big = std::getenv("KELVANE_BENCH_10M");
    if (big && std::string(big) == "1") open->Arg(10'000'000);
    open->Iterations(3);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& [blocks, path] : files())
        if (!path.empty()) std::remove(path.c_str());
    return 0;
}
