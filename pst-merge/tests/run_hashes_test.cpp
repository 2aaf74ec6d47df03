// Merge and convert hash every file they prove exactly twice, before and
// after, each pass of the whole file: convert's record key and the load share
// the source's first hash, the inspection of an input and of the output takes
// the digest just taken, and the report's summaries show the digests the run
// proved. A complete hash is the "hash" progress report whose count reaches
// the length hashed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-merge/convert.hpp"
#include "kelvane/pst-merge/merge_run.hpp"
#include "kelvane/pst-reader/file/file_hash.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "merge_fixtures.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::plan_folder;
using testing::rich_message;

std::string write_store(const fs::path& path, const std::string& name, uint8_t seed, int messages) {
    std::vector<PlanMessage> list;
    for (int i = 0; i < messages; ++i) {
        PlanMessage m = rich_message(name + " " + std::to_string(i), std::string(300 + 50 * i, 'b'));
        m.attachments.push_back(testing::plan_attachment("a.bin", testing::byte_pattern(9000 + 1000 * i, seed)));
        list.push_back(std::move(m));
    }
    auto image = build_store_image(testing::store_plan(name, {plan_folder("Inbox", std::move(list))}, seed));
    if (!image) throw std::runtime_error(image.error().to_string());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image->data()), std::streamsize(image->size()));
    return path.string();
}

std::string sha_of(const std::string& path) {
    auto file = open_input_file(path);
    return file ? hash_file_sha256(*file).value_or("") : "";
}

// Complete hashes by the length hashed, while it lives.
struct HashCount {
    std::map<uint64_t, int> by_length;
    HashCount() {
        set_thread_progress_sink([this](const ProgressReport& r) {
            if (r.label == kStageHash && r.done == r.total) ++by_length[r.total];
        });
    }
    ~HashCount() { set_thread_progress_sink({}); }
};

TEST(RunHashes, EachProvenFileIsHashedTwiceAndTheReportShowsItsDigest) {
    const testing::TempDir dir;
    const std::string a = write_store(dir / "a.pst", "Alpha", 3, 3);
    const std::string b = write_store(dir / "b.pst", "Beta", 9, 5);
    struct Case {
        const char* name;
        std::vector<std::string> inputs;
        std::string out;
        int memory_base_hashes;
    };
    const Case cases[] = {
        {"convert", {b}, (dir / "converted.pst").string(), 3},
        {"merge", {a, b}, (dir / "merged.pst").string(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Envelope report;
        std::map<uint64_t, int> hashes;
        {
            HashCount count;
            if (c.inputs.size() == 1) {
                report = report_convert(c.inputs[0], c.out, standard_reader_limits(),
                                        run_convert(c.inputs[0], c.out, standard_reader_limits()));
            } else {
                MergeOptions options;
                report = report_merge(c.inputs, c.out, options, run_merge(c.inputs, c.out, options));
            }
            hashes = count.by_length;
        }
        ASSERT_NE(report.status, ReportStatus::failed);
        // Two for each input file and for the output; convert's empty base
        // store in memory is hashed, inspected and hashed again.
        int total = 0;
        for (const auto& [length, n] : hashes) total += n;
        EXPECT_EQ(total, 2 * static_cast<int>(c.inputs.size() + 1) + c.memory_base_hashes);
        ASSERT_EQ(report.inputs.size(), c.inputs.size());
        for (size_t i = 0; i < c.inputs.size(); ++i) EXPECT_EQ(report.inputs[i].sha256, sha_of(c.inputs[i]));
        ASSERT_EQ(report.outputs.size(), 1u);
        EXPECT_EQ(report.outputs[0].sha256, sha_of(c.out));
        EXPECT_TRUE(report.outputs[0].readable);
    }
}

}  // namespace
}  // namespace kelvane
