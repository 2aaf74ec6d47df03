#pragma once
// What every benchmark reports beside its time: the ratio to its floor (the
// machine's own `cat`, `sha256sum` and `openssl dgst -sha256` over the same
// files, timed in the same run), the peak resident memory of each run, and
// the bytes read per byte of input. A writing benchmark names its sources
// and its output (RunMeter::count_reads_of): the reads are then counted per
// file (pst-reader's ReadTally) and it prints the bytes read from the
// sources per byte of input and from the output per byte of output, each
// source's own when there are several, and the reads (pread calls) per MiB
// of each.
//
// The peak is taken per run: VmHWM is reset through /proc/self/clear_refs
// ("5") when a run starts and read from /proc/self/status when it stops. The
// process-wide ru_maxrss never goes down, and a rise over the resident size
// before the run reads 0 once an earlier repetition has left the allocator
// holding as much as this run needs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-reader/file/read_tally.hpp"
#include "peak_memory.hpp"

extern char** environ;

namespace kelvane::bench {

inline double seconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The CPU seconds every thread of this process has used so far.
inline double process_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Bytes this process has read through read, pread and their kin so far
// (every thread, every file).
inline uint64_t process_read_bytes() {
    std::ifstream in("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// Runs a program (looked up on PATH) with stdout sent to `out` ("/dev/null"
// unless said otherwise) and waits for it; the wall time in seconds, or -1
// when it could not run or failed.
inline double time_program(const std::vector<std::string>& argv, const std::string& out = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    const double seconds = seconds_between(start, std::chrono::steady_clock::now());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// The best of three timings of `run` (a floor is what the machine can do;
// the page cache's write-back makes single timings of a copy noisy); -1 when
// any of them failed.
template <class Run>
double best_of_three(const Run& run) {
    double best = -1;
    for (int i = 0; i < 3; ++i) {
        const double s = run();
        if (s < 0) return -1;
        if (best < 0 || s < best) best = s;
    }
    return best;
}

// The bytes of a file, or of every file below a directory.
inline uint64_t total_size(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) return std::filesystem::file_size(path);
    uint64_t total = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path, ec))
        if (e.is_regular_file()) total += e.file_size();
    return total;
}

inline uint64_t total_size(const std::vector<std::string>& files) {
    uint64_t total = 0;
    for (const std::string& f : files) total += total_size(f);
    return total;
}

// One pass of each tool over the files, in one invocation each.
struct ToolTimes {
    double cat = 0;
    double sha256sum = 0;
    double openssl = 0;
};

inline ToolTimes time_tools(const std::vector<std::string>& files) {
    auto with = [&](std::vector<std::string> argv) {
        argv.insert(argv.end(), files.begin(), files.end());
        return argv;
    };
    ToolTimes t;
    t.cat = best_of_three([&] { return time_program(with({"cat"})); });
    t.sha256sum = best_of_three([&] { return time_program(with({"sha256sum"})); });
    t.openssl = best_of_three([&] { return time_program(with({"openssl", "dgst", "-sha256"})); });
    return t;
}

// One try of write_floor_seconds; -1 when a tool failed.
inline double write_floor_once(const std::vector<std::string>& inputs, const std::string& output) {
    double total = 0;
    bool failed = false;
    auto add = [&](double s) {
        failed = failed || s < 0;
        total += s;
    };
    std::vector<std::string> hash = {"openssl", "dgst", "-sha256"};
    hash.insert(hash.end(), inputs.begin(), inputs.end());
    add(time_program(hash));
    add(time_program(hash));
    const std::string copy = output + ".floor";
    add(time_program({"cat", output}, copy));
    add(time_program({"sync", copy}));
    add(time_program({"openssl", "dgst", "-sha256", copy}));
    add(time_program({"openssl", "dgst", "-sha256", copy}));
    std::filesystem::remove(copy);
    return failed ? -1 : total;
}

// The floor of an operation that writes `output` from `inputs`: every input
// hashed twice, the output's bytes copied once (cat of the output into a
// scratch file beside it), forced to disk, then hashed twice; each step by
// the machine's tools, the best of three tries. The output must exist.
inline double write_floor_seconds(const std::vector<std::string>& inputs, const std::string& output) {
    return best_of_three([&] { return write_floor_once(inputs, output); });
}

// The floor of writing a file's bytes: `cat` of `source` into a scratch file
// beside `scratch_near` (the source itself unless given), removed afterwards.
inline double copy_floor_seconds(const std::string& source, const std::string& scratch_near = "") {
    const std::string copy = (scratch_near.empty() ? source : scratch_near) + ".floor";
    const double s = best_of_three([&] { return time_program({"cat", source}, copy); });
    std::filesystem::remove(copy);
    return s;
}

// The name under which other processes can open this process's descriptor.
inline std::string descriptor_path(int fd) {
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
}

// Timed runs of one benchmark: wall time, per-run peak resident size and
// bytes read, summed or maxed over the runs.
class RunMeter {
public:
    // Call outside the timed region (between PauseTiming and ResumeTiming).
    void start() {
        ::malloc_trim(0);
        peak_measured_ = testing::reset_peak();
        read_before_ = process_read_bytes();
        if (files_counted_) {
            tally_.emplace();
            if (const char* v = std::getenv("KELVANE_BENCH_STAGES"); v && *v) trace_stages();
        }
        cpu_started_ = process_cpu_seconds();
        started_ = std::chrono::steady_clock::now();
    }
    void stop() {
        seconds_ += seconds_between(started_, std::chrono::steady_clock::now());
        cpu_seconds_ += process_cpu_seconds() - cpu_started_;
        bytes_read_ += process_read_bytes() - read_before_;
        if (peak_measured_) peak_kib_ = std::max(peak_kib_, testing::status_kib("VmHWM"));
        if (tally_) {
            source_each_.resize(sources_.size());
            for (size_t i = 0; i < sources_.size(); ++i) {
                for (const std::string& f : files_under(sources_[i])) {
                    const uint64_t bytes = tally_->bytes_of(f), reads = tally_->reads_of(f);
                    source_each_[i].bytes += bytes;
                    source_each_[i].reads += reads;
                    source_read_ += bytes;
                    source_reads_ += reads;
                }
            }
            output_bytes_last_ = 0;
            for (const std::string& f : output_files()) {
                output_read_ += tally_->bytes_of(f);
                output_reads_ += tally_->reads_of(f);
                output_bytes_last_ += std::filesystem::file_size(f);
            }
            output_bytes_ += output_bytes_last_;
            if (!stages_.empty()) {
                stage_reached("end");
                set_thread_progress_sink({});
                // Stretches that read nothing (a relayed report of a hash
                // beside the checks, say) are left out, and neighbours of one
                // stage joined.
                std::vector<Stage> joined;
                for (const Stage& st : stages_) {
                    if (st.source == 0 && st.output == 0) continue;
                    if (!joined.empty() && joined.back().label == st.label) {
                        joined.back().source += st.source;
                        joined.back().output += st.output;
                    } else {
                        joined.push_back(st);
                    }
                }
                for (const Stage& st : joined)
                    std::fprintf(stderr, "  %-14s source %8.3f  output %8.3f\n", st.label.c_str(),
                                 static_cast<double>(st.source) / static_cast<double>(std::max<uint64_t>(source_size_, 1)),
                                 static_cast<double>(st.output) / static_cast<double>(std::max<uint64_t>(output_bytes_last_, 1)));
                stages_.clear();
            }
            tally_.reset();
        }
        ++runs_;
    }
    // The runs read `sources` (files, or directories whose files all count
    // as one source) and write `output`: a file (looked for under its final
    // name, else its ".partial" name) or a directory, whose files all count
    // as output; none when empty (a run that writes nothing). Their reads
    // are counted per file from now on.
    void count_reads_of(std::vector<std::string> sources, std::string output) {
        sources_ = std::move(sources);
        output_ = std::move(output);
        files_counted_ = true;
    }
    bool files_counted() const { return files_counted_; }
    // Per run: bytes read from the sources, from the output, and the
    // output's size.
    uint64_t source_read_per_run() const { return runs_ ? source_read_ / static_cast<uint64_t>(runs_) : 0; }
    uint64_t output_read_per_run() const { return runs_ ? output_read_ / static_cast<uint64_t>(runs_) : 0; }
    uint64_t output_bytes_per_run() const { return runs_ ? output_bytes_ / static_cast<uint64_t>(runs_) : 0; }
    // Per run: the reads (pread calls) of the sources and of the output.
    uint64_t source_reads_per_run() const { return runs_ ? source_reads_ / static_cast<uint64_t>(runs_) : 0; }
    uint64_t output_reads_per_run() const { return runs_ ? output_reads_ / static_cast<uint64_t>(runs_) : 0; }
    // Per run: bytes read from source i, and its reads.
    const std::vector<std::string>& sources() const { return sources_; }
    uint64_t source_read_per_run(size_t i) const {
        return runs_ && i < source_each_.size() ? source_each_[i].bytes / static_cast<uint64_t>(runs_) : 0;
    }
    uint64_t source_reads_per_run(size_t i) const {
        return runs_ && i < source_each_.size() ? source_each_[i].reads / static_cast<uint64_t>(runs_) : 0;
    }
    // For runs that read from memory: no bytes-read counter.
    void without_read_count() { reads_counted_ = false; }
    bool reads_counted() const { return reads_counted_; }

