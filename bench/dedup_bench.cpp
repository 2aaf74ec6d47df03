// Duplicate removal over the benchmark store (ten folders, the build
// benchmark's messages) in which every tenth message of a folder is stored a
// second time, as a byte-identical node right after itself: a tenth more
// messages, which both modes find. Each store is written once, through the
// output storage, to $KELVANE_BENCH_DIR (default: the temporary directory) as
// kelvane-dedup-v2-N[-fat].pst and kept for later runs; every benchmark reads
// it from disk, warm in the page cache.
//   FullRead/N         the floor: load_mailbox over the file and every message
//                      read whole (every property value, the data of every
//                      subnode at every depth), each block read and checked
//   Dedup/N/mode/scope the whole operation with an output (hash, inspection,
//                      grouping, the copy written, inspected, verified and
//                      grouped again, hashes again, commit); x_full_read its
//                      time over FullRead's on the same file
//   DedupScan/N/mode/scope the operation without an output (hash,
//                      inspection, grouping, hashes again)
//   Group/N/mode/scope the grouping alone, over the opened file
// Memory counters, taken per run from the resident peak (freed heap memory
// returned to the system and the peak reset before the run, when the kernel
// allows it): peak_RSS_MB, run_RSS_MB (that peak less the
// resident size before the run) and run_RSS_B_per_message.
//
// Memory grows with the message count, not with the message bytes: a key is
// hashed into a 32-byte bucket entry as soon as it is built and then dropped;
// a candidate whose bucket is taken has the bucket's survivor keys built
// again for the byte-for-byte comparison, so no whole key outlives one
// comparison. What stays per message is the mailbox's summary and, per
// distinct message, its bucket entry and group record (folder path, subject).
// The "-fat" store has the same message count with a 64 KB attachment on
// every message: its run_RSS_B_per_message against the plain store's shows
// how little the message bytes weigh. Dedup and DedupScan also print the
// read counters of bench_report.hpp: read_per_input (bytes read from the
// store per byte of it), read_per_output, reads_per_MB_input and
// reads_per_MB_output (pread calls per MiB).
//
// 100 thousand messages always; 1 million as well when KELVANE_BENCH_LARGE
// is set.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelvane/pst-dedup/group/group.hpp"
#include "kelvane/pst-dedup/run/dedup_run.hpp"
#include "kelvane/pst-format/ltp/node_values.hpp"
#include "kelvane/pst-format/ltp/subnode_data.hpp"
#include "kelvane/pst-format/messaging/name_to_id_map_reader.hpp"
#include "kelvane/pst-format/messaging/node_access.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-reader/file/file_commit.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"
#include "kelvane/pst-reader/storage/output_storage.hpp"
#include "kelvane/pst-split/mailbox.hpp"
#include "kelvane/pst-split/mailbox_listing.hpp"
#include "kelvane/pst-writer/store/build_context.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "kelvane/pst-writer/write_pst.hpp"
#include "bench_report.hpp"
#include "peak_memory.hpp"

#include "generators/full_read.hpp"
#include "generators/mailbox_store.hpp"
#include "generators/store_plans.hpp"

