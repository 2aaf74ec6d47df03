#pragma once
// Progress reporting: long steps hand (stage label, items done, items total)
// to the calling thread's sink. No sink is installed by the library, so a
// report normally does nothing; it never fails and never blocks the work.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

struct ProgressReport {
    std::string_view label;  // one of the stage labels below, borrowed for the call
    uint64_t done = 0;
    uint64_t total = 0;      // 0 when the step does not know its total
};

using ProgressCallback = std::function<void(const ProgressReport&)>;

// The per-thread slot: the installed sink, if any, and the flag that is set
// while a report is being delivered to it.
struct ProgressSink {
    ProgressCallback sink;
    bool in_use = false;
};

// Stage labels; see each reporter for what `done` and `total` count.
inline constexpr std::string_view kStageHash = "hash";                    // bytes hashed / input length
inline constexpr std::string_view kStageCheckBlocks = "check blocks";    // block entry number from 1 / entries
inline constexpr std::string_view kStageCheckNodes = "check nodes";      // node entry number from 1 / entries
inline constexpr std::string_view kStageScanMessages = "scan messages";  // message number from 1 / 0
// Nodes already written / 0; a store built from a plan (the import) counts
// its messages instead: message number from 1 / messages of the store.
inline constexpr std::string_view kStageWrite = "write";
// Item number from 1 / items; the import's verification counts messages.
inline constexpr std::string_view kStageVerify = "verify";
inline constexpr std::string_view kStageCompare = "compare";             // candidate number from 1 / candidates
// Message number from 1 / 0; a store built from a plan: message number from
// 1 / messages of the store, as the builder lays out its folders' tables.
inline constexpr std::string_view kStagePrepare = "prepare";
inline constexpr std::string_view kStageExport = "export";               // message number from 1 / messages
inline constexpr std::string_view kStageView = "view";                   // message number from 1 / messages in folder
inline constexpr std::string_view kStageRead = "read";                   // input bytes read / bytes of the inputs

inline constexpr std::string_view kProgressStageLabels[] = {
    kStageHash,   kStageCheckBlocks, kStageCheckNodes, kStageScanMessages, kStageWrite, kStageVerify,
    kStageCompare, kStagePrepare,    kStageExport,     kStageView,         kStageRead,
};

// Delivers the report to the calling thread's sink. Dropped when no sink is
// installed, or when made from inside that sink's own call. An exception
// thrown by the sink passes through and leaves the slot usable.
void report_progress(std::string_view label, uint64_t done, uint64_t total);

// Whether a report made now on the calling thread reaches a sink: a step
// may leave out work that only its reports need (a total counted
// beforehand) when none would.
[[nodiscard]] bool progress_is_reported();

// Installs `sink` as the calling thread's sink (an empty one removes it) and
// returns the previous one. For hosts and front ends; nothing in the library
// calls it. Calling it from inside the thread's sink is a programming fault
// (InternalFault).
ProgressCallback set_thread_progress_sink(ProgressCallback sink);

// Progress reports of work moved to another thread, kept to be handed to the
// sink of the thread the work belongs to, in the order they were made: a run
// of reports of one stage whose counts step evenly is kept as one entry.
class ProgressRecording {
public:
    void record(const ProgressReport& report);
    // report_progress on the calling thread for every report kept, in order.
    void replay() const;
    // How many entries the reports take.
    std::size_t runs() const { return runs_.size(); }

private:
    struct Run {
        std::string label;
        uint64_t total = 0;
        uint64_t first = 0;
        uint64_t step = 0;  // done of report k is first + k * step (modulo 2^64)
        uint64_t count = 0;
    };
    std::vector<Run> runs_;
};

// While alive, the calling thread's reports go to `sink` (the thread's own
// is set aside and put back at the end). For a thread of the library's own.
class ScopedProgressSink {
public:
    explicit ScopedProgressSink(ProgressCallback sink);
    ~ScopedProgressSink();
    ScopedProgressSink(const ScopedProgressSink&) = delete;
    ScopedProgressSink& operator=(const ScopedProgressSink&) = delete;

private:
    ProgressCallback previous_;
};

// While alive, the calling thread's reports go into `recording`.
class ScopedProgressRecording : public ScopedProgressSink {
public:
    explicit ScopedProgressRecording(ProgressRecording& recording);
};

// The latest progress report of work running on another thread, for the
// thread that waits for it to hand to its own sink while it waits: the
// work's thread records (any number of reports, only the latest kept), the
// waiting thread forwards. Both may run at once.
class ProgressRelay {
public:
    void record(const ProgressReport& report);
    // report_progress on the calling thread with the latest report recorded
    // since the last forward; false, reporting nothing, when there is none.
    bool forward();

private:
    std::mutex mutex_;
    std::string label_;
    uint64_t done_ = 0;
    uint64_t total_ = 0;
    bool fresh_ = false;
};

// While alive, the calling thread's reports go to `relay`.
class ScopedProgressRelay : public ScopedProgressSink {
public:
    explicit ScopedProgressRelay(ProgressRelay& relay);
};

}  // namespace kelvane
