#pragma once
// The store plans of the store benchmarks: the build benchmark's ten folders
// of messages with bodies, recipients and attachments, and the open
// benchmark's one big folder or many folders. Shared with the written-bytes
// guard, which pins the stores built from them.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/pst-writer/store/store_plan.hpp"

namespace kelvane::bench {

// Message `i` of the inspection and merge benchmarks: `subject`, a sender
// out of 89, `body`, two recipients, and an attachment of `attachment_bytes`
// that no other message shares (its bytes continue the linear congruential
// sequence `x`).
inline PlanMessage unique_attachment_message(int64_t i, std::string subject, std::string body,
                                             size_t attachment_bytes, uint32_t& x) {
    PlanMessage m;
    m.message_class = "IPM.Note";
    m.subject = std::move(subject);
    m.sender_name = "Sender " + std::to_string(i % 89);
    m.sender_address = "sender" + std::to_string(i % 89) + "@example.com";
    m.text_body = std::move(body);
    m.sent_time = 133000000000000000ull + static_cast<uint64_t>(i) * 10000000ull;
    m.recipients = {{"Ann Lee", "ann.lee@example.com", 1}, {"Bob Stone", "bob.stone@example.com", 2}};
    m.read = i % 2 == 0;
    std::vector<uint8_t> data(attachment_bytes);
    for (auto& b : data) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    m.attachments.push_back(PlanAttachment{"data" + std::to_string(i) + ".bin", std::move(data), {}, {}, false});
    return m;
}

constexpr int kBenchPlanFolders = 10;

// The 20 KB attachment that every fiftieth message of the build benchmark
// carries, before its first three bytes are made its own.
inline std::vector<uint8_t> bench_plan_attachment() {
    std::vector<uint8_t> attachment(20 * 1024);
    for (size_t i = 0; i < attachment.size(); ++i) attachment[i] = static_cast<uint8_t>(i * 31 + 7);
    return attachment;
}

inline PlanFolder bench_plan_folder(int f) { return PlanFolder{"Folder " + std::to_string(f), "IPF.Note", {}, {}}; }

inline StorePlan bench_plan_base() {
    StorePlan plan;
    plan.name = "Benchmark store";
    for (int i = 0; i < 16; ++i) plan.record_key[i] = static_cast<uint8_t>(i * 17);
    plan.crypt_method = 1;
    return plan;
}

// Message `i` of the build benchmark (`attachment` from bench_plan_attachment);
// it goes into folder i % kBenchPlanFolders.
inline PlanMessage bench_plan_message(int64_t i, const std::vector<uint8_t>& attachment) {
    PlanMessage m;
    m.message_class = "IPM.Note";
    m.subject = "Message number " + std::to_string(i);
    m.sender_name = "Sender " + std::to_string(i % 97);
    m.sender_address = "sender" + std::to_string(i % 97) + "@example.com";
    m.text_body = "Hello,\r\n\r\nthis is message " + std::to_string(i) + " of the benchmark store.\r\n";
    m.sent_time = 133000000000000000ull + static_cast<uint64_t>(i) * 10000000ull;
    m.recipients = {{"Ann Lee", "ann.lee@example.com", 1}, {"Bob Stone", "bob.stone@example.com", 2}};
    m.read = i % 3 == 0;
    if (i % 50 == 0) {
        auto data = attachment;
        data[0] = static_cast<uint8_t>(i);  // no two attachments alike
        data[1] = static_cast<uint8_t>(i >> 8);
        data[2] = static_cast<uint8_t>(i >> 16);
        m.attachments.push_back(PlanAttachment{"file" + std::to_string(i) + ".bin", std::move(data), {}, {}, false});
    }
    return m;
}

// `messages` messages in ten folders; every message with a text body and two
// recipients, one in fifty with a 20 KB attachment. Every message is held.
inline StorePlan build_bench_plan(int64_t messages) {
    StorePlan plan = bench_plan_base();
    for (int f = 0; f < kBenchPlanFolders; ++f) plan.top_folders.push_back(bench_plan_folder(f));
    const std::vector<uint8_t> attachment = bench_plan_attachment();
    for (int64_t i = 0; i < messages; ++i)
        plan.top_folders[static_cast<size_t>(i % kBenchPlanFolders)].messages.push_back(bench_plan_message(i, attachment));
    return plan;
}

// The messages of one folder of the build benchmark, made when asked for:
// message k of folder f is bench_plan_message(k × kBenchPlanFolders + f).
class BenchPlanMessages final : public PlanMessageSource {
public:
    BenchPlanMessages(int64_t messages, int folder, std::shared_ptr<const std::vector<uint8_t>> attachment)
        : count_(messages > folder ? static_cast<size_t>((messages - folder + kBenchPlanFolders - 1) / kBenchPlanFolders) : 0),
          folder_(folder),
          attachment_(std::move(attachment)) {}
    size_t size() const override { return count_; }
    WriterResult<PlanMessage> load(size_t k) const override {
        return bench_plan_message(static_cast<int64_t>(k) * kBenchPlanFolders + folder_, *attachment_);
    }

private:
    size_t count_;
    int folder_;
    std::shared_ptr<const std::vector<uint8_t>> attachment_;
};

// The plan of build_bench_plan with the same folders and messages, each
// folder handing its messages out through a BenchPlanMessages: the plan
// itself holds no message.
inline StorePlan build_bench_source_plan(int64_t messages) {
    StorePlan plan = bench_plan_base();
    auto attachment = std::make_shared<const std::vector<uint8_t>>(bench_plan_attachment());
    for (int f = 0; f < kBenchPlanFolders; ++f) {
        plan.top_folders.push_back(bench_plan_folder(f));
        plan.top_folders.back().message_source = std::make_shared<BenchPlanMessages>(messages, f, attachment);
    }
    return plan;
}

inline StorePlan open_bench_base_plan() {
    StorePlan plan;
    plan.name = "Open benchmark";
    for (int i = 0; i < 16; ++i) plan.record_key[i] = static_cast<uint8_t>(i * 13 + 1);
    plan.crypt_method = 1;
    return plan;
}

inline PlanMessage open_bench_message(int64_t i) {
    PlanMessage m;
    m.message_class = "IPM.Note";
    m.subject = "Message " + std::to_string(i);
    m.sender_name = "Sender";
    m.sender_address = "sender@example.com";
    m.read = i % 2 == 0;
    return m;
}

// One folder of `messages` small messages.
inline StorePlan open_bench_messages_plan(int64_t messages) {
    StorePlan plan = open_bench_base_plan();
    plan.top_folders.push_back(PlanFolder{"Inbox", "IPF.Note", {}, {}});
    for (int64_t i = 0; i < messages; ++i) plan.top_folders[0].messages.push_back(open_bench_message(i));
    return plan;
}

// `folders` folders: flat below the IPM subtree, or 100 top folders with the
// rest spread below them.
inline StorePlan open_bench_folders_plan(int64_t folders, bool nested) {
    StorePlan plan = open_bench_base_plan();
    if (!nested) {
        for (int64_t i = 0; i < folders; ++i) plan.top_folders.push_back(PlanFolder{"Folder " + std::to_string(i), "IPF.Note", {}, {}});
        return plan;
    }
    constexpr int64_t kTop = 100;
    for (int64_t i = 0; i < kTop; ++i) plan.top_folders.push_back(PlanFolder{"Top " + std::to_string(i), "IPF.Note", {}, {}});
    for (int64_t i = kTop; i < folders; ++i)
        plan.top_folders[static_cast<size_t>(i % kTop)].children.push_back(
            PlanFolder{"Sub " + std::to_string(i), "IPF.Note", {}, {}});
    return plan;
}

}  // namespace kelvane::bench