namespace {

using namespace kelvane;
using kelvane::testing::reset_peak;
using kelvane::testing::status_kib;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

using kelvane::bench::bench_dir;

struct StoreShape {
    StorePlan plan;
    std::vector<std::pair<uint32_t, uint32_t>> copies;  // (original, copy) by message number in build order
};

// The bench plan with every tenth message of each folder once more right
// after itself; `fat`: a 64 KB attachment on every message. The builder
// numbers the messages of these flat folders in plan order.
StoreShape shape_of(int64_t messages, bool fat) {
    StoreShape shape;
    shape.plan = bench::build_bench_plan(messages - messages / 11);
    std::vector<uint8_t> attachment(64 * 1024);
    for (size_t i = 0; i < attachment.size(); ++i) attachment[i] = static_cast<uint8_t>(i * 29 + 3);
    uint32_t number = 0;
    for (PlanFolder& f : shape.plan.top_folders) {
        std::vector<PlanMessage> out;
        for (size_t i = 0; i < f.messages.size(); ++i) {
            PlanMessage m = std::move(f.messages[i]);
            if (fat) {
                auto data = attachment;
                data[0] = static_cast<uint8_t>(number);
                data[1] = static_cast<uint8_t>(number >> 8);
                data[2] = static_cast<uint8_t>(number >> 16);
                m.attachments.push_back(PlanAttachment{"fat.bin", std::move(data), {}, {}, false});
            }
            out.push_back(m);
            ++number;
            if (i % 10 == 0) {
                out.push_back(std::move(m));
                shape.copies.emplace_back(number - 1, number);
                ++number;
            }
        }
        f.messages = std::move(out);
    }
    return shape;
}

NodeId message_nid(uint32_t number) { return nid::make(kFirstMessageIndex + number, nid::kTypeNormalMessage); }

struct StoreFile {
    std::string path;
    uint64_t messages = 0;
    uint64_t copies = 0;
    uint64_t size = 0;
};

const StoreFile& store_file(int64_t messages, bool fat) {
    static std::map<std::pair<int64_t, bool>, StoreFile> files;
    if (auto it = files.find({messages, fat}); it != files.end()) return it->second;
    const std::string dir = bench_dir();
    const std::string name = "kelvane-dedup-v2-" + std::to_string(messages) + (fat ? "-fat" : "") + ".pst";
    const std::string final_path = output_final_path(dir, name);
    StoreShape shape = shape_of(messages, fat);
    StoreFile file;
    file.path = final_path;
    file.copies = shape.copies.size();
    for (const PlanFolder& f : shape.plan.top_folders) file.messages += f.messages.size();
    if (!std::filesystem::exists(final_path)) {
        auto built = kelvane::testing::store_node_list(shape.plan);
        if (!built) throw std::runtime_error(built.error().to_string());
        std::unordered_map<NodeId, size_t> at;
        for (size_t i = 0; i < built->nodes.size(); ++i) at[built->nodes[i].nid] = i;
        for (const auto& [from, to] : shape.copies) {
            OutputNode& source = built->nodes.at(at.at(message_nid(from)));
            OutputNode& target = built->nodes.at(at.at(message_nid(to)));
            target.data = source.data;
            target.subnodes = source.subnodes;
        }
        kelvane::bench::write_bench_store(std::move(built->nodes), built->crypt_method, dir, name);
    }
    file.size = std::filesystem::file_size(final_path);
    return files[{messages, fat}] = file;
}

PstFile open_store(const StoreFile& store) {
    auto input = open_input_file(store.path);
    if (!input) throw std::runtime_error(display_io_error(input.error()));
    auto file = open_pst(make_file_source(std::move(*input)), standard_reader_limits());
    if (!file) throw std::runtime_error(file.error().to_string());
    return std::move(*file);
}


// One full read of the file: opened, its mailbox loaded, every message read.
double full_read_seconds(const StoreFile& store, std::string& error) {
    const auto start = std::chrono::steady_clock::now();
    const PstFile file = open_store(store);
    auto mailbox = load_mailbox(file);
    if (!mailbox) {
        error = mailbox.error().to_string();
        return 0;
    }
    std::vector<uint8_t> scratch;
    uint64_t bytes = 0;
    for (const ListedMessage& m : list_mailbox_messages(*mailbox)) {
        if (auto read = bench::read_message_whole(file, m.message->nid, scratch, bytes); !read) {
            error = read.error().to_string();
            return 0;
        }
    }
    benchmark::DoNotOptimize(bytes);
    return seconds_since(start);
}

// The best of two full reads, once per store.
double full_read_floor(const StoreFile& store) {
    static std::map<std::string, double> floors;
    if (auto it = floors.find(store.path); it != floors.end()) return it->second;
    std::string error;
    double best = 1e9;
    for (int pass = 0; pass < 2; ++pass) {
        best = std::min(best, full_read_seconds(store, error));
        if (!error.empty()) throw std::runtime_error(error);
    }
    return floors[store.path] = best;
}

uint64_t removed_in(const DedupPlan& plan) {
    uint64_t n = 0;
    for (const DuplicateGroup& g : plan.groups) n += g.removed.size();
    return n;
}

struct Memory {
    bool reset = false;
    int64_t base_kib = -1;

