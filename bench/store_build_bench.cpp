// Building a new store from a plan and writing it: 10,000 and 100,000
// messages (ten folders; every message with a text body and two recipients,
// one in fifty with a 20 KB attachment), into memory (build_store_image) and
// into a scratch file (write_store_file).
// Counters: messages, output_MB, peak_rss_MB (the peak resident size of each
// run, the plan included), x_floor (the time over `cat` copying a file of the
// same bytes).
//
// With KELVANE_BENCH_BUILD_MESSAGES=N (for instance 1000000) it also builds a
// store of N messages of the same shape from a plan that holds no message
// (its folders hand messages out one by one), into a named file in the
// scratch directory, and inspects it:
//   BuildStoreLarge/stream/N the streaming builder hands the nodes to the
//                            NDB writer over the file in NID order
// Counters: output_MB, peak_rss_MB and rss_per_output (the build's peak over
// the file's size), baseline_rss_MB (the resident size when the build
// starts, inside the peak), x_cat (the build's time over `cat` of the file),
// writer_bookkeeping_MB (what the NDB writer holds for the whole file when
// it ends), inspect_seconds,
// inspect_peak_rss_MB and inspect_x_cat. Before it runs, the
// source-backed plan of 2,000 messages must give the store of the held plan
// byte for byte (SHA-256 of both images). The file is removed afterwards.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvane/pst-reader/file/file_commit.hpp"
#include "kelvane/pst-reader/file/sha256.hpp"
#include "kelvane/pst-reader/report/inspect.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-reader/storage/output_storage.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "kelvane/pst-writer/store/store_node_stream.hpp"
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
        KV_TRY_ASSIGN(const auto image, build_store_image(plan));
        return image.size();
    });
}

void BM_BuildStoreToFile(benchmark::State& state) {
    measure(state, [](const StorePlan& plan) -> WriterResult<uint64_t> {
        auto scratch = create_scratch_file();
        if (!scratch) return std::unexpected(WriterError(NdbWriteError::io("scratch", scratch.error().message())));
        KV_TRY_ASSIGN(WrittenFile written, write_store_file(plan, new_output_file(std::move(*scratch)), default_pool_workers()));
        auto file = finish_output_file(std::move(written.file));
        if (!file) return std::unexpected(WriterError(NdbWriteError::io("output", file.error().message())));
        return written.length;
    });
}

// The source-backed plan gives the held plan's store, byte for byte; the
// error text otherwise.
std::string check_source_plan(int64_t messages) {
    auto held = build_store_image(bench::build_bench_plan(messages));
    auto sourced = build_store_image(bench::build_bench_source_plan(messages));
    if (!held) return "held plan: " + held.error().to_string();
    if (!sourced) return "source-backed plan: " + sourced.error().to_string();
    Sha256 sha;
    const std::string a = sha256_hex(sha.digest(*held));
    const std::string b = sha256_hex(sha.digest(*sourced));
    if (a != b) return "the source-backed plan's store differs from the held plan's (" + a + " / " + b + ")";
    return {};
}

// The writer's bookkeeping at the end of the last run.
size_t g_writer_bookkeeping = 0;

// What write_store_file does, with the writer's session at hand to read its
// bookkeeping when it ends.
WriterResult<WrittenFile> write_through_stream(const StorePlan& plan, OutputFile out) {
    KV_TRY_ASSIGN(auto stream, stream_store_nodes(plan, default_pool_workers()));
    PstWriteSession session = PstWriteSession::into_file(stream.crypt_method(), std::move(out));
    for (;;) {
        KV_TRY_ASSIGN(std::optional<OutputNode> node, stream.next_node());
        if (!node) break;
        if (auto written = session.write_node(*node); !written) return std::unexpected(WriterError(std::move(written).error()));
    }
    if (auto finished = session.finish(); !finished) return std::unexpected(WriterError(std::move(finished).error()));
    g_writer_bookkeeping = session.bookkeeping_bytes();
    return session.take_file();
}

void BM_BuildStoreLarge(benchmark::State& state) {
    const int64_t messages = state.range(0);
    if (const std::string problem = check_source_plan(2000); !problem.empty()) return state.SkipWithError(problem.c_str());
    const StorePlan plan = bench::build_bench_source_plan(messages);
    const std::string directory = scratch_directory();
    const std::string name = "kelvane-store-build-large-" + std::to_string(::getpid()) + ".pst";
    const std::string path = output_partial_path(directory, name);
    bench::RunMeter meter;
    meter.without_read_count();
    uint64_t output = 0;
    double inspect_seconds = 0;
    int64_t inspect_peak_kib = 0;
    int64_t baseline_kib = 0;
    std::string failure;
    for (auto _ : state) {
        state.PauseTiming();
        remove_partial_file(directory, name);
        auto out = create_partial_file(directory, name);
        if (!out) {
            failure = "cannot create " + path + ": " + out.error().message();
            break;
        }
        meter.start();
        baseline_kib = testing::status_kib("VmRSS");
        state.ResumeTiming();
        auto written = write_through_stream(plan, std::move(*out));
        IoResult<void> synced;
        if (written) synced = sync_output_file(std::move(written->file));
        state.PauseTiming();
        meter.stop();
        if (!written) {
            failure = written.error().to_string();
            break;
        }
        if (!synced) {
            failure = "cannot finish " + path + ": " + synced.error().message();
            break;
        }
        output = written->length;

        ::malloc_trim(0);
        testing::reset_peak();
        const auto started = std::chrono::steady_clock::now();
        const InspectReport report = inspect_pst(path, standard_reader_limits());
        inspect_seconds = bench::seconds_between(started, std::chrono::steady_clock::now());
        inspect_peak_kib = std::max(inspect_peak_kib, testing::status_kib("VmHWM"));
        if (report.status != InspectStatus::passed) {
            failure = "inspection of the built store did not pass (" + std::to_string(report.errors_total) + " errors)";
            break;
        }
        state.ResumeTiming();
    }
    if (failure.empty()) {
        bench::report_runs(state, meter, {path});
        const double output_mb = static_cast<double>(output) / (1024.0 * 1024.0);
        state.counters["messages"] = static_cast<double>(messages);
        state.counters["output_MB"] = output_mb;
        state.counters["rss_per_output"] = static_cast<double>(meter.peak_kib()) / 1024.0 / output_mb;
        state.counters["baseline_rss_MB"] = static_cast<double>(baseline_kib) / 1024.0;
        state.counters["writer_bookkeeping_MB"] = static_cast<double>(g_writer_bookkeeping) / (1024.0 * 1024.0);
        state.counters["inspect_seconds"] = inspect_seconds;
        state.counters["inspect_peak_rss_MB"] = static_cast<double>(inspect_peak_kib) / 1024.0;
        const bench::ToolTimes tools = bench::time_tools({path});
        if (tools.cat > 0) state.counters["inspect_x_cat"] = inspect_seconds / tools.cat;
        state.SetItemsProcessed(messages * state.iterations());
        state.SetBytesProcessed(static_cast<int64_t>(output) * state.iterations());
    }
    remove_partial_file(directory, name);
    if (!failure.empty()) state.SkipWithError(failure.c_str());
}

BENCHMARK(BM_BuildStoreImage)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BuildStoreToFile)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    if (const char* large = std::getenv("KELVANE_BENCH_BUILD_MESSAGES"); large != nullptr && *large != '\0') {
        const int64_t messages = std::strtoll(large, nullptr, 10);
        if (messages > 0) {
            benchmark::RegisterBenchmark("BuildStoreLarge/stream", BM_BuildStoreLarge)
                ->Arg(messages)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
