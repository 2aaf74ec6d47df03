#include "run/in_flight_bytes.hpp"

#include <algorithm>

namespace kelvane {

InFlightBytes::InFlightBytes(uint64_t bound, std::size_t items, std::size_t chunk)
    : bound_(bound), items_(items), chunk_(std::max<std::size_t>(chunk, 1)) {}

bool InFlightBytes::may_go(std::size_t chunk) const {
    return stopped_ || held_ <= bound_ || *producing_.begin() == chunk;
}

bool InFlightBytes::enter(std::size_t i) {
    const std::size_t chunk = i / chunk_;
    std::unique_lock lock(mutex_);
    if (i % chunk_ == 0) producing_.insert(chunk);
    changed_.wait(lock, [&] { return may_go(chunk); });
    return !stopped_;
}

void InFlightBytes::leave(std::size_t i, uint64_t bytes) {
    {
        const std::lock_guard lock(mutex_);
        held_ += bytes;
        peak_ = std::max(peak_, held_);
        // The chunk's last item: a later chunk may now be the lowest.
        if (i % chunk_ == chunk_ - 1 || i + 1 == items_) {
            if (const auto found = producing_.find(i / chunk_); found != producing_.end()) producing_.erase(found);
        }
    }
    changed_.notify_all();
}

void InFlightBytes::give_back(uint64_t bytes) {
    if (bytes == 0) return;
    bool wake = false;
    {
        const std::lock_guard lock(mutex_);
        const bool was_over = held_ > bound_;
        held_ -= std::min(held_, bytes);
        wake = was_over && held_ <= bound_;
    }
    if (wake) changed_.notify_all();
}

void InFlightBytes::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

uint64_t InFlightBytes::held() const {
    const std::lock_guard lock(mutex_);
    return held_;
}

uint64_t InFlightBytes::peak() const {
    const std::lock_guard lock(mutex_);
    return peak_;
}

}  // namespace kelvane
