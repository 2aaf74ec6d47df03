#pragma once
// A bound on the bytes that workers of an ordered pool have produced and the
// calling thread has not consumed yet. A worker asks before it produces an
// item and waits while the bytes held are over the bound, unless its item
// belongs to the lowest chunk still being produced: the calling thread needs
// that chunk before it can consume (and give back) anything held above it,
// so it never waits, and the run cannot stall. An item is therefore held
// over the bound only while it is the next the calling thread needs, or
// when its own size passes the bound (it is then produced alone, the others
// waiting until it is consumed).
//
// Items are numbered as the pool numbers them, `chunk` consecutive items to
// a claim. Every item that was entered must be left, whatever it produced.
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <set>

namespace kelvane {

class InFlightBytes {
public:
    InFlightBytes(uint64_t bound, std::size_t items, std::size_t chunk);

    // Before item i is produced; false once the run was stopped (the item
    // need not be produced then).
    [[nodiscard]] bool enter(std::size_t i);
    // After item i was produced, holding `bytes` until they are given back.
    void leave(std::size_t i, uint64_t bytes);
    // The calling thread has consumed `bytes` (and let them go).
    void give_back(uint64_t bytes);
    // The run ends early: nobody waits any more.
    void stop();

    [[nodiscard]] uint64_t held() const;
    // The most bytes held at once so far.
    [[nodiscard]] uint64_t peak() const;

private:
    bool may_go(std::size_t chunk) const;

    const uint64_t bound_;
    const std::size_t items_;
    const std::size_t chunk_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::multiset<std::size_t> producing_;  // chunks being produced
    uint64_t held_ = 0;
    uint64_t peak_ = 0;
    bool stopped_ = false;
};

}  // namespace kelvane
