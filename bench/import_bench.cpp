// import of a generated MBOX file and of a generated tree of .eml files,
// each a whole command: walk, read, plan, build, write, inspection,
// verification, commit and report.
//   Import/mbox      one MBOX file of mixed mail (plain messages,
//                    multipart/alternative with quoted-printable text and
//                    HTML, messages with a base64 attachment of 20,000 bytes)
//   Import/emltree   the same kinds of message, one .eml file each, in 50
//                    directories
//   Parse/mbox       the MBOX split and every message parsed, nothing else:
//                    the parser's own speed
// Counters: input_MB (the bytes read as mail), MB_per_s (of input_MB over
// the wall time), peak_rss_MB (the peak resident size of each run),
// rss_x_content (that peak over input_MB: the plan keeps per message its
// place and digests, the builder streams, so this falls as the input grows),
// messages, x_parse (the run's time over the parser alone: the same input
// read, split and every message parsed on one thread, timed in the same
// run) with parse_MB_per_s, and from bench_report.hpp x_floor (each input
// hashed twice, the output copied, forced to disk and hashed twice, by the
// machine's tools), x_cat, x_sha256sum, x_openssl, read_per_input and
// read_per_output (bytes read from the mail and from the written store, per
// byte of each), reads_per_MB_input and reads_per_MB_output.
// Sizes are modest by default; KELVANE_IMPORT_MBOX_MB (default 64) and
// KELVANE_IMPORT_EML_FILES (default 2000) give others (1024 or 2048, and
// 50000, for a full run). The inputs are written once to $KELVANE_BENCH_DIR
// (default: the temporary directory) and kept for later runs.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvane/pst-import/eml_reader.hpp"
#include "kelvane/pst-import/import_run.hpp"
#include "kelvane/pst-import/mbox_split.hpp"
#include "kelvane/pst-import/mime/mime_message.hpp"
#include "bench_report.hpp"
#include "generators/mail_messages.hpp"

namespace {

using namespace kelvane;
using kelvane::bench::base64_block;
using kelvane::bench::make_message;
namespace fs = std::filesystem;

int64_t env_number(const char* name, int64_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    const int64_t n = std::strtoll(v, nullptr, 10);
    return n > 0 ? n : fallback;
}

fs::path bench_dir() {
    const char* dir = std::getenv("KELVANE_BENCH_DIR");
    return dir && *dir ? fs::path(dir) : fs::temp_directory_path();
}

// The MBOX file of about `megabytes`, written once.
fs::path mbox_file(int64_t megabytes) {
    const fs::path path = bench_dir() / ("kelvane-import-" + std::to_string(megabytes) + "MB.mbox");
    if (fs::exists(path)) return path;
    const fs::path part = path.string() + ".writing";
    {
        std::ofstream out(part, std::ios::binary);
        uint64_t seed = 42;
        uint64_t written = 0;
        const uint64_t target = static_cast<uint64_t>(megabytes) << 20;
        for (uint64_t n = 0; written < target; ++n) {
            const std::string m = "From sender" + std::to_string(n % 97) + "@example.com Mon Jan  5 09:10:11 2015\n" +
                                  make_message(n, seed) + "\n";
            out.write(m.data(), static_cast<std::streamsize>(m.size()));
            written += m.size();
        }
    }
    fs::rename(part, path);
    return path;
}

// The tree of `files` .eml files in 50 directories, written once.
fs::path eml_tree(int64_t files) {
    const fs::path root = bench_dir() / ("kelvane-import-" + std::to_string(files) + "-eml");
    if (fs::exists(root)) return root;
    const fs::path part = root.string() + ".writing";
    fs::remove_all(part);
    uint64_t seed = 42;
    for (int64_t n = 0; n < files; ++n) {
        const fs::path dir = part / ("folder-" + std::to_string(n % 50));
        if (n < 50) fs::create_directories(dir);
        const std::string m = make_message(static_cast<uint64_t>(n), seed);
        std::ofstream(dir / ("m" + std::to_string(n) + ".eml"), std::ios::binary)
            .write(m.data(), static_cast<std::streamsize>(m.size()));
    }
    fs::rename(part, root);
    return root;
}

uint64_t bytes_below(const fs::path& p) {
    if (fs::is_regular_file(p)) return fs::file_size(p);
    uint64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(p))
        if (e.is_regular_file()) total += e.file_size();
    return total;
}

