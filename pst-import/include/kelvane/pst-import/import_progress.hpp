#pragma once
// The reading stage of an import as progress reports: "read" with the bytes
// of the input files read so far and, as the total, the bytes of the input
// files the walk reads, counted before it starts. Reports go to the calling
// thread's sink; the count never passes the total (a file may have grown
// since it was counted) and reaches it when the reading ends (files that
// could not be read, or that shrank, count as read then).
#include <cstdint>

namespace kelvane {

class ImportReadProgress {
public:
    explicit ImportReadProgress(uint64_t total) : total_(total) {}

    // `bytes` more of the inputs read; reported (nothing is when the total
    // is 0).
    void advance(uint64_t bytes);
    // Every input read: the total reported as done, unless it was (or is 0).
    void finish();

    [[nodiscard]] uint64_t done() const { return done_; }
    [[nodiscard]] uint64_t total() const { return total_; }

private:
    uint64_t total_ = 0;
    uint64_t done_ = 0;
};

}  // namespace kelvane
