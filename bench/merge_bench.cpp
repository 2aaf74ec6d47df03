// merge and convert on generated stores of about 1 GB each (50,000 messages
// in ten folders; every message with a text body, two recipients and an
// attachment of 20,000 bytes that no other message shares), warm in the page
// cache, each a whole command: run, verification, commit and report.
//   Merge/2x1GB     two stores, the second's folders partly matching the
//                   first's in another case
//   Convert/v36     a 1 GB store in the OST layout (4 KiB pages, compressed
//                   blocks where they shrink)
// Counters: read_passes (bytes this process read, over the bytes of every
// input and of the output), x_floor (the time over the floor: each input
// hashed seven times, which is what its hash, inspection, re-hash,
// reconciliation and summary read; the output written and forced to disk
// once and hashed five times), peak_rss_MB (the rise of peak resident memory
// during the command), messages.
// The stores are written once to $KELVANE_BENCH_DIR (default: the temporary
// directory) and kept for later runs.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include "../pst-merge/tests/v36_store.hpp"
#include "kelvane/pst-merge/convert.hpp"
#include "kelvane/pst-merge/merge_run.hpp"
#include "kelvane/pst-reader/file/file_commit.hpp"
#include "kelvane/pst-reader/file/file_hash.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"
#include "kelvane/pst-reader/file/owned_file.hpp"
#include "kelvane/pst-reader/storage/output_storage.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "kelvane/pst-writer/write_pst.hpp"
#include "file_sink.hpp"
#include "generators/store_plans.hpp"
#include "peak_memory.hpp"