// The input's files, in the order the walk meets them.
std::vector<std::string> files_below(const fs::path& p) {
    if (fs::is_regular_file(p)) return {p.string()};
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(p))
        if (e.is_regular_file()) files.push_back(e.path().string());
    return files;
}

// The parser alone over the input, on one thread: an MBOX file read in 1 MiB
// pieces and split, or every file of a tree read whole, each message parsed.
// Its wall time in seconds.
double parse_seconds(const fs::path& input) {
    const auto start = std::chrono::steady_clock::now();
    uint64_t parts = 0;
    const auto parse = [&](std::string_view bytes) {
        const auto msg = mime::parse_mime_message(bytes, kEmlMimeLimits);
        if (msg) parts += msg->parts.size();
    };
    if (fs::is_regular_file(input)) {
        MboxSplitter splitter([&](MboxMessage&& m) { parse(std::string_view(m.contents).substr(0, m.length)); },
                              kMboxMessageCap);
        std::ifstream in(input, std::ios::binary);
        std::vector<char> buffer(size_t{1} << 20);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
            splitter.feed(std::string_view(buffer.data(), static_cast<size_t>(in.gcount())));
        }
        splitter.finish();
    } else {
        for (const std::string& file : files_below(input)) {
            std::ifstream in(file, std::ios::binary);
            const std::string bytes(std::istreambuf_iterator<char>(in), {});
            parse(bytes);
        }
    }
    benchmark::DoNotOptimize(parts);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void measure_import(benchmark::State& state, const fs::path& input) {
    const std::string out = (bench_dir() / ("kelvane-import-out-" + std::to_string(::getpid()) + ".pst")).string();
    ImportOptions options;
    options.store_name = "Import benchmark";
    options.import_time = 133000000000000000;
    bench::RunMeter meter;
    meter.count_reads_of({input.string()}, out);
    Envelope report;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(out);
        fs::remove(out + ".partial");
        meter.start();
        state.ResumeTiming();
        report = run_import({input.string()}, out, options, standard_reader_limits());
        state.PauseTiming();
        meter.stop();
        state.ResumeTiming();
    }
    if (report.status == ReportStatus::failed) {
        fs::remove(out);
        return state.SkipWithError(report.errors.empty() ? "failed" : report.errors.front().message.c_str());
    }
    const std::vector<std::string> inputs = files_below(input);
    bench::report_runs(state, meter, inputs, bench::write_floor_seconds(inputs, out), bytes_below(input));
    fs::remove(out);
    const double input_mb = static_cast<double>(bytes_below(input)) / (1024.0 * 1024.0);
    state.counters["input_MB"] = input_mb;
    state.counters["MB_per_s"] = input_mb / meter.seconds_per_run();
    state.counters["rss_x_content"] = static_cast<double>(meter.peak_kib()) / 1024.0 / input_mb;
    state.counters["messages"] = static_cast<double>(report.counts.output_items.value_or(0));
    const double parse = parse_seconds(input);
    state.counters["parse_MB_per_s"] = input_mb / parse;
    state.counters["x_parse"] = meter.seconds_per_run() / parse;
}

void BM_ImportMbox(benchmark::State& state) {
    measure_import(state, mbox_file(env_number("KELVANE_IMPORT_MBOX_MB", 64)));
}
BENCHMARK(BM_ImportMbox)->Name("Import/mbox")->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_ImportEmlTree(benchmark::State& state) {
    measure_import(state, eml_tree(env_number("KELVANE_IMPORT_EML_FILES", 2000)));
}
BENCHMARK(BM_ImportEmlTree)->Name("Import/emltree")->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_ParseMbox(benchmark::State& state) {
    const fs::path path = mbox_file(env_number("KELVANE_IMPORT_MBOX_MB", 64));
    std::string box;
    {
        std::ifstream in(path, std::ios::binary);
        box.assign(std::istreambuf_iterator<char>(in), {});
    }
    for (auto _ : state) {
        uint64_t parts = 0;
        MboxSplitter splitter(
            [&](MboxMessage&& m) {
                const auto msg = mime::parse_mime_message(m.contents, kEmlMimeLimits);
                if (msg) parts += msg->parts.size();
            },
            kMboxMessageCap);
        for (size_t i = 0; i < box.size(); i += kMboxReadBufferSize) {
            splitter.feed(std::string_view(box).substr(i, kMboxReadBufferSize));
        }
        splitter.finish();
        benchmark::DoNotOptimize(parts);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * box.size()));
}
BENCHMARK(BM_ParseMbox)->Name("Parse/mbox")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
