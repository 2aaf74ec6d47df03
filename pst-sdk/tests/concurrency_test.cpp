// Calls from many threads: one handle's requests run one at a time,
// different handles' at the same time, and kv_close never waits for a
// request in progress, whose file stays open until that request ends. Run
// under ThreadSanitizer by scripts/tsan.sh.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kelvane.h"
#include "sdk_support.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

using namespace std::chrono_literals;

// Descriptors of this process open on `path`.
int open_descriptors(const std::filesystem::path& path) {
    int n = 0;
    const auto target = std::filesystem::canonical(path);
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto link = std::filesystem::read_symlink(fd.path(), ec);
        if (!ec && link == target) ++n;
    }
    return n;
}

// A hook that parks the first request reaching "call" until released.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false, inside = false, open = false;
};
Gate& gate() {
    static Gate g;
    return g;
}
void gate_hook(std::string_view point) {
    if (point != "call") return;
    Gate& g = gate();
    std::unique_lock lock(g.mutex);
    if (!g.armed) return;
    g.armed = false;
    g.inside = true;
    g.changed.notify_all();
    g.changed.wait(lock, [&] { return g.open; });
}

TEST(Concurrency, CloseDuringARunningRequest) {
    testing::SdkStore store;
    uint64_t h = 0;
    const testing::Answer overview = testing::open(store.file.str(), &h);
    ASSERT_EQ(overview.status, 0);
    ASSERT_EQ(open_descriptors(store.file.path()), 1);
    {
        std::lock_guard lock(gate().mutex);
        gate().armed = true;
        gate().inside = gate().open = false;
    }
    const FaultHook previous = set_fault_hook(&gate_hook);
    auto running = std::async(std::launch::async, [&] { return testing::call(h, "{\"op\":\"overview\"}"); });
    {
        std::unique_lock lock(gate().mutex);
        gate().changed.wait(lock, [] { return gate().inside; });
    }
    // The request holds the file's lock; closing neither waits for it nor
    // closes the file under it. New requests no longer find the handle.
    auto closing = std::async(std::launch::async, [&] { kv_close(h); });
    EXPECT_EQ(closing.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(testing::call(h, "{\"op\":\"overview\"}").status, 6);
    EXPECT_EQ(open_descriptors(store.file.path()), 1);
    {
        std::lock_guard lock(gate().mutex);
        gate().open = true;
        gate().changed.notify_all();
    }
    EXPECT_EQ(running.get(), overview);
    EXPECT_EQ(open_descriptors(store.file.path()), 0);
    set_fault_hook(previous);
}

// The most requests inside "call" at one moment.
std::atomic<int> inside_all{0}, most_all{0};
void counting_hook(std::string_view point) {
    if (point != "call") return;
    const int now = ++inside_all;
    for (int m = most_all; now > m && !most_all.compare_exchange_weak(m, now);) {
    }
    std::this_thread::sleep_for(1ms);
    --inside_all;
}

TEST(Concurrency, OneHandleSerialisedManyHandlesParallel) {
    testing::SdkStore store;
    constexpr int kThreads = 8;
    const FaultHook previous = set_fault_hook(&counting_hook);

    // All threads on one handle: never two inside at once.
    uint64_t shared = 0;
    ASSERT_EQ(testing::open(store.file.str(), &shared).status, 0);
    most_all = 0;
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 10; ++i) EXPECT_EQ(testing::call(shared, "{\"op\":\"search\"}").status, 0);
            });
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(most_all.load(), 1);
    kv_close(shared);

    // One handle per thread: they overlap.
    most_all = 0;
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                uint64_t own = 0;
                EXPECT_EQ(testing::open(store.file.str(), &own).status, 0);
                for (int i = 0; i < 10; ++i) EXPECT_EQ(testing::call(own, "{\"op\":\"search\"}").status, 0);
                kv_close(own);
            });
        for (auto& t : threads) t.join();
    }
    EXPECT_GT(most_all.load(), 1);
    set_fault_hook(previous);
}

