// Repair over generated stores.
//   RepairScan/N     the damage scan alone over a store in memory (the build
//                    benchmark's messages, one message node taken out of the
//                    node B-tree so that its folder lists a missing message)
//   RepairRun/N      whole runs with an output over the same store (hash,
//                    lenient open, scan, placement, the recovered store built
//                    in memory by the merge builder and written, inspected,
//                    scanned again, reconciled, hashes again, commit)
//   FullRead         the floor: the same store undamaged (the mailbox loader
//                    refuses the damaged one) opened from disk, its mailbox
//                    loaded and every message read whole (every property
//                    value, every subnode's data)
//   Repair1pct       the whole repair of a store in which every hundredth
//                    message's data block has a flipped CRC (1% damaged), on
//                    disk, warm in the page cache, with its report envelope
//                    (the summaries of source and output)
//   RepairScan1pct   the scan alone of that store on disk (hash, lenient
//                    open, scan, the envelope with the source's summary)
//   Convert          convert (the merge builder into a fresh store, written,
//                    inspected, reconciled, committed) of the same store
//                    undamaged: the merge builder's peak for comparison
// Counters: x_full_read (time over the floor), peak_RSS_MB (resident peak
// during the run, when the kernel lets it be reset), run_RSS_MB (that peak
// less the resident size before the run), output_MB, peak_over_output (the
// run's peak over the size of the file it wrote), recovered (messages); the
// label is the start of the written file's SHA-256. Repair1pct and
// RepairScan1pct also print the read counters of bench_report.hpp:
// read_per_input (bytes read from the damaged store per byte of it),
// read_per_output, reads_per_MB_input and reads_per_MB_output.
// The 1% store has 5,000 messages with a 20,000-byte attachment each (about
// 100 MB); KELVANE_BENCH_REPAIR_MESSAGES gives another count (50000 makes
// about 1 GB). KELVANE_BENCH_REPAIR_SHAPE=small gives the store many small
// messages instead (the mailbox benchmark's shape: a body of three
// paragraphs, one in twenty with the attachment; 350,000 by default, about
// 1 GB). The stores are written to $KELVANE_BENCH_DIR (default: the
// temporary directory) and kept for later runs.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kelvane/pst-format/ltp/node_values.hpp"
#include "kelvane/pst-format/ltp/subnode_data.hpp"
#include "kelvane/pst-format/messaging/node_access.hpp"
#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-merge/convert.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"
#include "kelvane/pst-repair/run/repair_report.hpp"
#include "kelvane/pst-repair/run/repair_run.hpp"
#include "kelvane/pst-repair/scan/damage_scan.hpp"
#include "kelvane/pst-split/mailbox.hpp"
#include "kelvane/pst-split/mailbox_listing.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "kelvane/pst-writer/write_pst.hpp"
#include "bench_report.hpp"
#include "peak_memory.hpp"

#include "generators/full_read.hpp"
#include "generators/mailbox_store.hpp"
#include "generators/store_plans.hpp"

