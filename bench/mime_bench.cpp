// The MIME parser and the MBOX splitter on a generated MBOX of mixed mail:
// plain messages, multipart/alternative messages with a quoted-printable
// text part and an HTML part, and messages with a base64 attachment, with
// ">From" lines among the bodies. Reported as bytes of the MBOX per second:
//   split  the splitter alone, fed through the 8192-byte read buffer;
//   parse  split, then each message parsed into its part tree and body lists;
//   read   split, then each message read into a message record (every body
//          and attachment decoded, charsets converted).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "kelvane/pst-import/eml_reader.hpp"
#include "kelvane/pst-import/mbox_split.hpp"
#include "kelvane/pst-import/mime/mime_message.hpp"
#include "generators/mail_messages.hpp"

namespace {

using namespace kelvane;

std::string make_mbox(size_t target_bytes) {
    std::string box;
    uint64_t seed = 42;
    for (uint64_t n = 0; box.size() < target_bytes; ++n) {
        box += "From sender" + std::to_string(n % 97) + "@example.com Mon Jan  5 09:10:11 2015\n";
        box += bench::make_message(n, seed) + "\n";
    }
    return box;
}

const std::string& mbox_of(int64_t megabytes) {
    static std::string box;
    static int64_t made = 0;
    if (made != megabytes) {
        box = make_mbox(static_cast<size_t>(megabytes) << 20);
        made = megabytes;
    }
    return box;
}

template <typename OnMessage>
void split_all(const std::string& box, OnMessage&& on_message) {
    MboxSplitter splitter([&](MboxMessage&& m) { on_message(m); }, kMboxMessageCap);
    for (size_t i = 0; i < box.size(); i += kMboxReadBufferSize) {
        splitter.feed(std::string_view(box).substr(i, kMboxReadBufferSize));
    }
    splitter.finish();
}

void BM_Split(benchmark::State& state) {
    const std::string& box = mbox_of(state.range(0));
    for (auto _ : state) {
        uint64_t count = 0;
        split_all(box, [&](const MboxMessage&) { ++count; });
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * box.size()));
}

void BM_Parse(benchmark::State& state) {
    const std::string& box = mbox_of(state.range(0));
    for (auto _ : state) {
        uint64_t parts = 0;
        split_all(box, [&](const MboxMessage& m) {
            const auto msg = mime::parse_mime_message(m.contents, kEmlMimeLimits);
            parts += msg->parts.size();
        });
        benchmark::DoNotOptimize(parts);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * box.size()));
}

void BM_Read(benchmark::State& state) {
    const std::string& box = mbox_of(state.range(0));
    for (auto _ : state) {
        uint64_t bytes = 0;
        split_all(box, [&](const MboxMessage& m) {
            const auto eml = read_eml_message(m.contents, mbox_envelope_time(m.envelope_date));
            bytes += eml->message.text_body.size();
            for (const auto& a : eml->message.attachments) bytes += a.data.size();
        });
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * box.size()));
}

BENCHMARK(BM_Split)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
