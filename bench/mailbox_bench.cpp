// Loading the mailbox and reading every message, side by side with `cat` of
// the same file, on generated stores of 10 thousand, 100 thousand and 1
// million messages (ten folders; every message with a subject, a sender, a
// text body of about 500 bytes and two recipients; one in twenty with an
// attachment of 16 KB that no other message shares), warm in the page cache:
//   Cat/N      `cat FILE > /dev/null`, timed as a whole process: the floor
//   Load/N     load_mailbox over the opened file (store, folder tree check,
//              walk, summaries); x_cat its time over cat's, peak_rss_MB the
//              rise of peak resident memory during one load, read_per_byte
//              the bytes read (every thread) per byte of the file
//   ReadAll/N  every message of the loaded mailbox read: its property context
//              with every value (views, no copy per value), and the data of
//              every subnode at every depth (recipients, attachments and
//              their data), each block read and checked; x_cat and
//              read_per_byte as above
//   ReadAllWorkers/N the same read on 8 threads over one opened file, each
//              taking the next 64 messages in listing order; x_cat as above
//   Blocks/N   every block of the block map read once, in file order, each
//              checked and (a data block) decoded, with nothing parsed: what
//              any full read that checks every block costs at least, the
//              floor under ReadAll; x_cat as above
//   BlocksWorkers/N the same on 8 threads over one opened file, each taking
//              the next 256 blocks in file order
//   ExportRead/N every message converted with read_export_message (the
//              record the export writers and the viewer take: texts decoded,
//              recipients and attachments read whole); messages_per_s, and
//              x_read_all its time over ReadAll's on the same store
// Each store is written once, through the output storage, to
// $KELVANE_BENCH_DIR (default: the temporary directory) as
// kelvane-mailbox-N.pst, and kept for later runs.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelvane/pst-export/message/read_export_message.hpp"
#include "kelvane/pst-format/ltp/node_values.hpp"
#include "kelvane/pst-format/ltp/subnode_data.hpp"
#include "kelvane/pst-format/messaging/node_access.hpp"
#include "kelvane/pst-format/ndb/block.hpp"
#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-reader/file/file_commit.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"
#include "kelvane/pst-reader/storage/output_storage.hpp"
#include "kelvane/pst-split/mailbox.hpp"
#include "kelvane/pst-split/mailbox_listing.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "kelvane/pst-writer/write_pst.hpp"
#include "bench_report.hpp"
#include "peak_memory.hpp"

#include "generators/full_read.hpp"
#include "generators/mailbox_store.hpp"

namespace {

using namespace kelvane;
using kelvane::testing::reset_peak;
using kelvane::testing::status_kib;

using kelvane::bench::bench_dir;

std::string store_path(int64_t messages) { return kelvane::bench::mailbox_store_path(messages); }

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `cat` of the whole file, the best of three runs after a warm-up.
double cat_seconds(int64_t messages) {
    static std::map<int64_t, double> seconds;
    if (auto it = seconds.find(messages); it != seconds.end()) return it->second;
    const std::string command = "cat '" + store_path(messages) + "' > /dev/null";
    double best = 1e9;
    for (int run = 0; run < 4; ++run) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) throw std::runtime_error("cat failed");
        if (run > 0) best = std::min(best, seconds_since(start));
    }
    return seconds[messages] = best;
}

// Bytes read over `runs` runs, per run and per byte of the store file.
double read_per_byte(uint64_t read, int64_t runs, int64_t messages) {
    const auto size = static_cast<double>(std::filesystem::file_size(store_path(messages)));
    return runs > 0 ? static_cast<double>(read) / static_cast<double>(runs) / size : 0;
}

PstFile open_store(int64_t messages) {
    auto input = open_input_file(store_path(messages));
    if (!input) throw std::runtime_error(display_io_error(input.error()));
    auto file = open_pst(make_file_source(std::move(*input)), standard_reader_limits());
    if (!file) throw std::runtime_error(file.error().to_string());
    return std::move(*file);
}

void BM_Cat(benchmark::State& state) {
    const int64_t n = state.range(0);
    for (auto _ : state) benchmark::DoNotOptimize(cat_seconds(n));
    state.counters["cat_s"] = cat_seconds(n);
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(store_path(n))) / 1e6;
}

