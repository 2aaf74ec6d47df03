// Throughput of the page and block CRC and of the block data encodings, over
// one block-sized and one large buffer.
#include <benchmark/benchmark.h>

#include <vector>

#include "kelvane/pst-format/crc.hpp"
#include "kelvane/pst-format/encoding.hpp"

namespace {

// Byte i is (i * 131 + 7) mod 256, giving 7, 138, 13 and so on; as 131 is odd, every 256
// consecutive bytes hold each value once, and the input is the same on each run.
std::vector<uint8_t> buffer(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
    return v;
}

void BM_Crc32(benchmark::State& state) {
    const auto data = buffer(static_cast<size_t>(state.range(0)));
    uint32_t crc = 0;
    for (auto _ : state) {
        // Each pass continues from the previous pass's crc, so the calls form a dependent chain
        // and none can be dropped or hoisted out of the loop.
        crc = kelvane::update_crc32(crc, data);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(8176)->Arg(1 << 20);

void BM_Decode(benchmark::State& state) {
    const auto method = static_cast<kelvane::CryptMethod>(state.range(0));
    auto data = buffer(static_cast<size_t>(state.range(1)));
    for (auto _ : state) {
        // The buffer is not refilled between passes, so each call works on whatever the last one
        // left there.
        kelvane::decode_block_data(method, 0x1A4, data);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(1));
    state.SetLabel(kelvane::crypt_method_name(method));
}
// Crosses both methods with both sizes, four runs in all; range(0) is the method, range(1) the
// byte count.
BENCHMARK(BM_Decode)->ArgsProduct({{1, 2}, {8176, 1 << 20}});

// The permute decoding on each routine the machine can run.
void BM_PermuteRoutine(benchmark::State& state) {
    const auto path = static_cast<size_t>(state.range(0));
    // The registration below is fixed at indexes 0 to 3, so with two routines, say, 2 and 3 end
    // here before the index is used.
    if (path >= kelvane::permute_path_count()) return state.SkipWithError("no such routine here");
    auto data = buffer(8176);
    for (auto _ : state) {
        kelvane::permute_on_path(path, false, data);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 8176);
    state.SetLabel(kelvane::permute_path_name(path));
}
BENCHMARK(BM_PermuteRoutine)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