// Eight threads open, page, search, attach and close, on their own handles
// and on handles other threads may close at any moment.
TEST(Concurrency, OpenCallCloseFromEightThreads) {
    testing::SdkStore store;
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    std::vector<std::atomic<uint64_t>> pool(4);
    for (auto& slot : pool) {
        uint64_t h = 0;
        ASSERT_EQ(testing::open(store.file.str(), &h).status, 0);
        slot = h;
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<uint32_t>(t));
            for (int round = 0; round < kRounds; ++round) {
                std::atomic<uint64_t>& slot = pool[random() % pool.size()];
                const uint64_t h = slot.load();
                switch (random() % 6) {
                    case 0: {  // replace a shared handle, closing the old one under other threads
                        uint64_t fresh = 0;
                        EXPECT_EQ(testing::open(store.file.str(), &fresh).status, 0);
                        kv_close(slot.exchange(fresh));
                        break;
                    }
                    case 1: {
                        const int32_t s = testing::call(h, "{\"op\":\"search\",\"query\":\"e\"}").status;
                        EXPECT_TRUE(s == 0 || s == 6) << s;
                        break;
                    }
                    case 2: {
                        const int32_t s = testing::call(h, "{\"op\":\"overview\"}").status;
                        EXPECT_TRUE(s == 0 || s == 6) << s;
                        break;
                    }
                    case 3: {
                        char* json = nullptr;
                        uint8_t* bytes = nullptr;
                        size_t len = 0;
                        const int32_t s = kv_attachment(h, 0x200024, 0, &json, &bytes, &len);
                        EXPECT_TRUE(s == 1 || s == 6) << s;
                        kv_free(json);
                        break;
                    }
                    default: {  // a handle of its own, start to end
                        uint64_t own = 0;
                        EXPECT_EQ(testing::open(store.file.str(), &own).status, 0);
                        EXPECT_EQ(testing::call(own, "{\"op\":\"page\",\"folder\":32866}").status, 0);
                        kv_close(own);
                        break;
                    }
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    for (auto& slot : pool) kv_close(slot.load());
    EXPECT_EQ(open_descriptors(store.file.path()), 0);
}

// The top folder's answers and the refusal of paths with a NUL from eight
// threads: each pages the top folder and searches, on a shared handle and on
// its own, inspects the store through kv_run and is refused an export and an
// inspection whose paths hold a NUL; nothing is written.
TEST(Concurrency, TopFolderAndRefusedPathsFromEightThreads) {
    testing::TempFile file(testing::top_folder_store());
    testing::TempDir out;
    const std::string page = fmt::format("{{\"op\":\"page\",\"folder\":{}}}", testing::kFirstTopFolderNid);
    const std::string inspect = R"({"op":"inspect","input":")" + file.str() + R"("})";
    const std::string cut_input = R"({"op":"inspect","input":")" + file.str() + R"(\u0000.old"})";
    const std::string cut_output = R"({"op":"export","format":"mbox","out":")" + out.file("archive") +
                                   R"(\u0000.zip","input":")" + file.str() + R"("})";
    uint64_t shared = 0;
    ASSERT_EQ(testing::open(file.str(), &shared).status, 0);
    const testing::Answer expected_page = testing::call(shared, page.c_str());
    ASSERT_EQ(expected_page.status, 0);
    ASSERT_NE(expected_page.json->find("\"total\":2,"), std::string::npos) << *expected_page.json;
    const testing::Answer expected_search = testing::call(shared, "{\"op\":\"search\",\"query\":\"top\"}");
    ASSERT_TRUE(expected_search.json->ends_with(",\"matched\":2}")) << *expected_search.json;
    const auto run = [](const std::string& request) {
        char* json = nullptr;
        const int32_t status = kv_run(request.c_str(), &json);
        return testing::take(status, json);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            uint64_t own = 0;
            EXPECT_EQ(testing::open(file.str(), &own).status, 0);
            for (int i = 0; i < 3; ++i) {
                const uint64_t h = (t + i) % 2 == 0 ? shared : own;
                EXPECT_EQ(testing::call(h, page.c_str()), expected_page);
                EXPECT_EQ(testing::call(h, "{\"op\":\"search\",\"query\":\"top\"}"), expected_search);
                EXPECT_EQ(run(cut_input).status, KV_STATUS_USAGE);
                EXPECT_EQ(run(cut_output).status, KV_STATUS_USAGE);
            }
            const testing::Answer inspected = run(inspect);
            EXPECT_EQ(inspected.status, KV_STATUS_OK);
            EXPECT_NE(inspected.json->find("\"item_count\": 4,"), std::string::npos);
            kv_close(own);
        });
    }
    for (auto& t : threads) t.join();
    kv_close(shared);
    EXPECT_TRUE(std::filesystem::is_empty(out.path()));
}

