// The ordered pool: items come back in index order whatever the number of
// workers, a stop or an exception ends the run at its item, and one pool
// serves run after run.
// Runs under ThreadSanitizer (scripts/tsan.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kelvane/pst-format/ordered_pool.hpp"

namespace kelvane {
namespace {

// What one run handed the consumer.
struct Consumed {
    bool finished = false;
    std::vector<std::size_t> order;
};

Consumed run_squares(OrderedPool& pool, std::size_t n, std::size_t stop_at = ~std::size_t{0}) {
    Consumed c;
    c.finished = pool.run<std::size_t>(
        n, [](std::size_t i) { return i * i; },
        [&](std::size_t i, std::size_t& square) {
            EXPECT_EQ(square, i * i);
            c.order.push_back(i);
            return i != stop_at;
        });
    return c;
}

TEST(OrderedPool, ItemsComeBackInOrder) {
    for (const unsigned workers : {0u, 1u, 3u, 8u}) {
        OrderedPool pool(workers);
        // Several runs on one pool: fewer items than a chunk, exactly one
        // chunk, one more, many chunks, many windows.
        for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{65},
                                    std::size_t{1000}, std::size_t{20000}}) {
            const Consumed c = run_squares(pool, n);
            EXPECT_TRUE(c.finished) << workers << " workers, " << n << " items";
            ASSERT_EQ(c.order.size(), n) << workers << " workers";
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(c.order[i], i);
        }
    }
}

TEST(OrderedPool, StopEndsTheRunAtItsItem) {
    for (const unsigned workers : {0u, 2u, 8u}) {
        OrderedPool pool(workers);
        for (const std::size_t stop : {std::size_t{0}, std::size_t{63}, std::size_t{64}, std::size_t{4999}}) {
            const Consumed c = run_squares(pool, 5000, stop);
            EXPECT_FALSE(c.finished);
            ASSERT_EQ(c.order.size(), stop + 1) << workers << " workers";
            EXPECT_EQ(c.order.back(), stop);
        }
        // The pool is whole again after a stopped run.
        EXPECT_EQ(run_squares(pool, 3000).order.size(), 3000u);
    }
}

TEST(OrderedPool, ExceptionReachesTheCallerAtItsTurn) {
    for (const unsigned workers : {0u, 4u}) {
        OrderedPool pool(workers);
        std::vector<std::size_t> seen;
        try {
            pool.run<std::size_t>(
                4000,
                [](std::size_t i) {
                    if (i == 1234) throw std::runtime_error("item 1234");
                    return i;
                },
                [&](std::size_t i, std::size_t&) {
                    seen.push_back(i);
                    return true;
                });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "item 1234");
        }
        ASSERT_EQ(seen.size(), 1234u) << workers << " workers";
        EXPECT_EQ(seen.back(), 1233u);
        EXPECT_EQ(run_squares(pool, 500).order.size(), 500u);
    }
}

// What the consumer leaves in an item is destroyed, once each, by the end of
// the run: none is lost or destroyed twice.
TEST(OrderedPool, LeftOversAreDestroyed) {
    auto alive = std::make_shared<std::atomic<long>>(0);
    struct Tracked {
        std::shared_ptr<std::atomic<long>> counter;
        explicit Tracked(std::shared_ptr<std::atomic<long>> c) : counter(std::move(c)) { ++*counter; }
        Tracked(Tracked&& o) noexcept : counter(o.counter) { ++*counter; }
        Tracked& operator=(Tracked&&) = delete;
        ~Tracked() { --*counter; }
    };
    {
        OrderedPool pool(4);
        long total = 0;
        pool.run<Tracked>(
            10000, [&](std::size_t) { return Tracked(alive); },
            [&](std::size_t, Tracked&) {
                ++total;
                return true;
            });
        EXPECT_EQ(total, 10000);
    }
    EXPECT_EQ(alive->load(), 0);
}

