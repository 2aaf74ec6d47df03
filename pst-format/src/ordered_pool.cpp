#include "kelvane/pst-format/ordered_pool.hpp"

#include <algorithm>
#include <system_error>

namespace kelvane {

unsigned pool_workers_for_cores(unsigned cores) { return std::clamp(cores, 1u, 16u); }

unsigned default_pool_workers() { return pool_workers_for_cores(std::thread::hardware_concurrency()); }

OrderedPool::~OrderedPool() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
}

bool OrderedPool::begin(Job& job) {
    // Threads start on the first run; a thread the system refuses leaves the
    // pool smaller.
    while (threads_.size() < workers_) {
        try {
            threads_.emplace_back([this, worker = static_cast<unsigned>(threads_.size())] { work(worker); });
        } catch (const std::system_error&) {
            break;
        }
    }
    if (threads_.empty()) return false;
    {
        std::lock_guard lock(mutex_);
        job_ = &job;
        ++generation_;
    }
    changed_.notify_all();
    return true;
}

void OrderedPool::end() {
    std::unique_lock lock(mutex_);
    if (!job_) return;
    job_->stop();
    Job* job = job_;
    job_ = nullptr;
    // A worker that has not entered yet sees no job; one inside leaves after
    // the chunk it holds.
    changed_.wait(lock, [&] { return job->active.load() == 0; });
}

void OrderedPool::work(unsigned worker) {
    uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return closing_ || (job_ && generation_ != seen); });
        if (closing_) return;
        seen = generation_;
        Job& job = *job_;
        job.active.fetch_add(1);
        lock.unlock();
        job.work(worker);
        lock.lock();
        // The last worker out tells end(); the job stays alive until then.
        if (job.active.fetch_sub(1) == 1) changed_.notify_all();
    }
}

}  // namespace kelvane