    int runs() const { return runs_; }
    double seconds_per_run() const { return runs_ ? seconds_ / runs_ : 0; }
    // The CPU time of every thread of this process (not of the tools it
    // starts), per run.
    double cpu_seconds_per_run() const { return runs_ ? cpu_seconds_ / runs_ : 0; }
    uint64_t bytes_read_per_run() const { return runs_ ? bytes_read_ / static_cast<uint64_t>(runs_) : 0; }
    int64_t peak_kib() const { return peak_kib_; }

private:
    // A file, or the files of a directory and its subdirectories.
    static std::vector<std::string> files_under(const std::string& path) {
        std::vector<std::string> files;
        std::error_code ec;
        if (std::filesystem::is_directory(path, ec)) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(path, ec))
                if (e.is_regular_file()) files.push_back(e.path().string());
        } else if (std::filesystem::exists(path, ec)) {
            files.push_back(path);
        }
        return files;
    }
    std::vector<std::string> output_files() const {
        std::error_code ec;
        if (output_.empty()) return {};
        if (!std::filesystem::exists(output_, ec) && std::filesystem::exists(output_ + ".partial", ec))
            return {output_ + ".partial"};
        return files_under(output_);
    }

    // With KELVANE_BENCH_STAGES set, each run prints to stderr the reads of
    // each stretch between two progress stages (from the calling thread's
    // progress reports; work without reports counts in the stage before it),
    // per byte of input and of output.
    struct Stage {
        std::string label;
        uint64_t source = 0;
        uint64_t output = 0;
    };
    void trace_stages() {
        source_size_ = total_size(sources_);
        stage_label_ = "start";
        stage_source_ = stage_output_ = 0;
        set_thread_progress_sink([this](const ProgressReport& r) {
            if (r.label != stage_label_) stage_reached(std::string(r.label));
        });
    }
    void stage_reached(std::string label) {
        uint64_t source = 0, output = 0;
        for (const std::string& path : sources_)
            for (const std::string& f : files_under(path)) source += tally_->bytes_of(f);
        for (const std::string& f : output_files()) output += tally_->bytes_of(f);
        stages_.push_back(Stage{stage_label_, source - stage_source_, output - stage_output_});
        stage_label_ = std::move(label);
        stage_source_ = source;
        stage_output_ = output;
    }
    std::vector<Stage> stages_;
    std::string stage_label_;
    uint64_t stage_source_ = 0, stage_output_ = 0, source_size_ = 0, output_bytes_last_ = 0;

    std::optional<ReadTally> tally_;
    std::vector<std::string> sources_;
    std::string output_;
    bool files_counted_ = false;
    struct Count {
        uint64_t bytes = 0;
        uint64_t reads = 0;
    };
    std::vector<Count> source_each_;
    uint64_t source_read_ = 0;
    uint64_t source_reads_ = 0;
    uint64_t output_read_ = 0;
    uint64_t output_reads_ = 0;
    uint64_t output_bytes_ = 0;
    std::chrono::steady_clock::time_point started_{};
    uint64_t read_before_ = 0;
    bool peak_measured_ = false;
    double seconds_ = 0;
    double cpu_started_ = 0;
    double cpu_seconds_ = 0;
    uint64_t bytes_read_ = 0;
    int64_t peak_kib_ = 0;
    int runs_ = 0;
    bool reads_counted_ = true;
};

