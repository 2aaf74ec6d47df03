/*
 * Delivers progress reports to a sink that belongs to the calling thread. report_progress looks up
 * that thread's slot, and the scoped classes install a sink for their lifetime and put the old one
 * back. ProgressRecording stores reports compactly for a later replay, while ProgressRelay holds
 * the latest one under a mutex until forward() passes it on from the thread that calls it.
 */
#include "kelvane/pst-format/progress.hpp"

#include <utility>

#include "kelvane/pst-format/internal_fault.hpp"

namespace kelvane {
namespace {

// Created empty at a thread's first use, released (with its sink) when the
// thread ends.
ProgressSink& thread_slot() {
    thread_local ProgressSink slot;
    return slot;
}

class InUseGuard {
public:
    // The flag is cleared by the destructor, so a sink that throws does not leave the slot
    // blocked.
    explicit InUseGuard(bool& flag) : flag_(flag) { flag_ = true; }
    ~InUseGuard() { flag_ = false; }
    InUseGuard(const InUseGuard&) = delete;
    InUseGuard& operator=(const InUseGuard&) = delete;

private:
    bool& flag_;
};

}  // namespace

void report_progress(std::string_view label, uint64_t done, uint64_t total) {
    ProgressSink& slot = thread_slot();
    // A sink that reports progress itself would recurse; such nested reports are dropped.
    if (slot.in_use || !slot.sink) return;
    InUseGuard guard(slot.in_use);
    slot.sink(ProgressReport{label, done, total});
}

bool progress_is_reported() {
    const ProgressSink& slot = thread_slot();
    return !slot.in_use && static_cast<bool>(slot.sink);
}

ProgressCallback set_thread_progress_sink(ProgressCallback sink) {
    ProgressSink& slot = thread_slot();
    internal_check(!slot.in_use, "progress sink replaced from inside its own call");
    return std::exchange(slot.sink, std::move(sink));
}

// Evenly spaced reports with the same label and total share one run. The second report fixes the
// step: 0, 10, 20 become first 0, step 10, count 3, and a following 25 opens a new run.
void ProgressRecording::record(const ProgressReport& report) {
    if (!runs_.empty()) {
        Run& last = runs_.back();
        if (last.label == report.label && last.total == report.total) {
            if (last.count == 1) {
                last.step = report.done - last.first;
                last.count = 2;
                return;
            }
            if (report.done == last.first + last.count * last.step) {
                ++last.count;
                return;
            }
        }
    }
    runs_.push_back(Run{std::string(report.label), report.total, report.done, 0, 1});
}

void ProgressRecording::replay() const {
    for (const Run& run : runs_) {
        for (uint64_t k = 0; k < run.count; ++k) report_progress(run.label, run.first + k * run.step, run.total);
    }
}

ScopedProgressSink::ScopedProgressSink(ProgressCallback sink) : previous_(set_thread_progress_sink(std::move(sink))) {}

// Restores the sink of the thread that runs the destructor, so the object must end on the thread
// that created it, and nested ones in reverse order.
ScopedProgressSink::~ScopedProgressSink() { set_thread_progress_sink(std::move(previous_)); }

ScopedProgressRecording::ScopedProgressRecording(ProgressRecording& recording)
    : ScopedProgressSink([&recording](const ProgressReport& r) { recording.record(r); }) {}

void ProgressRelay::record(const ProgressReport& report) {
    const std::lock_guard lock(mutex_);
    // The label is copied because the report holds just a view of it. An unforwarded older report
    // is overwritten.
    label_.assign(report.label);
    done_ = report.done;
    total_ = report.total;
    fresh_ = true;
}

bool ProgressRelay::forward() {
    std::string label;
    uint64_t done = 0;
    uint64_t total = 0;
    {
        const std::lock_guard lock(mutex_);
        if (!fresh_) return false;
        fresh_ = false;
        label = label_;
        done = done_;
        total = total_;
    }
    // Called after the lock is released, so a slow sink does not hold up threads in record(), and
    // one that calls record() does not deadlock.
    report_progress(label, done, total);
    return true;
}

ScopedProgressRelay::ScopedProgressRelay(ProgressRelay& relay)
    : ScopedProgressSink([&relay](const ProgressReport& r) { relay.record(r); }) {}

}  // namespace kelvane
