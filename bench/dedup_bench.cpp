// Duplicate removal over a generated store (the build benchmark's messages,
// every tenth one repeated in its folder): the grouping alone in both modes,
// over the store in memory, and whole runs of the operation with an output
// (hash, inspection, grouping, the copy written, inspected, verified and
// regrouped, hashes again, commit) into a temporary directory. Counters:
// removed (messages), source_MB, MB_per_s (of the source), peak_RSS_MB
// (resident peak during the run, when the kernel lets it be reset) and
// run_RSS_MB (that peak less the resident size before the run).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "kelvane/pst-dedup/group/group.hpp"
#include "kelvane/pst-dedup/run/dedup_run.hpp"
#include "kelvane/pst-format/messaging/name_to_id_map_reader.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-split/mailbox.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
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
    uint64_t size = 0;
    std::unique_ptr<PstFile> file;
    std::unique_ptr<Mailbox> mailbox;
    std::unique_ptr<NameToIdMap> names;
};

// Every tenth message of the plan once more, right after itself.
StorePlan plan_with_repeats(int64_t messages) {
    StorePlan plan = bench::build_bench_plan(messages - messages / 11);
    for (PlanFolder& f : plan.top_folders) {
        std::vector<PlanMessage> out;
        for (size_t i = 0; i < f.messages.size(); ++i) {
            out.push_back(f.messages[i]);
            if (i % 10 == 0) out.push_back(f.messages[i]);
        }
        f.messages = std::move(out);
    }
    return plan;
}

Source& source_of(int64_t messages) {
    static std::map<int64_t, std::unique_ptr<Source>> sources;
    auto& slot = sources[messages];
    if (slot) return *slot;
    slot = std::make_unique<Source>();
    auto image = build_store_image(plan_with_repeats(messages));
    if (!image) throw std::runtime_error(image.error().to_string());
    slot->size = image->size();
    slot->path = (std::filesystem::temp_directory_path() /
                  ("kelvane-dedup-bench-" + std::to_string(::getpid()) + "-" + std::to_string(messages) + ".pst"))
                     .string();
    std::ofstream(slot->path, std::ios::binary).write(reinterpret_cast<const char*>(image->data()), std::streamsize(image->size()));
    auto file = open_pst(std::move(*image), standard_reader_limits());
    if (!file) throw std::runtime_error(file.error().to_string());
    slot->file = std::make_unique<PstFile>(std::move(*file));
    auto mailbox = load_mailbox(*slot->file, standard_reader_limits());
    if (!mailbox) throw std::runtime_error(mailbox.error().message());
    slot->mailbox = std::make_unique<Mailbox>(std::move(*mailbox));
    auto names = read_name_to_id_map_strict(*slot->file);
    if (!names) throw std::runtime_error(names.error().to_string());
    slot->names = std::make_unique<NameToIdMap>(std::move(*names));
    return *slot;
}

uint64_t removed_in(const DedupPlan& plan) {
    uint64_t n = 0;
    for (const DuplicateGroup& g : plan.groups) n += g.removed.size();
    return n;
}

// Args: messages, mode (0 exact, 1 content), scope (0 folder, 1 store).
void BM_DedupGroup(benchmark::State& state) {
    Source& s = source_of(state.range(0));
    const DedupPolicy policy{static_cast<DedupMode>(state.range(1)), static_cast<DedupScope>(state.range(2))};
    uint64_t removed = 0;
    for (auto _ : state) {
        auto plan = group_duplicates(*s.file, *s.mailbox, *s.names, policy, hash_key_sha256, standard_reader_limits());
        if (!plan) {
            state.SkipWithError(plan.error().to_string().c_str());
            break;
        }
        removed = removed_in(*plan);
    }
    state.counters["removed"] = static_cast<double>(removed);
    state.counters["messages_per_s"] =
        benchmark::Counter(static_cast<double>(state.range(0)) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The whole operation with an output. Args: messages, mode.
void BM_DedupRun(benchmark::State& state) {
    Source& s = source_of(state.range(0));
    DedupOptions options;
    options.mode = static_cast<DedupMode>(state.range(1));
    const std::string out = s.path + ".dedup.pst";
    uint64_t removed = 0;
    double seconds = 0;
    int64_t peak_kib = -1;
    int64_t base_kib = -1;
    for (auto _ : state) {
        std::filesystem::remove(out);
        const bool reset = testing::reset_peak();
        base_kib = testing::status_kib("VmRSS");
        const auto begin = std::chrono::steady_clock::now();
        const DedupOutcome outcome = dedup_pst_file(s.path, out, options);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (reset) peak_kib = testing::status_kib("VmHWM");
        if (!outcome) {
            state.SkipWithError(outcome.error().to_string().c_str());
            break;
        }
        removed = removed_in(outcome->plan);
    }
    std::filesystem::remove(out);
    state.counters["removed"] = static_cast<double>(removed);
    state.counters["source_MB"] = static_cast<double>(s.size) / (1 << 20);
    state.counters["MB_per_s"] = static_cast<double>(s.size) / (1 << 20) / seconds;
    if (peak_kib >= 0) {
        state.counters["peak_RSS_MB"] = static_cast<double>(peak_kib) / 1024;
        // What the run itself added to what the benchmark holds (the source
        // in memory for the grouping benchmark, its mailbox).
        state.counters["run_RSS_MB"] = static_cast<double>(peak_kib - base_kib) / 1024;
    }
}

}  // namespace

BENCHMARK(BM_DedupGroup)
    ->ArgNames({"messages", "mode", "scope"})
    ->Args({10000, 0, 0})
    ->Args({10000, 1, 0})
    ->Args({10000, 1, 1})
    ->Args({100000, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_DedupRun)
    ->ArgNames({"messages", "mode"})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK_MAIN();
