#pragma once
// The mailbox benchmark's store, shared by the benchmarks that read it (the
// mailbox load, the export reader, the export run): ten folders of messages
// with a three-paragraph body, two recipients and, on every twentieth
// message, a 16 KiB attachment of its own. Each size is written once into
// the benchmark directory (KELVANE_BENCH_DIR, else the scratch directory)
// and reused by later runs.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/pst-reader/file/file_commit.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"
#include "kelvane/pst-reader/storage/output_storage.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "kelvane/pst-writer/pst_output.hpp"
#include "kelvane/pst-writer/write_pst.hpp"
#include "store_nodes.hpp"

namespace kelvane::bench {

inline std::string bench_dir() {
    const char* dir = std::getenv("KELVANE_BENCH_DIR");
    return dir && *dir ? dir : scratch_directory();
}

// Writes `nodes` as the store `name` in `dir` through a partial file that is
// synced and committed.
inline void write_bench_store(std::vector<OutputNode> nodes, uint8_t crypt_method, const std::string& dir,
                              const std::string& name) {
    NodeListSource<NdbWriteError> list(std::move(nodes));
    remove_partial_file(dir, name);
    if (auto written = write_and_commit_pst(dir, name, crypt_method, list); !written) {
        throw std::runtime_error(written.error().to_string());
    }
}

inline StorePlan mailbox_bench_plan(int64_t messages) {
    StorePlan plan;
    plan.name = "Mailbox benchmark";
    for (int i = 0; i < 16; ++i) plan.record_key[i] = static_cast<uint8_t>(i * 11 + 5);
    plan.crypt_method = 1;
    for (int f = 0; f < 10; ++f) plan.top_folders.push_back(PlanFolder{"Folder " + std::to_string(f), "IPF.Note", {}, {}});
    const std::string paragraph =
        "This paragraph stands for the text of a message: a few sentences of plain words, long enough to be "
        "stored in the heap of the message beside its other properties.\r\n";
    uint32_t x = 2463534242u;
    for (int64_t i = 0; i < messages; ++i) {
        PlanMessage m;
        m.message_class = "IPM.Note";
        m.subject = "Mailbox message " + std::to_string(i);
        m.sender_name = "Sender " + std::to_string(i % 97);
        m.sender_address = "sender" + std::to_string(i % 97) + "@example.com";
        m.text_body = "Message " + std::to_string(i) + ".\r\n" + paragraph + paragraph + paragraph;
        m.sent_time = 133000000000000000ull + static_cast<uint64_t>(i) * 10000000ull;
        m.recipients = {{"Ann Lee", "ann.lee@example.com", 1}, {"Bob Stone", "bob.stone@example.com", 2}};
        m.read = i % 3 == 0;
        if (i % 20 == 0) {
            std::vector<uint8_t> data(16 * 1024);
            for (auto& b : data) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                b = static_cast<uint8_t>(x);
            }
            m.attachments.push_back(PlanAttachment{"data" + std::to_string(i) + ".bin", std::move(data), {}, {}, false});
        }
        plan.top_folders[static_cast<size_t>(i % 10)].messages.push_back(std::move(m));
    }
    return plan;
}

// The mailbox store of `messages` messages, written on first use.
inline std::string mailbox_store_path(int64_t messages) {
    static std::map<int64_t, std::string> paths;
    if (auto it = paths.find(messages); it != paths.end()) return it->second;
    const std::string dir = bench_dir();
    const std::string name = "kelvane-mailbox-" + std::to_string(messages) + ".pst";
    const std::string final_path = output_final_path(dir, name);
    if (!std::filesystem::exists(final_path)) {
        auto built = kelvane::testing::store_node_list(mailbox_bench_plan(messages));
        if (!built) throw std::runtime_error(built.error().to_string());
        write_bench_store(std::move(built->nodes), built->crypt_method, dir, name);
    }
    paths[messages] = final_path;
    return final_path;
}

}  // namespace kelvane::bench