namespace {

using namespace kelvane;
using kelvane::testing::reset_peak;
using kelvane::testing::status_kib;

constexpr int64_t kMessages = 50000;
constexpr size_t kAttachmentBytes = 20000;

std::string bench_dir() {
    const char* dir = std::getenv("KELVANE_BENCH_DIR");
    return dir && *dir ? dir : scratch_directory();
}

StorePlan merge_bench_plan(uint32_t seed, bool other_case) {
    StorePlan plan;
    plan.name = "Merge benchmark " + std::to_string(seed);
    for (int i = 0; i < 16; ++i) plan.record_key[i] = static_cast<uint8_t>(i * 5 + seed);
    plan.crypt_method = 1;
    for (int f = 0; f < 10; ++f) {
        const std::string name = f < 5 ? (other_case ? "folder " : "Folder ") + std::to_string(f) : "Other " + std::to_string(f + 10 * seed);
        plan.top_folders.push_back(PlanFolder{name, "IPF.Note", {}, {}});
    }
    uint32_t x = seed * 2654435761u + 1;
    for (int64_t i = 0; i < kMessages; ++i) {
        PlanMessage m = bench::unique_attachment_message(
            i, "Merged message " + std::to_string(i) + " of " + std::to_string(seed),
            "Message " + std::to_string(i) + " of the merge benchmark.\r\n", kAttachmentBytes, x);
        plan.top_folders[static_cast<size_t>(i % 10)].messages.push_back(std::move(m));
    }
    return plan;
}

// Writes a store through the output storage unless it is there already.
std::string store_file(const std::string& name, const std::function<std::vector<OutputNode>()>& nodes) {
    const std::string dir = bench_dir();
    const std::string final_path = output_final_path(dir, name);
    if (std::filesystem::exists(final_path)) return final_path;
    NodeListSource<NdbWriteError> list(nodes());
    remove_partial_file(dir, name);
    auto writer = create_partial_file(dir, name);
    if (!writer) throw std::runtime_error(display_io_error(writer.error()));
    auto written = write_pst_file(list, 1, std::move(*writer));
    if (!written) throw std::runtime_error(written.error().to_string());
    if (auto synced = sync_output_file(std::move(written->file)); !synced) throw std::runtime_error(display_io_error(synced.error()));
    if (auto committed = commit_partial_file(dir, name); !committed) throw std::runtime_error(display_io_error(committed.error()));
    return final_path;
}

std::string built_store(uint32_t seed, bool other_case) {
    return store_file("kelvane-merge-" + std::to_string(seed) + ".pst", [&] {
        auto built = build_store_nodes(merge_bench_plan(seed, other_case));
        if (!built) throw std::runtime_error(built.error().to_string());
        return std::move(built->nodes);
    });
}

std::string v36_store() {
    const std::string path = output_final_path(bench_dir(), "kelvane-merge-v36-wide-hids.ost");
    if (std::filesystem::exists(path)) return path;
    auto v23 = open_input_file(built_store(3, false));
    if (!v23) throw std::runtime_error(display_io_error(v23.error()));
    testing::PstImageBuilder builder = testing::v36_ost_builder(static_cast<const ReadAt&>(*v23));
    const std::string partial = path + ".tmp";
    {
        testing::FileSink sink(partial);
        builder.build_into(sink);
        sink.finish();
    }
    std::filesystem::rename(partial, path);
    return path;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Bytes this process has read through read and pread so far.
uint64_t read_chars() {
    std::ifstream in("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// The floor: every input hashed seven times; the output's bytes written and
// forced to disk once, then hashed five times.
double floor_seconds(const std::vector<std::string>& inputs, const std::string& output) {
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& path : inputs) {
        auto file = open_input_file(path);
        for (int i = 0; i < 7; ++i) benchmark::DoNotOptimize(hash_file_sha256(*file));
    }
    auto source = open_input_file(output);
    const std::string copy = output + ".floor";
    {
        auto target = create_output_file(copy);
        std::vector<uint8_t> chunk(kHashChunkSize);
        for (uint64_t at = 0; at < source->size(); at += chunk.size()) {
            const uint64_t n = std::min<uint64_t>(chunk.size(), source->size() - at);
            (void)read_file_exact_at(*source, at, std::span(chunk).first(n));
            (void)write_all_at(target->fd(), at, chunk.data(), n);
        }
        (void)target->sync();
    }
    auto written = open_input_file(copy);
    for (int i = 0; i < 5; ++i) benchmark::DoNotOptimize(hash_file_sha256(*written));
    std::filesystem::remove(copy);
    return seconds_since(start);
}

void measure(benchmark::State& state, const std::vector<std::string>& inputs,
             const std::function<Envelope(const std::string& out)>& run) {
    const std::string out = output_final_path(bench_dir(), "kelvane-merge-out.pst");
    double total = 0;
    int64_t peak_rise_kib = 0;
    uint64_t read = 0;
    Envelope report;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(out);
        std::filesystem::remove(out + ".partial");
        ::malloc_trim(0);
        reset_peak();
        const int64_t before = status_kib("VmRSS");
        const uint64_t read_before = read_chars();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        report = run(out);
        total += seconds_since(start);
        state.PauseTiming();
        read += read_chars() - read_before;
        peak_rise_kib = std::max(peak_rise_kib, status_kib("VmHWM") - before);
        state.ResumeTiming();
    }
    if (report.status == ReportStatus::failed) {
        return state.SkipWithError(report.errors.empty() ? "failed" : report.errors.front().message.c_str());
    }
    uint64_t bytes = std::filesystem::file_size(out);
    for (const std::string& path : inputs) bytes += std::filesystem::file_size(path);
    const double iterations = static_cast<double>(state.iterations());
    state.counters["read_passes"] = static_cast<double>(read) / iterations / static_cast<double>(bytes);
    state.counters["x_floor"] = total / iterations / floor_seconds(inputs, out);
    state.counters["peak_rss_MB"] = static_cast<double>(peak_rise_kib) / 1024.0;
    state.counters["messages"] = static_cast<double>(report.counts.output_items.value_or(0));
    std::filesystem::remove(out);
}

void BM_Merge(benchmark::State& state) {
    const std::vector<std::string> inputs = {built_store(1, false), built_store(2, true)};
    MergeOptions options;
    options.folders = FolderMode::merge;
    measure(state, inputs, [&](const std::string& out) {
        return report_merge(inputs, out, options, run_merge(inputs, out, options));
    });
}
BENCHMARK(BM_Merge)->Name("Merge/2x1GB")->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_Convert(benchmark::State& state) {
    const std::string source = v36_store();
    measure(state, {source}, [&](const std::string& out) {
        return report_convert(source, out, standard_reader_limits(), run_convert(source, out, standard_reader_limits()));
    });
}
BENCHMARK(BM_Convert)->Name("Convert/v36")->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
