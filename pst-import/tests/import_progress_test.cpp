// The import's progress reports: the inputs read, counted in their bytes,
// then the store's messages prepared, written and verified, each stage with
// its total, in a run that writes its store and in a dry run; the total of
// the reading stage by the walk's rules; the reading stage's count.
// Runs under ThreadSanitizer (scripts/tsan.sh).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "import_fixtures.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-import/import_plan.hpp"
#include "kelvane/pst-import/import_progress.hpp"
#include "kelvane/pst-import/import_run.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

using namespace kelvane::testing;
namespace fs = std::filesystem;

struct Seen {
    std::string label;
    uint64_t done = 0;
    uint64_t total = 0;
    bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) { *os << s.label << " " << s.done << "/" << s.total; }

std::vector<Seen> reports_of(const std::function<void()>& work) {
    std::vector<Seen> seen;
    set_thread_progress_sink([&](const ProgressReport& r) { seen.push_back({std::string(r.label), r.done, r.total}); });
    work();
    set_thread_progress_sink({});
    return seen;
}

std::vector<Seen> of_stage(const std::vector<Seen>& seen, std::string_view label) {
    std::vector<Seen> out;
    for (const Seen& s : seen) {
        if (s.label == label) out.push_back(s);
    }
    return out;
}

const std::string kMessage =
    "From: a@example.com\nTo: b@example.com\nSubject: one\nDate: Wed, 01 Jan 2020 12:00:00 +0000\n\nbody\n";

class ImportProgress : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(in() / "a.eml", kMessage);
        write_file(in() / "b.txt", "not read");
        write_file(in() / "notes", "looked at, not a mailbox\n");
        write_file(in() / "list.mbox", "From x\n" + kMessage + "\nFrom y\n" + kMessage);
        write_file(in() / "sub/c.eml", kMessage);
        fs::create_symlink(in() / "a.eml", in() / "link.eml");
    }
    fs::path in() const { return dir_.path() / "in"; }
    // The files the walk reads: the link and the .txt file are left out.
    uint64_t input_bytes() const {
        uint64_t n = 0;
        for (const char* name : {"a.eml", "notes", "list.mbox", "sub/c.eml"}) n += fs::file_size(in() / name);
        return n;
    }
    static constexpr uint64_t kMessages = 4;

    TempDir dir_;
};

// Reports of one stage: at least one, each with `total`, never counting
// back, the last one at the total.
void expect_counted_up_to(const std::vector<Seen>& stage, uint64_t total) {
    ASSERT_FALSE(stage.empty());
    for (size_t i = 0; i < stage.size(); ++i) {
        EXPECT_EQ(stage[i].total, total) << stage[i].label;
        if (i > 0) {
            EXPECT_LE(stage[i - 1].done, stage[i].done) << stage[i].label;
        }
    }
    EXPECT_EQ(stage.back().done, total) << stage.back().label;
}

// The reports in stages: "read" (bytes, to their total), "prepare" and
// "write" (every message, from 1), "verify" (the store's messages, its last
// report the total), each stage over before the next starts; the
// inspection's stages beside the verification only when a file is written.
void expect_stages(const std::vector<Seen>& seen, uint64_t bytes, uint64_t messages, bool written) {
    std::vector<std::string> order;
    for (const Seen& s : seen) {
        if (order.empty() || order.back() != s.label) order.push_back(s.label);
    }
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4),
              (std::vector<std::string>{"read", "prepare", "write", "verify"}));
    const std::set<std::string> inspection = {"hash", "check blocks", "check nodes"};
    for (size_t i = 4; i < order.size(); ++i) {
        if (order[i] == "verify") continue;
        EXPECT_TRUE(written && inspection.contains(order[i])) << order[i] << " after the verification began";
    }

    expect_counted_up_to(of_stage(seen, "read"), bytes);

    std::vector<Seen> every;
    for (uint64_t i = 1; i <= messages; ++i) every.push_back({"prepare", i, messages});
    EXPECT_EQ(of_stage(seen, "prepare"), every);
    for (Seen& s : every) s.label = "write";
    EXPECT_EQ(of_stage(seen, "write"), every);  // no count of nodes without a total

    expect_counted_up_to(of_stage(seen, "verify"), messages);
}

TEST_F(ImportProgress, ARunReportsItsInputsReadAndItsMessagesWrittenAndVerified) {
    for (const bool dry_run : {false, true}) {
        SCOPED_TRACE(dry_run ? "dry run" : "written");
        const std::string out = (dir_.path() / (dry_run ? "dry.pst" : "store.pst")).string();
        ImportOptions options;
        options.store_name = "S";
        Envelope envelope;
        const std::vector<Seen> seen = reports_of([&] {
            envelope = dry_run ? run_import_dry_run({in().string()}, out, options, standard_reader_limits())
                               : run_import({in().string()}, out, options, standard_reader_limits());
        });
        ASSERT_TRUE(envelope.errors.empty()) << envelope.errors.front().message;
        EXPECT_EQ(envelope.counts.output_items, kMessages);
        expect_stages(seen, input_bytes(), kMessages, !dry_run);
    }
}

TEST_F(ImportProgress, WithoutASinkTheRunIsTheSame) {
    ImportOptions options;
    options.store_name = "S";
    const Envelope envelope = run_import({in().string()}, (dir_.path() / "quiet.pst").string(), options,
                                         standard_reader_limits());
    EXPECT_TRUE(envelope.errors.empty());
    EXPECT_EQ(envelope.counts.output_items, kMessages);
}

TEST_F(ImportProgress, TheReadingTotalCountsTheFilesTheWalkReads) {
    PosixImportFileSystem files;
    EXPECT_EQ(count_import_input_bytes(files, {in()}), input_bytes());
    // Inputs named on their own, a link among them, and one that is missing.
    EXPECT_EQ(count_import_input_bytes(files, {in() / "a.eml", in() / "link.eml", in() / "gone.mbox", in() / "sub"}),
              2 * kMessage.size());
    // A directory nested deeper than the walk goes is not read.
    fs::path deep = dir_.path() / "deep";
    for (uint32_t i = 0; i <= kImportMaxDirectoryDepth; ++i) deep /= "d";
    write_file(deep / "too_deep.eml", kMessage);
    write_file(deep.parent_path() / "deepest_read.eml", kMessage);
    EXPECT_EQ(count_import_input_bytes(files, {dir_.path() / "deep"}), kMessage.size());
}

TEST(ImportReadProgress, CountsUpToItsTotalAndEndsThere) {
    const std::vector<Seen> seen = reports_of([] {
        ImportReadProgress progress(10);
        progress.advance(4);
        progress.advance(3);
        progress.finish();  // files that shrank count as read
        progress.finish();  // reported once
    });
    EXPECT_EQ(seen, (std::vector<Seen>{{"read", 4, 10}, {"read", 7, 10}, {"read", 10, 10}}));

    const std::vector<Seen> grown = reports_of([] {
        ImportReadProgress progress(10);
        progress.advance(8);
        progress.advance(8);  // a file that grew: never past the total
        progress.finish();
    });
    EXPECT_EQ(grown, (std::vector<Seen>{{"read", 8, 10}, {"read", 10, 10}}));

    const std::vector<Seen> nothing = reports_of([] {
        ImportReadProgress progress(0);
        progress.advance(0);
        progress.advance(5);
        progress.finish();
    });
    EXPECT_TRUE(nothing.empty());
}

}  // namespace
}  // namespace kelvane