    // Freed heap memory goes back to the system first (building a store
    // leaves much of it), so that the run's peak is its own.
    static Memory start() {
        ::malloc_trim(0);
        Memory m;
        m.reset = reset_peak();
        m.base_kib = status_kib("VmRSS");
        return m;
    }
    void report(benchmark::State& state, uint64_t messages) const {
        if (!reset) return;
        const int64_t peak_kib = status_kib("VmHWM");
        state.counters["peak_RSS_MB"] = static_cast<double>(peak_kib) / 1024;
        state.counters["run_RSS_MB"] = static_cast<double>(peak_kib - base_kib) / 1024;
        state.counters["run_RSS_B_per_message"] = static_cast<double>(peak_kib - base_kib) * 1024 / static_cast<double>(messages);
    }
};

void set_store_counters(benchmark::State& state, const StoreFile& store, uint64_t removed) {
    state.counters["messages"] = static_cast<double>(store.messages);
    state.counters["removed"] = static_cast<double>(removed);
    state.counters["source_MB"] = static_cast<double>(store.size) / (1 << 20);
}

// Args: messages, fat (0/1).
void BM_FullRead(benchmark::State& state) {
    const StoreFile& store = store_file(state.range(0), state.range(1) != 0);
    double seconds = 0;
    Memory memory;
    for (auto _ : state) {
        memory = Memory::start();
        std::string error;
        seconds = full_read_seconds(store, error);
        if (!error.empty()) return state.SkipWithError(error.c_str());
        state.SetIterationTime(seconds);
    }
    set_store_counters(state, store, 0);
    state.counters["MB_per_s"] = static_cast<double>(store.size) / (1 << 20) / seconds;
    memory.report(state, store.messages);
}

// Args: messages, fat, mode (0 exact, 1 content), scope (0 folder, 1 store).
void BM_Dedup(benchmark::State& state) {
    const StoreFile& store = store_file(state.range(0), state.range(1) != 0);
    const double floor = full_read_floor(store);
    DedupOptions options;
    options.mode = static_cast<DedupMode>(state.range(2));
    options.scope = static_cast<DedupScope>(state.range(3));
    const std::string out = store.path + ".dedup-" + std::to_string(::getpid()) + ".pst";
    uint64_t removed = 0;
    double seconds = 0;
    Memory memory;
    bench::RunMeter reads;
    reads.count_reads_of({store.path}, out);
    for (auto _ : state) {
        std::filesystem::remove(out);
        std::filesystem::remove(out + ".partial");
        memory = Memory::start();
        reads.start();
        const auto start = std::chrono::steady_clock::now();
        const DedupOutcome outcome = dedup_pst_file(store.path, out, options);
        seconds = seconds_since(start);
        reads.stop();
        state.SetIterationTime(seconds);
        if (!outcome) return state.SkipWithError(outcome.error().to_string().c_str());
        removed = removed_in(outcome->plan);
    }
    std::filesystem::remove(out);
    if (removed != store.copies) return state.SkipWithError("the copies were not all found");
    set_store_counters(state, store, removed);
    state.counters["x_full_read"] = seconds / floor;
    state.counters["MB_per_s"] = static_cast<double>(store.size) / (1 << 20) / seconds;
    memory.report(state, store.messages);
    bench::report_reads(state, reads, store.size);
}

// The operation without an output (hash, inspection, grouping, hash again),
// its reads counted. Args as Dedup's.
void BM_DedupScan(benchmark::State& state) {
    const StoreFile& store = store_file(state.range(0), state.range(1) != 0);
    DedupOptions options;
    options.mode = static_cast<DedupMode>(state.range(2));
    options.scope = static_cast<DedupScope>(state.range(3));
    uint64_t removed = 0;
    bench::RunMeter meter;
    meter.count_reads_of({store.path}, "");
    for (auto _ : state) {
        meter.start();
        const DedupOutcome outcome = dedup_pst_file(store.path, std::nullopt, options);
        meter.stop();
        state.SetIterationTime(meter.seconds_per_run());
        if (!outcome) return state.SkipWithError(outcome.error().to_string().c_str());
        removed = removed_in(outcome->plan);
    }
    set_store_counters(state, store, removed);
    state.counters["peak_rss_MB"] = static_cast<double>(meter.peak_kib()) / 1024.0;
    bench::report_reads(state, meter, store.size);
}

// Args as Dedup's.
void BM_Group(benchmark::State& state) {
    const StoreFile& store = store_file(state.range(0), state.range(1) != 0);
    const PstFile file = open_store(store);
    auto mailbox = load_mailbox(file);
    if (!mailbox) return state.SkipWithError(mailbox.error().to_string().c_str());
    auto names = read_name_to_id_map_strict(file);
    if (!names) return state.SkipWithError(names.error().to_string().c_str());
    const DedupPolicy policy{static_cast<DedupMode>(state.range(2)), static_cast<DedupScope>(state.range(3))};
    uint64_t removed = 0;
    Memory memory;
    for (auto _ : state) {
        memory = Memory::start();
        const auto start = std::chrono::steady_clock::now();
        auto plan = group_duplicates(file, *mailbox, *names, policy, hash_key_sha256);
        state.SetIterationTime(seconds_since(start));
        if (!plan) return state.SkipWithError(plan.error().to_string().c_str());
        removed = removed_in(*plan);
    }
    set_store_counters(state, store, removed);
    memory.report(state, store.messages);
}

void register_size(int64_t messages, bool fat, const std::vector<std::pair<int, int>>& policies) {
    const int64_t f = fat ? 1 : 0;
    benchmark::RegisterBenchmark("FullRead", BM_FullRead)
        ->ArgNames({"messages", "fat"})
        ->Args({messages, f})
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    using Run = void (*)(benchmark::State&);
    const std::pair<const char*, Run> runs[] = {{"Group", BM_Group}, {"Dedup", BM_Dedup}, {"DedupScan", BM_DedupScan}};
    for (const auto& [mode, scope] : policies) {
        for (const auto& [name, run] : runs)
            benchmark::RegisterBenchmark(name, run)
                ->ArgNames({"messages", "fat", "mode", "scope"})
                ->Args({messages, f, mode, scope})
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::pair<int, int>> every = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    const std::vector<std::pair<int, int>> two = {{0, 0}, {1, 1}};
    register_size(10000, false, every);
    register_size(10000, true, {{1, 1}});
    register_size(100000, false, two);
    if (const char* large = std::getenv("KELVANE_BENCH_LARGE"); large && *large) register_size(1000000, false, two);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
