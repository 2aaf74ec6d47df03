// merge and convert on generated stores of about 1 GB each (50,000 messages
// in ten folders; every message with a text body, two recipients and an
// attachment of 20,000 bytes that no other message shares), warm in the page
// cache, each a whole command: run, verification, commit and report.
//   Merge/2x1GB     two stores, the second's folders partly matching the
//                   first's in another case
//   Convert/v36     a 1 GB store in the OST layout (4 KiB pages, compressed
//                   blocks where they shrink)
// Counters (bench_report.hpp): x_floor (the time over the floor: each input
// hashed twice, the output copied, forced to disk and hashed twice, by the
// machine's tools), x_cat, x_sha256sum, x_openssl, read_per_input (bytes read
// from the inputs per byte of input), read_per_output (bytes read from the
// output per byte of it), peak_rss_MB (per run), messages; the label is the
// start of the output's SHA-256, to compare the bytes two builds write.
// The stores are written once to $KELVANE_BENCH_DIR (default: the temporary
// directory) and kept for later runs; KELVANE_BENCH_MERGE_MESSAGES gives
// another count of messages per store (10000 makes stores of about 200 MB).
// KELVANE_BENCH_STAGES=1 prints the bytes each stage reads,
// KELVANE_BENCH_TIMES=1 the seconds each stage takes.
// KELVANE_BENCH_MERGE_SHAPE=small makes the stores of many small messages
// instead (the mailbox benchmark's shape: a body of three paragraphs and two
// recipients each, one in twenty with a 16 KB attachment; 350,000 a store by
// default, about 1 GB), where what is held per message counts more than the
// content.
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
#include <string_view>

#include "../pst-merge/tests/v36_store.hpp"
#include "kelvane/pst-merge/convert.hpp"
#include "kelvane/pst-merge/merge_run.hpp"
#include "kelvane/pst-reader/file/file_commit.hpp"
#include "kelvane/pst-reader/file/file_hash.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"
#include "kelvane/pst-reader/file/owned_file.hpp"
#include "kelvane/pst-reader/storage/output_storage.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "kelvane/pst-writer/pst_output.hpp"
#include "kelvane/pst-writer/write_pst.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "file_sink.hpp"
#include "store_nodes.hpp"
#include "bench_report.hpp"
#include "generators/store_plans.hpp"

namespace {

using namespace kelvane;
bool small_shape() {
    const char* v = std::getenv("KELVANE_BENCH_MERGE_SHAPE");
    return v && std::string_view(v) == "small";
}
const bool kSmall = small_shape();
const int64_t kDefaultMessages = kSmall ? 350000 : 50000;
int64_t message_count() {
    const char* v = std::getenv("KELVANE_BENCH_MERGE_MESSAGES");
    const int64_t n = v && *v ? std::strtoll(v, nullptr, 10) : 0;
    return n > 0 ? n : kDefaultMessages;
}
const int64_t kMessages = message_count();

// The stores' names, with the shape and the count when they are not the
// defaults.
std::string count_suffix() {
    return std::string(kSmall ? "-small" : "") + (kMessages == kDefaultMessages ? "" : "-" + std::to_string(kMessages));
}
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
    const std::string paragraph =
        "This paragraph stands for the text of a message: a few sentences of plain words, long enough to be "
        "stored in the heap of the message beside its other properties.\r\n";
    for (int64_t i = 0; i < kMessages; ++i) {
        if (kSmall) {
            PlanMessage m = bench::unique_attachment_message(
                i, "Merged message " + std::to_string(i) + " of " + std::to_string(seed),
                "Message " + std::to_string(i) + " of the merge benchmark.\r\n" + paragraph + paragraph + paragraph,
                i % 20 == 0 ? 16 * 1024 : 0, x);
            if (i % 20 != 0) m.attachments.clear();
            plan.top_folders[static_cast<size_t>(i % 10)].messages.push_back(std::move(m));
            continue;
        }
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
    if (auto written = write_and_commit_pst(dir, name, 1, list); !written) throw std::runtime_error(written.error().to_string());
    return final_path;
}

std::string built_store(uint32_t seed, bool other_case) {
    return store_file("kelvane-merge-" + std::to_string(seed) + count_suffix() + ".pst", [&] {
        auto built = kelvane::testing::store_node_list(merge_bench_plan(seed, other_case));
        if (!built) throw std::runtime_error(built.error().to_string());
        return std::move(built->nodes);
    });
}

std::string v36_store() {
    const std::string path = output_final_path(bench_dir(), "kelvane-merge-v36-wide-hids" + count_suffix() + ".ost");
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

// With KELVANE_BENCH_TIMES set, each run prints to stderr the seconds spent
// between two progress stages of the calling thread (the stretch after the
// last one includes the report).
class StageClock {
public:
    StageClock() {
        if (const char* v = std::getenv("KELVANE_BENCH_TIMES"); !v || !*v) return;
        on_ = true;
        last_ = std::chrono::steady_clock::now();
        previous_ = set_thread_progress_sink([this](const ProgressReport& r) {
            if (previous_) previous_(r);
            if (r.label != label_) reached(std::string(r.label));
        });
    }
    void print() {
        if (!on_) return;
        reached("end");
        set_thread_progress_sink(std::move(previous_));
        for (const auto& [label, seconds] : stages_) std::fprintf(stderr, "  %-14s %8.3f s\n", label.c_str(), seconds);
        on_ = false;
    }

private:
    void reached(std::string label) {
        const auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - last_).count();
        if (!stages_.empty() && stages_.back().first == label_) {
            stages_.back().second += seconds;
        } else {
            stages_.emplace_back(label_, seconds);
        }
        label_ = std::move(label);
        last_ = now;
    }
    bool on_ = false;
    ProgressCallback previous_;
    std::string label_ = "start";
    std::chrono::steady_clock::time_point last_{};
    std::vector<std::pair<std::string, double>> stages_;
};

void measure(benchmark::State& state, const std::vector<std::string>& inputs,
             const std::function<Envelope(const std::string& out)>& run) {
    const std::string out = output_final_path(bench_dir(), "kelvane-merge-out-" + std::to_string(::getpid()) + ".pst");
    bench::RunMeter meter;
    meter.count_reads_of(inputs, out);
    Envelope report;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(out);
        std::filesystem::remove(out + ".partial");
        meter.start();
        StageClock clock;
        state.ResumeTiming();
        report = run(out);
        state.PauseTiming();
        clock.print();
        meter.stop();
        state.ResumeTiming();
    }
    if (report.status == ReportStatus::failed) {
        return state.SkipWithError(report.errors.empty() ? "failed" : report.errors.front().message.c_str());
    }
    bench::report_runs(state, meter, inputs, bench::write_floor_seconds(inputs, out));
    state.counters["messages"] = static_cast<double>(report.counts.output_items.value_or(0));
    // The output's hash, so that runs of two builds can be compared.
    if (!report.outputs.empty()) state.SetLabel("sha256 " + report.outputs.front().sha256.substr(0, 16));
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
