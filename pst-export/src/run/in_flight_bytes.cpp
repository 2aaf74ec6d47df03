/*
 * Throttles producing threads through one byte count under a mutex: enter waits on it, leave
 * raises it, and give_back and stop change what the waiters test, then wake them.
 */
#include "run/in_flight_bytes.hpp"

#include <algorithm>

namespace kelvane {

InFlightBytes::InFlightBytes(uint64_t bound, std::size_t chunk)
    : bound_(bound), chunk_(std::max<std::size_t>(chunk, 1)) {}

bool InFlightBytes::enter(std::size_t i) {
    const std::size_t chunk = i / chunk_;
    std::unique_lock lock(mutex_);
    // With chunk_ 4 and consumed_ 8, items 8 to 11 pass however much is held.
    changed_.wait(lock, [&] { return stopped_ || held_ <= bound_ || chunk == consumed_ / chunk_; });
    return !stopped_;
}

void InFlightBytes::leave(uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    held_ += bytes;
    peak_ = std::max(peak_, held_);
}

void InFlightBytes::give_back(std::size_t i, uint64_t bytes) {
    {
        const std::lock_guard lock(mutex_);
        // Clamped so that the unsigned count cannot wrap.
        held_ -= std::min(held_, bytes);
        consumed_ = i + 1;
    }
    changed_.notify_all();
}

void InFlightBytes::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

uint64_t InFlightBytes::peak() const {
    const std::lock_guard lock(mutex_);
    return peak_;
}

}  // namespace kelvane
