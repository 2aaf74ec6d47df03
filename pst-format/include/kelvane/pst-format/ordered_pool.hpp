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
//
// Within a run the threads meet on atomics: a worker claims the next chunk
// with one increment, marks its slot ready when done, and sleeps only when
// the window is full; the consumer sleeps only on a slot not yet ready.
// Nobody is woken who has nothing to do. A worker that claims a slot another
// worker filled hands the old items back to their producer under a short
// lock, once a chunk.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kelvane/pst-format/workers.hpp"

namespace kelvane {

class OrderedPool {
public:
    // `workers` threads (0: everything on the calling thread), `chunk`
    // consecutive items a claim (at least 1).
    explicit OrderedPool(unsigned workers, std::size_t chunk = kDefaultChunk)
        : chunk_(std::max<std::size_t>(chunk, 1)), workers_(workers) {}
    ~OrderedPool();
    OrderedPool(const OrderedPool&) = delete;
    OrderedPool& operator=(const OrderedPool&) = delete;

    unsigned workers() const { return workers_; }
    std::size_t chunk() const { return chunk_; }

    // Called by a consumer during a run: whether the item after the one it
    // is consuming has been produced already, so that taking it would not
    // wait (false for the last item and when the run produces every item on
    // the calling thread). A consumer may put off work that the next item
    // would repeat, such as storing a record of progress.
    bool next_is_ready() const {
        if (!consuming_.job) return false;
        if (consuming_.item + 1 < consuming_.items) return true;
        const std::size_t next = consuming_.chunk + 1;
        if (next >= consuming_.job->chunks) return false;
        return consuming_.job->ready[next % consuming_.job->window].load(std::memory_order_acquire) == next + 1;
    }

    // produce(i) -> T on any thread; consume(i, T&) -> bool on this one, in
    // order of i; false stops the run. Returns false when stopped. What the
    // consumer leaves in an item (it may move out what it keeps) is destroyed
    // on the worker that produced it, at its next claim after the item's slot
    // is claimed again, so that freeing the workers' memory does not hold up
    // the calling thread, and memory goes back to the thread (and the
    // allocator's arena) it came from: freeing another thread's memory costs
    // the allocator's locks and the other core's cache lines.
    //
    // At most `max_window` chunks are made ahead of the consumer (0: four
    // for every worker, the default); a run whose items are large keeps its
    // memory down this way.
    template <class T, class Produce, class Consume>
    bool run(std::size_t n, Produce&& produce, Consume&& consume, std::size_t max_window = 0) {
        const auto serial = [&] {
            for (std::size_t i = 0; i < n; ++i) {
                T item = produce(i);
                if (!consume(i, item)) return false;
            }
            return true;
        };
        if (workers_ == 0 || n <= chunk_) return serial();
        const std::size_t chunks = (n + chunk_ - 1) / chunk_;
        const std::size_t window =
            std::min<std::size_t>(chunks, max_window != 0 ? max_window : std::size_t{4} * workers_);
        std::vector<Slot<T>> slots(window);
        std::vector<Retired<T>> retired(workers_);
        Job job(chunks, window);
        job.fill = [&](std::size_t chunk, unsigned worker) {
            Slot<T>& slot = slots[chunk % window];
            try {
                if (slot.producer == worker || slot.items.empty()) {
                    slot.items.clear();
                } else {
                    retired[slot.producer].add(std::move(slot.items));
                    slot.items = std::vector<T>();
                }
                retired[worker].drop_all();
                slot.producer = worker;
                const std::size_t end = std::min(n, (chunk + 1) * chunk_);
                slot.items.reserve(end - chunk * chunk_);
                // Each item is made in its place in the slot, not moved there.
                for (std::size_t i = chunk * chunk_; i < end; ++i) slot.items.emplace_back(Made<T, Produce>{produce, i});
            } catch (...) {
                slot.fault = std::current_exception();
            }
        };
        Running running(*this, job);
        // No worker could start: the calling thread produces everything.
        if (!running.started()) return serial();
        const Consuming outer = consuming_;  // a run inside a consumer of another
        const struct Restore {
            Consuming& slot;
            Consuming saved;
            ~Restore() { slot = saved; }
        } restore{consuming_, outer};
        for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
            Slot<T>& slot = slots[chunk % window];
            job.wait_ready(chunk);
            // The items produced before a fault are consumed first.
            for (std::size_t k = 0; k < slot.items.size(); ++k) {
                consuming_ = Consuming{&job, chunk, k, slot.items.size()};
                if (!consume(chunk * chunk_ + k, slot.items[k])) return false;
            }
            if (slot.fault) std::rethrow_exception(slot.fault);
            job.release(chunk);
        }
        return true;
    }

private:
    static constexpr std::size_t kDefaultChunk = 64;

    // What the slot's emplace_back converts into its item: produce(i),
    // returned straight into the slot.
    template <class T, class Produce>
    struct Made {
        Produce& produce;
        std::size_t i;
        operator T() const { return produce(i); }  // NOLINT: implicit by design
    };

