// The ZIP writer at deflate level 6 against zlib's own one-shot raw deflate
// of the same bytes, the floor of what any writer can do: each benchmark
// reports its time as a multiple of the floor ("x_zlib"). Data: generated
// mail, as an export writes it.
//   WholeEntries   every message an entry of its own (add_zip_entry: CRC-32,
//                  one-shot deflate, headers, written through the output
//                  file), floor: zlib's one-shot deflate of each message;
//   StreamedEntry  all messages as one streamed entry, a message per chunk
//                  (as an MBOX folder is written), floor: one-shot deflate
//                  of the concatenation;
//   StreamedMemory one streamed entry of N MiB made of the same 64 KiB chunk
//                  written again and again: the peak resident size
//                  ("peak_rss_mib", and "peak_rise_mib" over the size before
//                  the entry) stays the same whatever N: one chunk in, one
//                  64 KiB buffer out, the output file's 1 MiB buffer.
// Floor and writer run in turn in each iteration, so a busy machine slows
// both alike.
// The archives go to scratch files (TMPDIR, else /tmp), gone once closed.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "generators/mail_messages.hpp"
#include "kelvane/pst-export/zip/zip_writer.hpp"
#include "kelvane/pst-reader/file/file_commit.hpp"
#include "peak_memory.hpp"

namespace {

using namespace kelvane;
using Clock = std::chrono::steady_clock;

const std::vector<std::string>& messages() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> out;
        uint64_t seed = 7;
        size_t total = 0;
        for (uint64_t n = 0; total < (size_t{16} << 20); ++n) {
            out.push_back(bench::make_message(n, seed));
            total += out.back().size();
        }
        return out;
    }();
    return all;
}

const std::string& concatenated() {
    static const std::string all = [] {
        std::string out;
        for (const auto& m : messages()) out += m;
        return out;
    }();
    return all;
}

std::span<const uint8_t> bytes(const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

size_t zlib_one_shot(std::span<const uint8_t> data) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out(deflateBound(&z, data.size()));
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    const size_t n = out.size() - z.avail_out;
    deflateEnd(&z);
    return n;
}

template <typename F>
double seconds_of(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs the floor and the writer in turn in every iteration, so that a busy
// machine slows both alike; the iteration's time is the writer's.
template <typename Floor, typename Writer>
void against_floor(benchmark::State& state, Floor&& floor, Writer&& writer) {
    double floor_total = 0;
    double writer_total = 0;
    for (auto _ : state) {
        floor_total += seconds_of(floor);
        const double spent = seconds_of(writer);
        writer_total += spent;
        state.SetIterationTime(spent);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * concatenated().size()));
    state.counters["x_zlib"] = writer_total / floor_total;
}

ZipWriter scratch_writer() {
    auto file = create_scratch_file();
    if (!file) throw std::runtime_error("no scratch file");
    return ZipWriter(new_output_file(std::move(*file)));
}

void finish(ZipWriter writer, benchmark::State& state) {
    auto end = write_zip_central_directory(std::move(writer));
    if (!end) state.SkipWithError(end.error().to_string().c_str());
    else benchmark::DoNotOptimize(end->length);
}

void BM_WholeEntries(benchmark::State& state) {
    const auto& all = messages();
    against_floor(
        state, [&] { for (const auto& m : all) benchmark::DoNotOptimize(zlib_one_shot(bytes(m))); },
        [&] {
            ZipWriter writer = scratch_writer();
            for (size_t i = 0; i < all.size(); ++i) {
                if (!add_zip_entry(writer, "m/" + std::to_string(i) + ".eml", bytes(all[i]))) {
                    state.SkipWithError("add_zip_entry failed");
                }
            }
            finish(std::move(writer), state);
        });
}

void BM_StreamedEntry(benchmark::State& state) {
    const auto& all = messages();
    against_floor(
        state, [&] { benchmark::DoNotOptimize(zlib_one_shot(bytes(concatenated()))); },
        [&] {
            ZipWriter writer = scratch_writer();
            auto entry = begin_zip_stream_entry(writer, "Inbox.mbox");
            for (const auto& m : all) {
                if (!write_zip_stream_chunk(writer, *entry, bytes(m))) state.SkipWithError("chunk failed");
            }
            if (!finish_zip_stream_entry(writer, std::move(*entry))) state.SkipWithError("finish failed");
            finish(std::move(writer), state);
        });
}

void BM_StreamedMemory(benchmark::State& state) {
    const uint64_t mib = static_cast<uint64_t>(state.range(0));
    const std::string chunk = concatenated().substr(0, 65536);
    int64_t peak_kib = 0;
    int64_t rise_kib = 0;
    for (auto _ : state) {
        testing::reset_peak();
        const int64_t before = testing::status_kib("VmRSS");
        ZipWriter writer = scratch_writer();
        auto entry = begin_zip_stream_entry(writer, "Big.mbox");
        for (uint64_t i = 0; i < mib * 16; ++i) {
            if (!write_zip_stream_chunk(writer, *entry, bytes(chunk))) state.SkipWithError("chunk failed");
        }
        if (!finish_zip_stream_entry(writer, std::move(*entry))) state.SkipWithError("finish failed");
        finish(std::move(writer), state);
        peak_kib = std::max(peak_kib, testing::status_kib("VmHWM"));
        rise_kib = std::max(rise_kib, peak_kib - before);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mib) << 20);
    state.counters["peak_rss_mib"] = static_cast<double>(peak_kib) / 1024.0;
    state.counters["peak_rise_mib"] = static_cast<double>(rise_kib) / 1024.0;
}

BENCHMARK(BM_WholeEntries)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_StreamedEntry)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_StreamedMemory)->Arg(32)->Arg(512)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
