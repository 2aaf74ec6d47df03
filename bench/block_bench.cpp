// Block reading throughput from a file image in memory: full blocks of the
// 512-byte variant with each encoding, compressed blocks of the 4 KiB
// variant, and a whole data tree read into one buffer. Bytes counted are the
// data bytes handed out (inflated bytes for compressed blocks).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "kelvane/pst-format/ndb/block.hpp"
#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "generators/image_fixtures.hpp"
#include "pst_image.hpp"

namespace {

using namespace kelvane;

struct Fixture {
    testing::PstImage image;
    std::unique_ptr<PstFile> file;
    std::vector<BlockId> bids;
    BlockId tree = 0;
};

// 512 blocks: full 8176-byte blocks in version 23 with the given encoding,
// or 64 KiB-inflated compressed blocks in version 36.
Fixture make_fixture(int kind) {
    bench::BlocksImage built = bench::blocks_image(kind);
    Fixture f;
    f.image = std::move(built.image);
    f.bids = std::move(built.bids);
    f.tree = built.tree;
    auto opened = open_pst(f.image.bytes, standard_reader_limits());
    if (!opened) throw std::runtime_error(opened.error().to_string());
    f.file = std::make_unique<PstFile>(std::move(*opened));
    return f;
}

const char* kind_name(int kind) {
    static const char* names[] = {"none", "permute", "cyclic", "v36 compressed"};
    return names[kind];
}

void BM_ReadBlock(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const Fixture f = make_fixture(kind);
    uint64_t bytes = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        auto r = read_block(*f.file, f.bids[i]);
        if (!r) {
            state.SkipWithError(r.error().to_string().c_str());
            break;
        }
        bytes += r->size();
        benchmark::DoNotOptimize(r->data());
        i = (i + 1) % f.bids.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetLabel(kind_name(kind));
}
BENCHMARK(BM_ReadBlock)->DenseRange(0, 3);

// The 4 MiB stream of one XBLOCK over 512 blocks, into one buffer.
void BM_ReadDataTreeBytes(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const Fixture f = make_fixture(kind);
    uint64_t bytes = 0;
    for (auto _ : state) {
        auto r = read_data_tree_bytes(*f.file, f.tree);
        if (!r) {
            state.SkipWithError(r.error().to_string().c_str());
            break;
        }
        bytes += r->size();
        benchmark::DoNotOptimize(r->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetLabel(kind_name(kind));
}
BENCHMARK(BM_ReadDataTreeBytes)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
