// Split of a generated store (the build benchmark's messages, delivered over
// four years): each part written by the part writer into a scratch file, for
// a plan by month, by max-items 100 and by max-size, against one full copy
// of the store through the same writer; the per-entry writer beside the
// indexed one at max-items 100; and whole runs of the split operation into a
// temporary directory. Counters: parts, written_MB (bytes of the parts),
// scratch_MB (bytes of the size trials), x_full_copy (time over the full
// copy's time), and from bench_report.hpp peak_rss_MB (per run), x_cat,
// x_sha256sum, x_openssl (over the store's file), read_per_input and
// read_per_output (whole runs: bytes read from the store per byte of it, and
// from the parts and the manifest per byte of them), ms_per_part (whole
// runs: the run's time over its number of parts),
// x_floor (the parts: over `cat` copying the store; whole runs: over the
// store hashed twice, copied, forced to disk and the copy hashed twice, the
// parts holding about the store's bytes).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-reader/storage/output_storage.hpp"
#include "kelvane/pst-split/mailbox.hpp"
#include "kelvane/pst-split/part_content.hpp"
#include "kelvane/pst-split/split_plan.hpp"
#include "kelvane/pst-split/split_run.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "kelvane/pst-writer/write_pst.hpp"

#include "bench_report.hpp"
#include "generators/store_plans.hpp"