void BM_Load(benchmark::State& state) {
    const int64_t n = state.range(0);
    const double floor = cat_seconds(n);
    double total = 0;
    int64_t peak_rise_kib = 0;
    uint64_t listed = 0;
    uint64_t read = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const PstFile file = open_store(n);
        ::malloc_trim(0);
        reset_peak();
        const int64_t before = status_kib("VmRSS");
        const uint64_t read_before = bench::process_read_bytes();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        auto mailbox = load_mailbox(file);
        total += seconds_since(start);
        state.PauseTiming();
        read += bench::process_read_bytes() - read_before;
        peak_rise_kib = std::max(peak_rise_kib, status_kib("VmHWM") - before);
        if (!mailbox) return state.SkipWithError(mailbox.error().to_string().c_str());
        listed = count_mailbox_messages(*mailbox);
        state.ResumeTiming();
    }
    state.counters["messages"] = static_cast<double>(listed);
    state.counters["x_cat"] = total / static_cast<double>(state.iterations()) / floor;
    state.counters["peak_rss_MB"] = static_cast<double>(peak_rise_kib) / 1024.0;
    state.counters["read_per_byte"] = read_per_byte(read, state.iterations(), n);
}


// Seconds of one ReadAll pass over the store, the best of `passes`.
double read_all_seconds(const PstFile& file, const std::vector<ListedMessage>& messages, uint64_t& bytes,
                        std::string& error, int passes = 1) {
    std::vector<uint8_t> scratch;
    double best = 1e9;
    for (int pass = 0; pass < passes; ++pass) {
        bytes = 0;
        const auto start = std::chrono::steady_clock::now();
        for (const ListedMessage& m : messages) {
            if (auto read = bench::read_message_whole(file, m.message->nid, scratch, bytes); !read) {
                error = read.error().to_string();
                return 0;
            }
        }
        best = std::min(best, seconds_since(start));
    }
    return best;
}

void BM_ReadAll(benchmark::State& state) {
    const int64_t n = state.range(0);
    const double floor = cat_seconds(n);
    const PstFile file = open_store(n);
    auto mailbox = load_mailbox(file);
    if (!mailbox) return state.SkipWithError(mailbox.error().to_string().c_str());
    const std::vector<ListedMessage> messages = list_mailbox_messages(*mailbox);
    double total = 0;
    uint64_t bytes = 0;
    std::string error;
    uint64_t read = 0;
    for (auto _ : state) {
        const uint64_t read_before = bench::process_read_bytes();
        total += read_all_seconds(file, messages, bytes, error);
        read += bench::process_read_bytes() - read_before;
        if (!error.empty()) return state.SkipWithError(error.c_str());
    }
    state.counters["read_per_byte"] = read_per_byte(read, state.iterations(), n);
    state.counters["messages"] = static_cast<double>(messages.size());
    state.counters["value_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["x_cat"] = total / static_cast<double>(state.iterations()) / floor;
}

// `item(i, scratch, bytes)` for every i in [0, n) on `workers` threads, each
// taking the next `batch` items in order, with a scratch buffer and a byte
// count of its own; the bytes all threads counted, or none when an item
// failed (the threads then stop taking more).
template <class Item>
std::optional<uint64_t> on_threads(unsigned workers, std::size_t batch, std::size_t n, Item&& item) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::atomic<uint64_t> bytes{0};
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            std::vector<uint8_t> scratch;
            uint64_t mine = 0;
            for (std::size_t at; (at = next.fetch_add(batch)) < n && !failed;) {
                for (std::size_t i = at; i < std::min(at + batch, n); ++i) {
                    if (!item(i, scratch, mine)) failed = true;
                }
            }
            bytes += mine;
        });
    }
    for (std::thread& t : threads) t.join();
    if (failed) return std::nullopt;
    return bytes.load();
}

