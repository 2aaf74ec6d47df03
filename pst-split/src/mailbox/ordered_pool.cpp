/*
 * Hands the chunks of one job between worker threads and the consumer, with every hand-over going
 * through one mutex and one condition variable. begin publishes the job, the consumer then
 * alternates wait_ready and release in chunk order, and end stops the job and waits until no
 * worker is inside it. That last wait matters because the job and its slots live on the stack of
 * run. Chunks are filled with the mutex unlocked, so workers exclude one another only while
 * claiming and marking.
 */
#include "mailbox/ordered_pool.hpp"

#include <algorithm>
#include <system_error>

namespace kelvane {

unsigned default_pool_workers() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores <= 1 ? 0 : std::min(cores, 16u);
}

OrderedPool::~OrderedPool() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void OrderedPool::begin(Job& job) {
    job.ready.assign(job.window, false);
    {
        std::lock_guard lock(mutex_);
        job_ = &job;
        // A worker that left a job while job_ is still set would enter it again; the changed
        // number admits each thread once a run.
        ++generation_;
    }
    // Threads start on the first run; a thread the system refuses leaves the
    // pool smaller (with none at all, the calling thread produces below).
    while (threads_.size() < workers_) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;
        }
    }
    if (threads_.empty()) {
        // No worker could start: the consumer fills every chunk itself.
        std::lock_guard lock(mutex_);
        job.stopped = true;
    }
    changed_.notify_all();
}

void OrderedPool::end() {
    std::unique_lock lock(mutex_);
    if (job_) {
        job_->stopped = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return job_->active == 0; });
        job_ = nullptr;
    }
}

void OrderedPool::wait_ready(Job& job, std::size_t chunk) {
    std::unique_lock lock(mutex_);
    const std::size_t at = chunk % job.window;
    if (job.stopped && !job.ready[at] && job.next <= chunk) {
        // Without workers the consumer claims and fills the chunk itself.
        job.next = chunk + 1;
        lock.unlock();
        job.fill(chunk);
        lock.lock();
        job.ready[at] = true;
    }
    changed_.wait(lock, [&] { return job.ready[at]; });
}

void OrderedPool::release(Job& job, std::size_t chunk) {
    {
        std::lock_guard lock(mutex_);
        // Cleared under the same lock that advances consumed; otherwise wait_ready could take the
        // old flag for the later chunk that shares this slot.
        job.ready[chunk % job.window] = false;
        job.consumed = chunk + 1;
    }
    changed_.notify_all();
}

void OrderedPool::work() {
    uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return closing_ || (job_ && generation_ != seen); });
        if (closing_) return;
        seen = generation_;
        Job& job = *job_;
        ++job.active;
        for (;;) {
            changed_.wait(lock, [&] {
                // With a window of 8 and 3 chunks consumed, chunk 10 may be claimed but chunk 11
                // must wait: 11 % 8 is 3, the slot chunk 3 still occupies.
                return job.stopped || job.next >= job.chunks || job.next < job.consumed + job.window;
            });
            if (job.stopped || job.next >= job.chunks) break;
            const std::size_t chunk = job.next++;
            lock.unlock();
            job.fill(chunk);
            lock.lock();
            job.ready[chunk % job.window] = true;
            changed_.notify_all();
        }
        --job.active;
        changed_.notify_all();
    }
}

}  // namespace kelvane