    template <class T>
    struct Slot {
        std::vector<T> items;
        std::exception_ptr fault;
        unsigned producer = 0;  // the worker that filled it last
    };

    // Items a worker produced whose slots another worker claimed since, for
    // the producer to destroy.
    template <class T>
    class Retired {
    public:
        void add(std::vector<T> items) {
            std::lock_guard lock(mutex_);
            batches_.push_back(std::move(items));
        }
        // Destroys what was handed back, outside the lock.
        void drop_all() {
            std::vector<std::vector<T>> batches;
            {
                std::lock_guard lock(mutex_);
                if (batches_.empty()) return;
                batches.swap(batches_);
            }
        }

    private:
        std::mutex mutex_;
        std::vector<std::vector<T>> batches_;
    };

    // One run. A slot's contents belong to the worker that claimed its chunk
    // until the chunk is marked ready, and to the consumer after that.
    struct Job {
        Job(std::size_t c, std::size_t w) : chunks(c), window(w), ready(new std::atomic<std::size_t>[w]) {
            // A slot holds the number of the chunk last made ready in it,
            // plus one; 0: none yet.
            for (std::size_t i = 0; i < w; ++i) ready[i].store(0, std::memory_order_relaxed);
        }

        const std::size_t chunks;
        const std::size_t window;
        std::function<void(std::size_t chunk, unsigned worker)> fill;
        std::atomic<std::size_t> next{0};      // the next chunk to claim
        std::atomic<std::size_t> consumed{0};  // chunks the consumer has taken; kStopped once stopped
        std::unique_ptr<std::atomic<std::size_t>[]> ready;
        std::atomic<unsigned> active{0};       // workers inside the job
        std::size_t unwoken = 0;               // the consumer's releases since it last woke the workers

        static constexpr std::size_t kStopped = ~std::size_t{0} / 2;

        void wait_ready(std::size_t chunk) {
            std::atomic<std::size_t>& flag = ready[chunk % window];
            std::size_t seen = flag.load(std::memory_order_acquire);
            if (seen == chunk + 1) return;
            // Workers waiting for room must not sleep on while the consumer
            // sleeps too.
            wake_workers();
            for (; seen != chunk + 1; seen = flag.load(std::memory_order_acquire)) {
                flag.wait(seen, std::memory_order_acquire);
            }
        }

        // The slot of `chunk` is free again. Waiting workers are woken a
        // batch of slots at a time (and whenever the consumer is about to
        // wait), not for every slot.
        void release(std::size_t chunk) {
            consumed.store(chunk + 1, std::memory_order_release);
            if (++unwoken >= std::max<std::size_t>(window / 4, 1)) wake_workers();
        }

        void wake_workers() {
            if (unwoken == 0) return;
            unwoken = 0;
            consumed.notify_all();
        }

        void stop() {
            consumed.store(kStopped, std::memory_order_release);
            consumed.notify_all();
        }

        // The worker's part of the run: claim, wait for room, fill, mark.
        // `worker` is the thread's index in the pool.
        void work(unsigned worker) {
            for (;;) {
                const std::size_t chunk = next.fetch_add(1, std::memory_order_relaxed);
                if (chunk >= chunks) return;
                std::size_t taken = consumed.load(std::memory_order_acquire);
                while (taken != kStopped && chunk >= taken + window) {
                    consumed.wait(taken, std::memory_order_acquire);
                    taken = consumed.load(std::memory_order_acquire);
                }
                if (taken == kStopped) return;
                fill(chunk, worker);
                std::atomic<std::size_t>& flag = ready[chunk % window];
                flag.store(chunk + 1, std::memory_order_release);
                flag.notify_one();
            }
        }
    };

    // Publishes a job and, when it ends (done, stopped or by an exception),
    // stops it and waits until no worker is inside it any more.
    class Running {
    public:
        Running(OrderedPool& pool, Job& job) : pool_(pool), started_(pool_.begin(job)) {}
        ~Running() { pool_.end(); }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
        bool started() const { return started_; }

    private:
        OrderedPool& pool_;
        bool started_;
    };

    bool begin(Job& job);
    void end();
    void work(unsigned worker);

    // Where the consumer of the running job is, for next_is_ready; written
    // and read on the calling thread only.
    struct Consuming {
        const Job* job = nullptr;
        std::size_t chunk = 0;
        std::size_t item = 0;   // within the chunk
        std::size_t items = 0;  // in the chunk
    };
    Consuming consuming_;

    std::size_t chunk_;
    unsigned workers_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable changed_;  // a job published, a job left, or closing
    Job* job_ = nullptr;
    uint64_t generation_ = 0;
    bool closing_ = false;
};

// The workers of a pool for the machine: one a core, at most 16, and one on
// a machine with one core. Work prepared on a worker shares its reads with
// the steps beside it (a key and its copy, a copy and its digest), which the
// calling thread alone would read again; one worker also never reads ahead
// into another's messages.
unsigned default_pool_workers();
// The same for a machine with `cores` cores (0: not known).
[[nodiscard]] unsigned pool_workers_for_cores(unsigned cores);

}  // namespace kelvane