namespace {

using namespace kelvane;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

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
    auto built = kelvane::testing::store_node_list(bench::build_bench_plan(messages));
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
        const DamageScan scan = scan_store_damage(opened->file, opened->problems);
        missing = scan.missing.size();
    }
    state.counters["missing"] = static_cast<double>(missing);
    state.counters["messages_per_s"] = benchmark::Counter(
        static_cast<double>(state.range(0)) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// One run measured: its seconds, its resident peak and the peak's rise over
// the resident size before it (both -1 when the peak cannot be reset).
struct Measured {
    double seconds = 0;
    int64_t peak_kib = -1;
    int64_t base_kib = -1;
};

template <class Run>
Measured measure(Run&& run) {
    Measured m;
    ::malloc_trim(0);  // what earlier runs left to the allocator is not this run's
    const bool reset = testing::reset_peak();
    m.base_kib = testing::status_kib("VmRSS");
    const auto begin = std::chrono::steady_clock::now();
    run();
    m.seconds = seconds_since(begin);
    if (reset) m.peak_kib = testing::status_kib("VmHWM");
    return m;
}

void report_memory(benchmark::State& state, const Measured& m, uint64_t output_bytes) {
    state.counters["output_MB"] = static_cast<double>(output_bytes) / (1 << 20);
    if (m.peak_kib < 0) return;
    state.counters["peak_RSS_MB"] = static_cast<double>(m.peak_kib) / 1024;
    state.counters["run_RSS_MB"] = static_cast<double>(m.peak_kib - m.base_kib) / 1024;
    if (output_bytes > 0)
        state.counters["peak_over_output"] = static_cast<double>(m.peak_kib) * 1024 / static_cast<double>(output_bytes);
}

// The whole operation with an output. Args: messages.
void BM_RepairRun(benchmark::State& state) {
    Source& s = source_of(state.range(0));
    const std::string out = s.path + ".recovered.pst";
    uint64_t recovered = 0;
    Measured m;
    for (auto _ : state) {
        std::filesystem::remove(out);
        RepairOutcome outcome = std::unexpected(RepairError::io(out, "not run"));
        m = measure([&] { outcome = repair_pst_file(s.path, out, standard_reader_limits()); });
        if (!outcome) {
            state.SkipWithError(outcome.error().to_string().c_str());
            break;
        }
        recovered = outcome->counts.messages_recovered;
    }
    const uint64_t output_bytes = std::filesystem::exists(out) ? std::filesystem::file_size(out) : 0;
    std::filesystem::remove(out);
    state.counters["recovered"] = static_cast<double>(recovered);
    state.counters["source_MB"] = static_cast<double>(s.image.size()) / (1 << 20);
    state.counters["MB_per_s"] = static_cast<double>(s.image.size()) / (1 << 20) / m.seconds;
    report_memory(state, m, output_bytes);
}

// ---- the store with 1% of its messages damaged -------------------------------

bool small_damage_shape() {
    const char* v = std::getenv("KELVANE_BENCH_REPAIR_SHAPE");
    return v && std::string_view(v) == "small";
}

int64_t damage_store_messages() {
    const char* v = std::getenv("KELVANE_BENCH_REPAIR_MESSAGES");
    const int64_t n = v && *v ? std::strtoll(v, nullptr, 10) : 0;
    return n > 0 ? n : small_damage_shape() ? 350000 : 5000;
}

StorePlan damage_store_plan(int64_t messages) {
    StorePlan plan;
    plan.name = "Repair benchmark";
    for (int i = 0; i < 16; ++i) plan.record_key[i] = static_cast<uint8_t>(i * 13 + 1);
    plan.crypt_method = 1;
    for (int f = 0; f < 10; ++f) plan.top_folders.push_back(PlanFolder{"Folder " + std::to_string(f), "IPF.Note", {}, {}});
    const std::string paragraph =
        "This paragraph stands for the text of a message: a few sentences of plain words, long enough to be "
        "stored in the heap of the message beside its other properties.\r\n";
    std::vector<uint8_t> attachment(small_damage_shape() ? 16 * 1024 : 20000);
    for (size_t i = 0; i < attachment.size(); ++i) attachment[i] = static_cast<uint8_t>(i * 29 + 3);
    for (int64_t i = 0; i < messages; ++i) {
        PlanMessage m;
        m.message_class = "IPM.Note";
        m.subject = "Repair message " + std::to_string(i);
        m.sender_name = "Sender " + std::to_string(i % 97);
        m.sender_address = "sender" + std::to_string(i % 97) + "@example.com";
        m.text_body = "Message " + std::to_string(i) + " of the repair benchmark.\r\n";
        if (small_damage_shape()) m.text_body += paragraph + paragraph + paragraph;
        const bool attached = !small_damage_shape() || i % 20 == 0;
        m.sent_time = 133000000000000000ull + static_cast<uint64_t>(i) * 10000000ull;
        m.recipients = {{"Ann Lee", "ann.lee@example.com", 1}, {"Bob Stone", "bob.stone@example.com", 2}};
        if (attached) {
            auto data = attachment;
            data[0] = static_cast<uint8_t>(i);  // no two attachments alike
            data[1] = static_cast<uint8_t>(i >> 8);
            data[2] = static_cast<uint8_t>(i >> 16);
            m.attachments.push_back(PlanAttachment{"file" + std::to_string(i) + ".bin", std::move(data), {}, {}, false});
        }
        plan.top_folders[static_cast<size_t>(i % 10)].messages.push_back(std::move(m));
    }
    return plan;
}

struct DamageStores {
    std::string healthy;
    std::string damaged;
    uint64_t damaged_messages = 0;
};

// The healthy store, and a copy with a flipped CRC in the first data block
// of every hundredth message node.
const DamageStores& damage_stores() {
    static const DamageStores stores = [] {
        const int64_t n = damage_store_messages();
        const std::string dir = bench::bench_dir();
        const std::string name = std::string(small_damage_shape() ? "kelvane-repair-small-" : "kelvane-repair-") + std::to_string(n);
        DamageStores s;
        s.healthy = output_final_path(dir, name + ".pst");
        s.damaged = output_final_path(dir, name + "-1pct.pst");
        if (!std::filesystem::exists(s.healthy)) {
            auto built = kelvane::testing::store_node_list(damage_store_plan(n));
            if (!built) throw std::runtime_error(built.error().to_string());
            bench::write_bench_store(std::move(built->nodes), built->crypt_method, dir, name + ".pst");
        }
        auto input = open_input_file(s.healthy);
        if (!input) throw std::runtime_error(display_io_error(input.error()));
        auto file = open_pst(make_file_source(std::move(*input)), standard_reader_limits());
        if (!file) throw std::runtime_error(file.error().to_string());
        std::vector<uint64_t> offsets;
        uint64_t k = 0;
        for (const NodeEntry& e : file->node_map) {
            if ((e.nid & 0x1F) != 0x04 || k++ % 100 != 0) continue;
            if (const BlockEntry* block = find_block(*file, e.bid_data)) offsets.push_back(block->ib + 5);
        }
        s.damaged_messages = offsets.size();
        if (!std::filesystem::exists(s.damaged)) {
            const std::string partial = s.damaged + ".tmp";
            std::filesystem::copy_file(s.healthy, partial, std::filesystem::copy_options::overwrite_existing);
            std::fstream patch(partial, std::ios::in | std::ios::out | std::ios::binary);
            for (uint64_t at : offsets) {
                char byte = 0;
                patch.seekg(static_cast<std::streamoff>(at));
                patch.read(&byte, 1);
                byte = static_cast<char>(byte ^ 0x40);
                patch.seekp(static_cast<std::streamoff>(at));
                patch.write(&byte, 1);
            }
            patch.close();
            std::filesystem::rename(partial, s.damaged);
        }
        return s;
    }();
    return stores;
}


// The mailbox loader's full read of the store undamaged: opened, its mailbox
// loaded, every message read whole. The best of two, once.
double full_read_seconds() {
    static const double best = [] {
        double seconds = 1e9;
        for (int pass = 0; pass < 2; ++pass) {
            const auto start = std::chrono::steady_clock::now();
            auto input = open_input_file(damage_stores().healthy);
            if (!input) throw std::runtime_error(display_io_error(input.error()));
            auto file = open_pst(make_file_source(std::move(*input)), standard_reader_limits());
            if (!file) throw std::runtime_error(file.error().to_string());
            auto mailbox = load_mailbox(*file);
            if (!mailbox) throw std::runtime_error(mailbox.error().to_string());
            std::vector<uint8_t> scratch;
            uint64_t bytes = 0;
            for (const ListedMessage& m : list_mailbox_messages(*mailbox))
                if (auto read = bench::read_message_whole(*file, m.message->nid, scratch, bytes); !read)
                    throw std::runtime_error(read.error().to_string());
            benchmark::DoNotOptimize(bytes);
            seconds = std::min(seconds, seconds_since(start));
        }
        return seconds;
    }();
    return best;
}

void BM_FullRead(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(full_read_seconds());
    state.counters["full_read_s"] = full_read_seconds();
    state.counters["source_MB"] = static_cast<double>(std::filesystem::file_size(damage_stores().healthy)) / (1 << 20);
}

void BM_Repair1pct(benchmark::State& state) {
    const DamageStores& s = damage_stores();
    const double floor = full_read_seconds();
    const std::string out = output_final_path(bench::bench_dir(), "kelvane-repair-bench-out-" + std::to_string(::getpid()) + ".pst");
    Measured m;
    uint64_t recovered = 0, unrecoverable = 0;
    bench::RunMeter reads;
    reads.count_reads_of({s.damaged}, out);
    for (auto _ : state) {
        std::filesystem::remove(out);
        std::filesystem::remove(out + ".partial");
        RepairOutcome outcome = std::unexpected(RepairError::io(out, "not run"));
        reads.start();
        m = measure([&] {
            outcome = repair_pst_file(s.damaged, out, standard_reader_limits());
            benchmark::DoNotOptimize(build_repair_envelope(s.damaged, out, standard_reader_limits(), outcome));
        });
        reads.stop();
        if (!outcome) return state.SkipWithError(outcome.error().to_string().c_str());
        recovered = outcome->counts.messages_recovered;
        unrecoverable = outcome->counts.messages_unrecoverable;
        if (outcome->output_sha256) state.SetLabel("sha256 " + outcome->output_sha256->substr(0, 16));
    }
    const uint64_t output_bytes = std::filesystem::file_size(out);
    std::filesystem::remove(out);
    state.counters["recovered"] = static_cast<double>(recovered);
    state.counters["unrecoverable"] = static_cast<double>(unrecoverable);
    state.counters["x_full_read"] = m.seconds / floor;
    report_memory(state, m, output_bytes);
    bench::report_reads(state, reads, std::filesystem::file_size(s.damaged));
}

// The scan alone of the same damaged store on disk (hash, lenient open,
// scan, hash again), its reads counted.
void BM_RepairScan1pct(benchmark::State& state) {
    const DamageStores& s = damage_stores();
    bench::RunMeter meter;
    meter.count_reads_of({s.damaged}, "");
    uint64_t unrecoverable = 0;
    for (auto _ : state) {
        meter.start();
        const RepairOutcome outcome = repair_pst_file(s.damaged, std::nullopt, standard_reader_limits());
        benchmark::DoNotOptimize(build_repair_envelope(s.damaged, std::nullopt, standard_reader_limits(), outcome));
        meter.stop();
        if (!outcome) return state.SkipWithError(outcome.error().to_string().c_str());
        unrecoverable = outcome->counts.messages_unrecoverable;
    }
    state.counters["unrecoverable"] = static_cast<double>(unrecoverable);
    state.counters["peak_rss_MB"] = static_cast<double>(meter.peak_kib()) / 1024.0;
    bench::report_reads(state, meter, std::filesystem::file_size(s.damaged));
}

void BM_Convert(benchmark::State& state) {
    const DamageStores& s = damage_stores();
    const double floor = full_read_seconds();
    const std::string out = output_final_path(bench::bench_dir(), "kelvane-repair-bench-convert.pst");
    Measured m;
    for (auto _ : state) {
        std::filesystem::remove(out);
        std::filesystem::remove(out + ".partial");
        MergeOutcome outcome = std::unexpected(MergeError(WriterError::copy("not run")));
        m = measure([&] { outcome = run_convert(s.healthy, out, standard_reader_limits()); });
        if (!outcome) return state.SkipWithError(outcome.error().to_string().c_str());
        state.SetLabel("sha256 " + outcome->output.sha256.substr(0, 16));
    }
    const uint64_t output_bytes = std::filesystem::file_size(out);
    std::filesystem::remove(out);
    state.counters["x_full_read"] = m.seconds / floor;
    report_memory(state, m, output_bytes);
}

}  // namespace

BENCHMARK(BM_RepairScan)->ArgNames({"messages"})->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RepairRun)
    ->ArgNames({"messages"})
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_FullRead)->Name("FullRead")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Repair1pct)->Name("Repair1pct")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RepairScan1pct)->Name("RepairScan1pct")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Convert)->Name("Convert")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