void BM_ReadAllWorkers(benchmark::State& state) {
    constexpr unsigned kWorkers = 8;
    constexpr std::size_t kBatch = 64;
    const int64_t n = state.range(0);
    const double floor = cat_seconds(n);
    const PstFile file = open_store(n);
    auto mailbox = load_mailbox(file);
    if (!mailbox) return state.SkipWithError(mailbox.error().to_string().c_str());
    const std::vector<ListedMessage> messages = list_mailbox_messages(*mailbox);
    double total = 0;
    uint64_t bytes = 0;
    uint64_t read = 0;
    for (auto _ : state) {
        const uint64_t read_before = bench::process_read_bytes();
        const auto start = std::chrono::steady_clock::now();
        const auto counted = on_threads(kWorkers, kBatch, messages.size(),
                                        [&](std::size_t i, std::vector<uint8_t>& scratch, uint64_t& mine) {
                                            return bench::read_message_whole(file, messages[i].message->nid, scratch,
                                                                             mine)
                                                .has_value();
                                        });
        total += seconds_since(start);
        read += bench::process_read_bytes() - read_before;
        if (!counted) return state.SkipWithError("a message could not be read");
        bytes = *counted;
    }
    state.counters["messages"] = static_cast<double>(messages.size());
    state.counters["workers"] = kWorkers;
    state.counters["read_per_byte"] = read_per_byte(read, state.iterations(), n);
    state.counters["value_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["x_cat"] = total / static_cast<double>(state.iterations()) / floor;
}

// The block map's BIDs in the order of their offsets in the file.
std::vector<BlockId> blocks_in_file_order(const PstFile& file) {
    std::vector<std::pair<uint64_t, BlockId>> at;
    at.reserve(file.block_map.size());
    for (const BlockEntry& e : file.block_map) at.emplace_back(e.ib, e.bid);
    std::sort(at.begin(), at.end());
    std::vector<BlockId> bids;
    bids.reserve(at.size());
    for (const auto& [ib, bid] : at) bids.push_back(bid);
    return bids;
}

void BM_Blocks(benchmark::State& state) {
    const int64_t n = state.range(0);
    const double floor = cat_seconds(n);
    const PstFile file = open_store(n);
    const std::vector<BlockId> bids = blocks_in_file_order(file);
    double total = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        std::vector<uint8_t> buffer;
        bytes = 0;
        const auto start = std::chrono::steady_clock::now();
        for (const BlockId bid : bids) {
            if (auto read = read_block_into(file, bid, buffer); !read) {
                return state.SkipWithError(read.error().to_string().c_str());
            }
            bytes += buffer.size();
        }
        total += seconds_since(start);
    }
    state.counters["blocks"] = static_cast<double>(bids.size());
    state.counters["block_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["x_cat"] = total / static_cast<double>(state.iterations()) / floor;
}

void BM_BlocksWorkers(benchmark::State& state) {
    constexpr unsigned kWorkers = 8;
    constexpr std::size_t kBatch = 256;
    const int64_t n = state.range(0);
    const double floor = cat_seconds(n);
    const PstFile file = open_store(n);
    const std::vector<BlockId> bids = blocks_in_file_order(file);
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto counted = on_threads(kWorkers, kBatch, bids.size(),
                                        [&](std::size_t i, std::vector<uint8_t>& buffer, uint64_t& bytes) {
                                            if (!read_block_into(file, bids[i], buffer)) return false;
                                            bytes += buffer.size();
                                            return true;
                                        });
        total += seconds_since(start);
        if (!counted) return state.SkipWithError("a block could not be read");
    }
    state.counters["blocks"] = static_cast<double>(bids.size());
    state.counters["workers"] = kWorkers;
    state.counters["x_cat"] = total / static_cast<double>(state.iterations()) / floor;
}

void BM_ExportRead(benchmark::State& state) {
    const int64_t n = state.range(0);
    const PstFile file = open_store(n);
    auto mailbox = load_mailbox(file);
    if (!mailbox) return state.SkipWithError(mailbox.error().to_string().c_str());
    const std::vector<ListedMessage> messages = list_mailbox_messages(*mailbox);
    uint64_t bytes = 0;
    std::string error;
    const double read_all = read_all_seconds(file, messages, bytes, error, 3);
    if (!error.empty()) return state.SkipWithError(error.c_str());
    double total = 0;
    uint64_t attachments = 0;
    for (auto _ : state) {
        attachments = 0;
        const auto start = std::chrono::steady_clock::now();
        for (const ListedMessage& m : messages) {
            auto message = read_export_message(file, m.message->nid);
            if (!message) return state.SkipWithError(message.error().to_string().c_str());
            attachments += message->attachments.size();
            benchmark::DoNotOptimize(message->subject.data());
        }
        total += seconds_since(start);
    }
    const double per_pass = total / static_cast<double>(state.iterations());
    state.counters["messages"] = static_cast<double>(messages.size());
    state.counters["attachments"] = static_cast<double>(attachments);
    state.counters["messages_per_s"] = static_cast<double>(messages.size()) / per_pass;
    state.counters["read_all_messages_per_s"] = static_cast<double>(messages.size()) / read_all;
    state.counters["x_read_all"] = per_pass / read_all;
}

BENCHMARK(BM_Cat)->Name("Cat")->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Name("Load")->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadAll)->Name("ReadAll")->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadAllWorkers)->Name("ReadAllWorkers")->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Blocks)->Name("Blocks")->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlocksWorkers)->Name("BlocksWorkers")->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportRead)->Name("ExportRead")->Arg(10'000)->Arg(100'000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
