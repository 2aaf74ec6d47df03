// Throughput and memory of the .msg writer and reader: a message of many
// small streams (all in the mini stream) and a message with one 100 MB
// attachment. Bytes processed are the file's bytes; peak_rise_mb is the rise
// of the peak resident set during one call above the set before it (the
// message or the file already in memory), and peak_per_file that rise
// divided by the file size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kelvane/pst-msg/msg_reader.hpp"
#include "kelvane/pst-msg/msg_writer.hpp"
#include "peak_memory.hpp"

namespace {

using namespace kelvane;
using kelvane::testing::reset_peak;
using kelvane::testing::status_kib;

// Widens each character to a little-endian UTF-16 unit by adding a zero byte, which is right for
// ASCII input only: "r1" becomes 72 00 31 00. No terminator is appended.
MsgBytes utf16(std::string_view ascii) {
    MsgBytes out;
    for (char c : ascii) out.insert(out.end(), {static_cast<uint8_t>(c), 0});
    return out;
}

// Fills n bytes from a 32-bit xorshift generator, so the same seed gives the same bytes on every
// run.
MsgBytes filler(size_t n, uint32_t seed) {
    MsgBytes out(n);
    // Xorshift can't leave a zero state, and the + 1 keeps seed 0 out of it. Seed 0 starts at x =
    // 1, the first round makes 0x42021, and the first byte is 0x21.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return out;
}

MsgMessage base_message() {
    MsgMessage m;
    m.properties.push_back(MsgProperty::make(0x001A, 0x001F, utf16("IPM.Note")));
    m.properties.push_back(MsgProperty::make(0x0037, 0x001F, utf16("benchmark message")));
    m.properties.push_back(MsgProperty::make(0x1000, 0x001F, utf16("Body of the benchmark message.\r\n")));
    return m;
}

// 1,000 recipients and 1,000 attachments with a few short values each: about
// 7,000 streams, every one below 4096 bytes.
MsgMessage many_small_streams() {
    MsgMessage m = base_message();
    for (uint32_t i = 0; i < 1000; ++i) {
        MsgRecipient r;
        r.properties.push_back(MsgProperty::make(0x3001, 0x001F, utf16("Recipient " + std::to_string(i))));
        r.properties.push_back(MsgProperty::make(0x3003, 0x001F, utf16("r" + std::to_string(i) + "@example.com")));
        r.properties.push_back(MsgProperty::make(0x0C15, 0x0003, {1, 0, 0, 0}));
        m.recipients.push_back(std::move(r));
        MsgAttachment a;
        a.properties.push_back(MsgProperty::make(0x3705, 0x0003, {1, 0, 0, 0}));
        a.properties.push_back(MsgProperty::make(0x3707, 0x001F, utf16("file" + std::to_string(i) + ".txt")));
        // With i below 1000 the sizes run from 200 to 1199 bytes, under the 4096-byte limit, and
        // seeding with i varies the content between attachments.
        a.properties.push_back(MsgProperty::make(0x3701, 0x0102, filler(200 + i % 1500, i)));
        m.attachments.push_back(std::move(a));
    }
    return m;
}

MsgMessage one_large_attachment() {
    MsgMessage m = base_message();
    MsgAttachment a;
    a.properties.push_back(MsgProperty::make(0x3705, 0x0003, {1, 0, 0, 0}));
    a.properties.push_back(MsgProperty::make(0x3707, 0x001F, utf16("large.bin")));
    // 100u << 20 is 104,857,600 bytes, so this one value makes up nearly the whole file.
    a.properties.push_back(MsgProperty::make(0x3701, 0x0102, filler(100u << 20, 7)));
    m.attachments.push_back(std::move(a));
    return m;
}

// Runs call once per iteration and keeps the largest memory rise seen. The call must return false
// on failure, which ends the benchmark before any counter is set.
template <class Call>
void measure(benchmark::State& state, size_t file_bytes, const Call& call) {
    int64_t rise_kib = 0;
    for (auto _ : state) {
        // The peak is reset before the baseline is read, so that an earlier iteration's peak can't
        // count. If the reset fails, the rise stays 0.
        const bool measured = reset_peak();
        const int64_t before = status_kib("VmRSS");
        if (!call()) {
            state.SkipWithError("failed");
            return;
        }
        // VmHWM holds the peak even after the call has freed its result.
        if (measured) rise_kib = std::max(rise_kib, status_kib("VmHWM") - before);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * file_bytes));
    state.counters["file_mb"] = double(file_bytes) / 1048576.0;
    state.counters["peak_rise_mb"] = double(rise_kib) / 1024.0;
    // A rise of 204,800 KiB on a 104,857,600-byte file gives 200 in peak_rise_mb and 2.0 here.
    state.counters["peak_per_file"] = double(rise_kib) * 1024.0 / double(file_bytes);
}

void write_bench(benchmark::State& state, MsgMessage (*make)()) {
    const MsgMessage message = make();
    // One write outside the measured loop finds the file size that the rates are based on.
    const size_t size = write_msg(message)->size();
    measure(state, size, [&] {
        auto bytes = write_msg(message);
        benchmark::DoNotOptimize(bytes);
        return bool(bytes);
    });
}

void read_bench(benchmark::State& state, MsgMessage (*make)()) {
    // The temporary message is destroyed at the end of this statement, so the baseline holds the
    // file bytes but not the message.
    const std::vector<uint8_t> file = *write_msg(make());
    measure(state, file.size(), [&] {
        auto message = read_msg(file);
        benchmark::DoNotOptimize(message);
        return bool(message);
    });
}

void BM_WriteManySmallStreams(benchmark::State& state) { write_bench(state, many_small_streams); }
void BM_ReadManySmallStreams(benchmark::State& state) { read_bench(state, many_small_streams); }
void BM_WriteLargeAttachment(benchmark::State& state) { write_bench(state, one_large_attachment); }
void BM_ReadLargeAttachment(benchmark::State& state) { read_bench(state, one_large_attachment); }

BENCHMARK(BM_WriteManySmallStreams)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadManySmallStreams)->Unit(benchmark::kMillisecond);
// A fixed count spares the library its trial runs, each of which would build the 100 MB message
// again.
BENCHMARK(BM_WriteLargeAttachment)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadLargeAttachment)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