// An item is destroyed on the worker that made it, or on the calling thread
// once the run is over, never on another worker: in full runs, stopped runs
// and runs ended by an exception, one pool after another.
TEST(OrderedPool, ItemsAreDestroyedWhereTheyWereMade) {
    struct Counts {
        std::atomic<long> alive{0};
        std::atomic<long> elsewhere{0};
        std::thread::id caller = std::this_thread::get_id();
    };
    auto counts = std::make_shared<Counts>();
    struct Made {
        std::shared_ptr<Counts> counts;
        std::thread::id maker = std::this_thread::get_id();
        explicit Made(std::shared_ptr<Counts> c) : counts(std::move(c)) { ++counts->alive; }
        Made(Made&& o) noexcept : counts(std::move(o.counts)), maker(o.maker) {}
        Made& operator=(Made&&) = delete;
        ~Made() {
            if (!counts) return;  // moved from
            --counts->alive;
            const std::thread::id here = std::this_thread::get_id();
            if (here != maker && here != counts->caller) ++counts->elsewhere;
        }
    };
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{64}}) {
        OrderedPool pool(8, chunk);
        for (const std::size_t stop : {std::size_t{20000}, std::size_t{777}}) {
            pool.run<Made>(
                20000, [&](std::size_t) { return Made(counts); },
                [&](std::size_t i, Made&) { return i != stop; });
        }
        try {
            pool.run<Made>(
                20000,
                [&](std::size_t i) {
                    if (i == 9999) throw std::runtime_error("item 9999");
                    return Made(counts);
                },
                [](std::size_t, Made&) { return true; });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(counts->alive.load(), 0) << "chunk " << chunk;
    }
    EXPECT_EQ(counts->elsewhere.load(), 0);
}

// The consumer learns whether the next item is waiting: not while its
// producer is held, nor after the last item, nor when the calling thread
// produces everything; yes within a chunk and once the next is made.
TEST(OrderedPool, TheConsumerSeesWhetherTheNextItemIsReady) {
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}}) {
        OrderedPool pool(2, chunk);
        constexpr std::size_t kHeld = 6;  // the first item of a chunk either way
        std::atomic<bool> release{false};
        std::vector<int> seen;
        pool.run<int>(
            9,
            [&](std::size_t i) {
                if (i == kHeld) {
                    while (!release.load()) std::this_thread::yield();
                }
                return static_cast<int>(i);
            },
            [&](std::size_t i, int&) {
                if (i + 1 == kHeld) {
                    seen.push_back(pool.next_is_ready());
                    release.store(true);
                } else if (i + 1 < 9) {
                    // Made by now or soon: wait for it (a while at most).
                    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                    while (!pool.next_is_ready() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
                    seen.push_back(pool.next_is_ready());
                } else {
                    seen.push_back(pool.next_is_ready());
                }
                return true;
            });
        EXPECT_EQ(seen, (std::vector<int>{1, 1, 1, 1, 1, 0, 1, 1, 0})) << chunk;
    }
    OrderedPool alone(0);
    std::vector<int> seen;
    alone.run<int>(3, [](std::size_t i) { return static_cast<int>(i); },
                   [&](std::size_t, int&) {
                       seen.push_back(alone.next_is_ready());
                       return true;
                   });
    EXPECT_EQ(seen, (std::vector<int>{0, 0, 0}));
}

// A run's window bounds how far the workers get ahead of the consumer: with
// a window of W chunks, no item of chunk c + W is made before chunk c is
// consumed, whether the window is the default or a smaller one asked for.
TEST(OrderedPool, ProductionStaysWithinTheWindow) {
    constexpr std::size_t kChunk = 4;
    for (const unsigned workers : {1u, 3u, 8u}) {
        for (const std::size_t asked : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
            const std::size_t window = asked != 0 ? asked : std::size_t{4} * workers;
            OrderedPool pool(workers, kChunk);
            std::atomic<std::size_t> consumed{0};  // items consumed
            std::atomic<std::size_t> ahead{0};     // the most chunks any item was made ahead
            pool.run<int>(
                2000,
                [&](std::size_t i) {
                    const std::size_t done_chunks = consumed.load() / kChunk;
                    const std::size_t chunk = i / kChunk;
                    const std::size_t by = chunk >= done_chunks ? chunk - done_chunks : 0;
                    std::size_t seen = ahead.load();
                    while (by > seen && !ahead.compare_exchange_weak(seen, by)) {
                    }
                    return static_cast<int>(i);
                },
                [&](std::size_t i, int& v) {
                    EXPECT_EQ(static_cast<std::size_t>(v), i);
                    if (i % 16 == 0) std::this_thread::yield();  // a slow consumer: the workers run ahead
                    consumed.store(i + 1);
                    return true;
                },
                asked);
            EXPECT_LT(ahead.load(), window) << workers << " workers, window " << asked;
            EXPECT_EQ(consumed.load(), 2000u);
        }
    }
}

}  // namespace
}  // namespace kelvane

TEST(OrderedPool, AMachineOfOneCoreStillGetsAWorker) {
    const std::pair<unsigned, unsigned> cases[] = {{0, 1}, {1, 1}, {2, 2}, {16, 16}, {64, 16}};
    for (const auto& [cores, workers] : cases) EXPECT_EQ(kelvane::pool_workers_for_cores(cores), workers) << cores << " cores";
}
