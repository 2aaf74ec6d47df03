#pragma once
// A bound on the bytes that workers of an ordered pool have produced and the
// calling thread has not consumed yet. A worker asks before it produces an
// item and waits while the bytes held are over the bound, unless its item
// belongs to the chunk the calling thread needs next: nothing held can be
// given back before that chunk is there, so it never waits, and the run
// cannot stall. What is held thus passes the bound by at most the items
// being produced when it was reached and the chunk needed next (a single
// item larger than the bound is produced while the others wait).
//
// Items are numbered as the pool numbers them, `chunk` consecutive items to
// a claim, and consumed in that order.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace kelvane {

class InFlightBytes {
public:
    InFlightBytes(uint64_t bound, std::size_t chunk);

    // Before item i is produced; false once the run was stopped (the item
    // need not be produced then).
    [[nodiscard]] bool enter(std::size_t i);
    // After item i was produced, holding `bytes` until they are given back.
    void leave(uint64_t bytes);
    // The calling thread has consumed item i, holding `bytes`, and let them go.
    void give_back(std::size_t i, uint64_t bytes);
    // The run ends early: nobody waits any more.
    void stop();

    // The most bytes held at once so far.
    [[nodiscard]] uint64_t peak() const;

private:
    const uint64_t bound_;
    const std::size_t chunk_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t held_ = 0;
    uint64_t peak_ = 0;
    std::size_t consumed_ = 0;  // items consumed
    bool stopped_ = false;
};

}  // namespace kelvane
