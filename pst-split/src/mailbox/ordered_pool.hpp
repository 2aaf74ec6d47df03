#pragma once
// A fixed pool of worker threads whose results come back in order: items
// 0..n-1 are produced on the workers, a chunk of consecutive items at a time,
// and consumed on the calling thread strictly in index order, at most a
// window of chunks ahead of the consumer. The consumer can stop the run at
// any item; the workers then finish the chunks they hold and nothing more is
// produced. An exception thrown while producing an item reaches the calling
// thread when that item's turn comes, as if it had been thrown there.
//
// The threads are started on the first run and live until the pool is
// destroyed. A pool of no workers produces every item on the calling thread,
// just before consuming it.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace kelvane {

class OrderedPool {
public:
    // `workers` threads (0: everything on the calling thread).
    explicit OrderedPool(unsigned workers) : workers_(workers) {}
    ~OrderedPool();
    OrderedPool(const OrderedPool&) = delete;
    OrderedPool& operator=(const OrderedPool&) = delete;

    unsigned workers() const { return workers_; }

    // produce(i) -> T on any thread; consume(i, T&&) -> bool on this one, in
    // order of i; false stops the run. Returns false when stopped.
    template <class T, class Produce, class Consume>
    bool run(std::size_t n, Produce&& produce, Consume&& consume) {
        if (workers_ == 0 || n <= kChunk) {
            for (std::size_t i = 0; i < n; ++i) {
                if (!consume(i, produce(i))) return false;
            }
            return true;
        }
        const std::size_t chunks = (n + kChunk - 1) / kChunk;
        const std::size_t window = std::min<std::size_t>(chunks, std::size_t{4} * workers_);
        std::vector<Slot<T>> slots(window);
        Job job;
        job.chunks = chunks;
        job.window = window;
        job.fill = [&](std::size_t chunk) {
            Slot<T>& slot = slots[chunk % window];
            try {
                const std::size_t end = std::min(n, (chunk + 1) * kChunk);
                for (std::size_t i = chunk * kChunk; i < end; ++i) slot.items.push_back(produce(i));
            } catch (...) {
                slot.fault = std::current_exception();
            }
        };
        Running running(*this, job);
        for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
            wait_ready(job, chunk);
            Slot<T>& slot = slots[chunk % window];
            if (slot.fault) std::rethrow_exception(slot.fault);
            std::vector<T> items = std::move(slot.items);
            slot.items.clear();
            release(job, chunk);
            for (std::size_t k = 0; k < items.size(); ++k) {
                if (!consume(chunk * kChunk + k, std::move(items[k]))) return false;
            }
        }
        return true;
    }

private:
    static constexpr std::size_t kChunk = 64;

    template <class T>
    struct Slot {
        std::vector<T> items;
        std::exception_ptr fault;
    };

    // One run as the workers see it; guarded by the pool's mutex but for the
    // slot contents, which belong to the worker that claimed the chunk until
    // it is marked ready, and to the consumer after that.
    struct Job {
        std::size_t chunks = 0;
        std::size_t window = 0;
        std::function<void(std::size_t)> fill;
        std::size_t next = 0;      // the next chunk to claim
        std::size_t consumed = 0;  // chunks the consumer has taken
        std::vector<bool> ready;   // by chunk % window
        bool stopped = false;
        unsigned active = 0;       // workers inside the job
    };

    // Publishes a job and, when it ends (done, stopped or by an exception),
    // stops it and waits until no worker is inside it any more.
    class Running {
    public:
        Running(OrderedPool& pool, Job& job) : pool_(pool) { pool_.begin(job); }
        ~Running() { pool_.end(); }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        OrderedPool& pool_;
    };

    void begin(Job& job);
    void end();
    void wait_ready(Job& job, std::size_t chunk);
    void release(Job& job, std::size_t chunk);
    void work();

    unsigned workers_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable changed_;  // a job, a claimed chunk, a ready chunk or a released slot
    Job* job_ = nullptr;
    uint64_t generation_ = 0;
    bool closing_ = false;
};

// The workers of a pool for the machine: one a core, at most 16, none on a
// machine with one core.
unsigned default_pool_workers();

}  // namespace kelvane