// "message" and kv_attachment from eight threads, on one shared handle and
// on a handle each: every answer is whole, and every buffer handed out is
// the attachment's bytes (freed on another thread than the one that got it
// for half of them).
TEST(Concurrency, MessagesAndAttachmentsFromEightThreads) {
    PlanMessage message = testing::plan_message("with attachments");
    std::vector<uint8_t> big(100'000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    message.attachments.push_back(PlanAttachment{"big.bin", big, "application/octet-stream", std::nullopt, false});
    message.attachments.push_back(PlanAttachment{"small.txt", {'h', 'i'}, "text/plain", std::nullopt, false});
    PlanFolder inbox{"Inbox", "IPF.Note", {message}, {}};
    std::vector<NodeId> nids;
    testing::TempFile file(testing::build_store(testing::viewer_plan({inbox}), [&](std::vector<OutputNode>& nodes) {
        nids = testing::message_nids(nodes);
    }));
    const NodeId nid = nids.at(0);
    const std::string request = "{\"op\":\"message\",\"nid\":" + std::to_string(nid) + "}";
    uint64_t shared = 0;
    const testing::Answer first = testing::open(file.str(), &shared);
    ASSERT_EQ(first.status, 0);
    const testing::Answer expected = testing::call(shared, request.c_str());
    ASSERT_EQ(expected.status, 0) << expected.json.value_or("");

    constexpr int kThreads = 8;
    std::mutex handed_mutex;
    std::vector<std::pair<uint8_t*, size_t>> handed;  // freed by whichever thread comes next
    const auto fetch = [&](uint64_t h, uint32_t index) {
        char* json = nullptr;
        uint8_t* bytes = nullptr;
        size_t len = 0;
        const int32_t s = kv_attachment(h, nid, index, &json, &bytes, &len);
        kv_free(json);
        if (index == 2) {
            EXPECT_EQ(s, 1);
            return;
        }
        ASSERT_EQ(s, 0);
        const std::vector<uint8_t>& want = index == 0 ? big : message.attachments[1].data;
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + len), want);
        std::pair<uint8_t*, size_t> other{nullptr, 0};
        {
            std::lock_guard lock(handed_mutex);
            if (handed.empty()) {
                handed.emplace_back(bytes, len);
                bytes = nullptr;
            } else {
                other = handed.back();
                handed.pop_back();
            }
        }
        kv_free_bytes(bytes, len);
        kv_free_bytes(other.first, other.second);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            uint64_t own = 0;
            EXPECT_EQ(testing::open(file.str(), &own).status, 0);
            for (int i = 0; i < 6; ++i) {
                const uint64_t h = (t + i) % 2 == 0 ? shared : own;
                EXPECT_EQ(testing::call(h, request.c_str()), expected);
                fetch(h, static_cast<uint32_t>((t + i) % 3));
            }
            kv_close(own);
        });
    }
    for (auto& t : threads) t.join();
    for (auto& [bytes, len] : handed) kv_free_bytes(bytes, len);
    kv_close(shared);
}

}  // namespace
}  // namespace kelvane