namespace {

using namespace kelvane;

struct Source {
    ~Source() {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    std::string path;  // the store as a file, for whole runs
    std::unique_ptr<PstFile> file;
    std::unique_ptr<Mailbox> mailbox;
    std::unique_ptr<PartSourceIndex> index;
    double full_copy_seconds = 0;
};

// The build benchmark's plan with delivery times spread over four years.
StorePlan dated_plan(int64_t messages) {
    StorePlan plan = bench::build_bench_plan(messages);
    constexpr uint64_t kStart = 132223104000000000ull;  // 2020-01-01
    constexpr uint64_t kFourYears = 4ull * 365 * 864'000'000'000ull;
    uint64_t i = 0;
    for (PlanFolder& f : plan.top_folders) {
        for (PlanMessage& m : f.messages) m.delivery_time = kStart + (i++ * 7'919'000'000'000ull) % kFourYears;
    }
    return plan;
}

uint64_t write_part(const Source& s, PartTableCache& cache, const std::vector<NodeId>& nids, bool indexed) {
    const std::set<NodeId> set(nids.begin(), nids.end());
    PartContent content{*s.file, set, standard_reader_limits(), s.index->part_counts(set), "Part"};
    auto scratch = open_scratch_file();
    if (!scratch) return 0;
    const uint8_t crypt = static_cast<uint8_t>(s.file->header.crypt_method);
    SplitResult<WrittenFile> written = [&]() -> SplitResult<WrittenFile> {
        if (indexed) {
            PartNodeSource nodes(*s.index, cache, content);
            return write_pst_file<SplitError>(nodes, crypt, std::move(*scratch));
        }
        PartContentSource nodes(content);
        return write_pst_file<SplitError>(nodes, crypt, std::move(*scratch));
    }();
    return written ? written->length : 0;
}

Source& source_of(int64_t messages) {
    static std::map<int64_t, std::unique_ptr<Source>> sources;
    auto& slot = sources[messages];
    if (slot) return *slot;
    slot = std::make_unique<Source>();
    auto image = build_store_image(dated_plan(messages));
    if (!image) throw std::runtime_error(image.error().to_string());
    slot->path = (std::filesystem::temp_directory_path() /
                  ("kelvane-split-bench-" + std::to_string(::getpid()) + "-" + std::to_string(messages) + ".pst"))
                     .string();
    std::ofstream(slot->path, std::ios::binary).write(reinterpret_cast<const char*>(image->data()), std::streamsize(image->size()));
    auto file = open_pst(std::move(*image), standard_reader_limits());
    if (!file) throw std::runtime_error(file.error().to_string());
    slot->file = std::make_unique<PstFile>(std::move(*file));
    auto mailbox = load_mailbox(*slot->file);
    if (!mailbox) throw std::runtime_error(mailbox.error().to_string());
    slot->mailbox = std::make_unique<Mailbox>(std::move(*mailbox));
    auto index = PartSourceIndex::build(*slot->file, *slot->mailbox);
    if (!index) throw std::runtime_error(index.error().to_string());
    slot->index = std::make_unique<PartSourceIndex>(std::move(*index));
    // The full copy: every message in one output, through the same writer.
    SplitPolicy all;
    all.max_items = static_cast<uint64_t>(messages);
    const auto plan = plan_split(*slot->mailbox, all, 104);
    PartTableCache cache;
    const auto begin = std::chrono::steady_clock::now();
    write_part(*slot, cache, plan->parts.at(0).messages, true);
    slot->full_copy_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return *slot;
}

SplitPolicy policy_of(int64_t which) {
    SplitPolicy p;
    switch (which) {
        case 0: p.max_items = 1u << 30; break;  // one part: the full copy
        case 1: p.grouping = Grouping::month; break;
        case 2: p.max_items = 100; break;
        case 4: p.grouping = Grouping::year; break;
        default: p.max_bytes = 8u << 20; break;
    }
    return p;
}

// Args: messages, policy (0 full copy, 1 by month, 2 max-items 100, 3 max-size 8 MiB, 4 by year), indexed.
void BM_SplitParts(benchmark::State& state) {
    Source& s = source_of(state.range(0));
    const SplitPolicy policy = policy_of(state.range(1));
    const bool indexed = state.range(2) != 0;
    uint64_t parts = 0, written = 0, scratch = 0;
    double seconds = 0;
    bench::RunMeter meter;
    meter.without_read_count();
    for (auto _ : state) {
        meter.start();
        const auto begin = std::chrono::steady_clock::now();
        PartTableCache cache;
        scratch = 0;
        SplitResult<SplitPlan> plan = plan_split(*s.mailbox, policy, kSplitSizeMargins[0]);
        if (policy.max_bytes) {
            // The size trials: every part of two or more messages measured,
            // margin after margin, until all fit.
            for (const uint64_t margin : kSplitSizeMargins) {
                plan = plan_split(*s.mailbox, policy, margin);
                bool fits = true;
                for (const PlannedPart& p : plan->parts) {
                    if (p.messages.size() < 2) continue;
                    const uint64_t size = write_part(s, cache, p.messages, indexed);
                    scratch += size;
                    fits = fits && size <= *policy.max_bytes;
                }
                if (fits) break;
            }
        }
        written = 0;
        for (const PlannedPart& p : plan->parts) written += write_part(s, cache, p.messages, indexed);
        parts = plan->parts.size();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        meter.stop();
    }
    bench::report_runs(state, meter, {s.path}, bench::copy_floor_seconds(s.path));
    state.counters["parts"] = static_cast<double>(parts);
    state.counters["written_MB"] = static_cast<double>(written) / (1 << 20);
    state.counters["scratch_MB"] = static_cast<double>(scratch) / (1 << 20);
    state.counters["x_full_copy"] = seconds / s.full_copy_seconds;
}

// The whole operation: plan, trials, parts written, read back, inspected,
// verified and committed, the manifest kept. Args: messages, policy.
void BM_SplitRun(benchmark::State& state) {
    Source& s = source_of(state.range(0));
    SplitOptions options;
    options.policy = policy_of(state.range(1));
    options.limits = standard_reader_limits();
    const std::filesystem::path out = s.path + ".parts";
    uint64_t parts = 0, written = 0;
    bench::RunMeter meter;
    meter.count_reads_of({s.path}, out.string());
    for (auto _ : state) {
        std::filesystem::remove_all(out);
        options.out_dir = out.string();
        meter.start();
        const SplitOutcome outcome = run_split(s.path, options);
        meter.stop();
        if (!outcome) {
            state.SkipWithError(outcome.error().error.to_string().c_str());
            break;
        }
        parts = outcome->parts.size();
        written = 0;
        for (const ManifestPart& p : outcome->parts) written += p.actual_bytes.value_or(0);
    }
    std::filesystem::remove_all(out);
    bench::report_runs(state, meter, {s.path}, bench::write_floor_seconds({s.path}, s.path));
    state.counters["parts"] = static_cast<double>(parts);
    state.counters["written_MB"] = static_cast<double>(written) / (1 << 20);
    if (parts > 0) state.counters["ms_per_part"] = meter.seconds_per_run() * 1000.0 / static_cast<double>(parts);
}

}  // namespace

BENCHMARK(BM_SplitParts)
    ->ArgNames({"messages", "policy", "indexed"})
    ->Args({100000, 0, 1})
    ->Args({100000, 1, 1})
    ->Args({100000, 2, 1})
    ->Args({100000, 3, 1})
    ->Args({10000, 0, 1})
    ->Args({10000, 2, 1})
    ->Args({10000, 2, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_SplitRun)
    ->ArgNames({"messages", "policy"})
    ->Args({10000, 1})
    ->Args({10000, 2})
    ->Args({10000, 3})
    ->Args({100000, 2})
    ->Args({100000, 4})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// KELVANE_BENCH_SPLIT_MESSAGES adds whole runs by year and into parts of
// 100 messages over a store of that many messages (350000 make about 1 GB).
int main(int argc, char** argv) {
    if (const char* v = std::getenv("KELVANE_BENCH_SPLIT_MESSAGES"); v && *v) {
        const int64_t n = std::strtoll(v, nullptr, 10);
        if (n > 0) {
            benchmark::RegisterBenchmark("BM_SplitRun", BM_SplitRun)
                ->ArgNames({"messages", "policy"})
                ->Args({n, 4})
                ->Args({n, 2})
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