// The counters of a meter's runs over `input_bytes` of input: cpu_seconds
// (per run, every thread of the process) and the read counters:
// read_per_input (bytes read per byte of input: from the sources only when
// the meter counts files, else everything the process read), and with files
// counted read_per_output (bytes read from the output per byte of it),
// process_read_per_input (everything the process read, per byte of input),
// reads_per_MB_input and reads_per_MB_output (pread calls per MiB of the
// sources and of the output), and with several sources read_per_input<i>
// and reads_per_MB_input<i> for source i (from 1).
inline void report_reads(benchmark::State& state, const RunMeter& meter, uint64_t input_bytes) {
    constexpr double kMiB = 1024.0 * 1024.0;
    state.counters["cpu_seconds"] = meter.cpu_seconds_per_run();
    if (input_bytes > 0 && meter.reads_counted()) {
        const double process = static_cast<double>(meter.bytes_read_per_run()) / static_cast<double>(input_bytes);
        if (meter.files_counted()) {
            state.counters["read_per_input"] =
                static_cast<double>(meter.source_read_per_run()) / static_cast<double>(input_bytes);
            state.counters["process_read_per_input"] = process;
            state.counters["reads_per_MB_input"] =
                static_cast<double>(meter.source_reads_per_run()) / (static_cast<double>(input_bytes) / kMiB);
        } else {
            state.counters["read_per_input"] = process;
        }
    }
    if (meter.files_counted() && meter.sources().size() > 1) {
        for (size_t i = 0; i < meter.sources().size(); ++i) {
            const double size = static_cast<double>(total_size(meter.sources()[i]));
            const std::string n = std::to_string(i + 1);
            state.counters["read_per_input" + n] = static_cast<double>(meter.source_read_per_run(i)) / size;
            state.counters["reads_per_MB_input" + n] = static_cast<double>(meter.source_reads_per_run(i)) / (size / kMiB);
        }
    }
    if (meter.files_counted() && meter.output_bytes_per_run() > 0) {
        const double size = static_cast<double>(meter.output_bytes_per_run());
        state.counters["read_per_output"] = static_cast<double>(meter.output_read_per_run()) / size;
        state.counters["reads_per_MB_output"] = static_cast<double>(meter.output_reads_per_run()) / (size / kMiB);
    }
}

