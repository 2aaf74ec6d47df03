// The viewer's message view and attachment call through the exported
// functions, on a store of one message with one attachment of 100 MB
// (written once to a temporary file):
//   Message     {"op":"message"}: the message converted whole and shown;
//               peak_rss_MB the rise of peak resident memory during one call
//               (one copy of the attachment is about 100 MB), x_attachment
//               that rise over the attachment's size
//   Attachment  kv_attachment of the 100 MB attachment, until kv_free_bytes;
//               peak_rss_MB and x_attachment as above (the bytes handed out
//               are the one copy)
// and on stores of one message with N attachments of 4 KiB each:
//   EveryAttachment/N  kv_attachment of each of the N attachments in turn, as
//               a host saving them all does, on a handle opened just before
//               (outside the timing); per_attachment the CPU time of one
//               call (flat in N when the cost of fetching them all is linear)
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelvane.h"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "peak_memory.hpp"

namespace {

using kelvane::testing::reset_peak;
using kelvane::testing::status_kib;

constexpr size_t kAttachmentBytes = 100'000'000;
constexpr size_t kSmallAttachmentBytes = 4096;

std::vector<uint8_t> random_bytes(size_t n, uint32_t x) {
    std::vector<uint8_t> data(n);
    for (auto& b : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return data;
}

struct StoreFile {
    std::string path;
    std::string error;
    uint32_t message = 0;
    // attachments == 0: the one of kAttachmentBytes; else that many small ones.
    explicit StoreFile(size_t attachments = 0) {
        kelvane::StorePlan plan;
        plan.name = "Message view benchmark";
        for (int i = 0; i < 16; ++i) plan.record_key[i] = static_cast<uint8_t>(0x30 + i);
        kelvane::PlanMessage m;
        m.message_class = "IPM.Note";
        m.subject = "One large attachment";
        m.sender_name = "Sender";
        m.sender_address = "sender@example.com";
        m.text_body = "See the attachment.\r\n";
        if (attachments == 0) {
            m.attachments.push_back(kelvane::PlanAttachment{"large.bin", random_bytes(kAttachmentBytes, 2463534242u),
                                                            "application/octet-stream", {}, false});
        }
        for (size_t i = 0; i < attachments; ++i) {
            m.attachments.push_back(kelvane::PlanAttachment{"part" + std::to_string(i) + ".bin",
                                                            random_bytes(kSmallAttachmentBytes, 2463534242u + i),
                                                            "application/octet-stream", {}, false});
        }
        plan.top_folders.push_back(kelvane::PlanFolder{"Inbox", "IPF.Note", {std::move(m)}, {}});
        auto image = kelvane::build_store_image(plan);
        if (!image) {
            error = image.error().to_string();
            return;
        }
        path = (std::filesystem::temp_directory_path() / ("kelvane-message-view-bench-" + std::to_string(::getpid()) +
                                                          "-" + std::to_string(attachments) + ".pst"))
                   .string();
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(image->data()), static_cast<std::streamsize>(image->size()));
        if (!out.flush()) error = "cannot write " + path;
        // The store builder numbers the first message of the first folder
        // 0x200024.
        message = 0x200024;
    }
    ~StoreFile() {
        if (!path.empty()) std::filesystem::remove(path);
    }
};

const StoreFile& store() {
    static StoreFile file;
    return file;
}

// The store of `attachments` small attachments, written on first use.
const StoreFile& small_store(size_t attachments) {
    static std::map<size_t, std::unique_ptr<StoreFile>> files;
    auto& file = files[attachments];
    if (!file) file = std::make_unique<StoreFile>(attachments);
    return *file;
}

// Opens the store; 0 (and the state skipped) on failure.
uint64_t open_store(benchmark::State& state, const StoreFile& file = store()) {
    uint64_t handle = 0;
    char* json = nullptr;
    if (kv_open(file.path.c_str(), &handle, &json) != 0) state.SkipWithError(json ? json : "kv_open failed");
    kv_free(json);
    return handle;
}

void report_peak(benchmark::State& state, int64_t rise_kib) {
    state.counters["peak_rss_MB"] = static_cast<double>(rise_kib) / 1024.0;
    state.counters["x_attachment"] = static_cast<double>(rise_kib) * 1024.0 / static_cast<double>(kAttachmentBytes);
}

void Message(benchmark::State& state) {
    if (!store().error.empty()) return state.SkipWithError(store().error.c_str());
    const uint64_t handle = open_store(state);
    if (handle == 0) return;
    const std::string request = "{\"op\":\"message\",\"nid\":" + std::to_string(store().message) + "}";
    int64_t rise = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ::malloc_trim(0);
        reset_peak();
        const int64_t before = status_kib("VmRSS");
        state.ResumeTiming();
        char* json = nullptr;
        const int32_t status = kv_call(handle, request.c_str(), &json);
        state.PauseTiming();
        rise = std::max(rise, status_kib("VmHWM") - before);
        if (status != 0 || json == nullptr || std::string_view(json).find("\"size\":100000000") == std::string_view::npos) {
            state.SkipWithError(json ? json : "no text");
        }
        kv_free(json);
        state.ResumeTiming();
    }
    report_peak(state, rise);
    kv_close(handle);
}

void Attachment(benchmark::State& state) {
    if (!store().error.empty()) return state.SkipWithError(store().error.c_str());
    const uint64_t handle = open_store(state);
    if (handle == 0) return;
    int64_t rise = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ::malloc_trim(0);
        reset_peak();
        const int64_t before = status_kib("VmRSS");
        state.ResumeTiming();
        char* json = nullptr;
        uint8_t* bytes = nullptr;
        size_t len = 0;
        const int32_t status = kv_attachment(handle, store().message, 0, &json, &bytes, &len);
        state.PauseTiming();
        rise = std::max(rise, status_kib("VmHWM") - before);
        if (status != 0 || len != kAttachmentBytes) state.SkipWithError(json ? json : "no text");
        kv_free(json);
        kv_free_bytes(bytes, len);
        state.ResumeTiming();
    }
    report_peak(state, rise);
    kv_close(handle);
}

void EveryAttachment(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    const StoreFile& file = small_store(n);
    if (!file.error.empty()) return state.SkipWithError(file.error.c_str());
    for (auto _ : state) {
        // A fresh handle each time: nothing of an earlier round is known.
        state.PauseTiming();
        const uint64_t handle = open_store(state, file);
        state.ResumeTiming();
        if (handle == 0) return;
        for (uint32_t i = 0; i < n; ++i) {
            char* json = nullptr;
            uint8_t* bytes = nullptr;
            size_t len = 0;
            const int32_t status = kv_attachment(handle, file.message, i, &json, &bytes, &len);
            if (status != 0 || len != kSmallAttachmentBytes) state.SkipWithError(json ? json : "no text");
            kv_free(json);
            kv_free_bytes(bytes, len);
        }
        state.PauseTiming();
        kv_close(handle);
        state.ResumeTiming();
    }
    state.counters["per_attachment"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

BENCHMARK(Message)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Attachment)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EveryAttachment)->Arg(1)->Arg(250)->Arg(1998)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