// The counters every benchmark prints: seconds (per run), x_cat,
// x_sha256sum, x_openssl (the run over one pass of each tool over `inputs`),
// x_floor (over `floor_seconds`, when given), peak_rss_MB (the highest
// per-run peak), and the counters of report_reads (cpu_seconds and the
// reads, over `input_bytes`, else the size of `inputs`).
inline void report_runs(benchmark::State& state, const RunMeter& meter, const std::vector<std::string>& inputs,
                        double floor_seconds = 0, uint64_t input_bytes = 0) {
    const double s = meter.seconds_per_run();
    state.counters["seconds"] = s;
    if (!inputs.empty()) {
        const ToolTimes t = time_tools(inputs);
        if (t.cat > 0) state.counters["x_cat"] = s / t.cat;
        if (t.sha256sum > 0) state.counters["x_sha256sum"] = s / t.sha256sum;
        if (t.openssl > 0) state.counters["x_openssl"] = s / t.openssl;
        if (input_bytes == 0) input_bytes = total_size(inputs);
    }
    if (floor_seconds > 0) state.counters["x_floor"] = s / floor_seconds;
    state.counters["peak_rss_MB"] = static_cast<double>(meter.peak_kib()) / 1024.0;
    report_reads(state, meter, input_bytes);
}

}  // namespace kelvane::bench
