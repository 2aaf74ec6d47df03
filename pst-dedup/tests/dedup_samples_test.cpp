/*
 * Runs the file-to-file deduplication on each sample store, once per mode, and judges it by the
 * returned outcome, the files left on disk and the findings of a separate checker.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kelvane/pst-dedup/run/dedup_run.hpp"
#include "pstcheck.hpp"
#include "samples.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// Stores the mail client wrote: every readable one is copied in both modes
// and the copies pass the structural checker; the others are refused as
// sources, with nothing written.
TEST(DedupSamples, RealStoresAreCopiedOrRefused) {
    KV_REQUIRE_SAMPLES();
    KV_REQUIRE_PSTCHECK();
    const testing::TempDir dir;
    struct Case {
        std::string file;
        bool usable;
    };
    const std::vector<Case> cases = {{"sample1.pst", true},     {"dist-list.pst", true}, {"attachAndInline.pst", true},
                                     {"passworded.pst", false}, {"test_unicode.pst", false}, {"test_ansi.pst", false}};
    for (const Case& c : cases) {
        for (const DedupMode mode : {DedupMode::exact, DedupMode::content}) {
            SCOPED_TRACE(c.file + (mode == DedupMode::exact ? " exact" : " content"));
            // The mode is part of the name because both runs of a sample share one directory:
            // sample1.pst gives sample1.pst.exact and sample1.pst.content, so neither run meets
            // the other's output.
            const fs::path out = dir.path() / (c.file + (mode == DedupMode::exact ? ".exact" : ".content"));
            DedupOptions options;
            options.mode = mode;
            options.scope = DedupScope::store;
            const DedupOutcome outcome = dedup_pst_file(testing::sample_pst(c.file).string(), out.string(), options);
            if (!c.usable) {
                // Fatal, since the next line reads the error, which only a failed outcome holds; a
                // failure here ends the whole test, later samples included.
                ASSERT_FALSE(outcome.has_value());
                EXPECT_STREQ(outcome.error().code(), "PST-D001") << outcome.error().to_string();
                EXPECT_FALSE(fs::exists(out));
                EXPECT_FALSE(fs::exists(out.string() + ".partial"));
                continue;
            }
            ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
            EXPECT_EQ(outcome->status, "complete");
            EXPECT_TRUE(outcome->plan.unkeyed.empty());
            uint64_t removed = 0;
            // A group's survivor is not in its removed list, so a group of one survivor and two
            // copies adds 2; with 10 source messages and no other group, the output must hold 8.
            for (const DuplicateGroup& g : outcome->plan.groups) removed += g.removed.size();
            EXPECT_EQ(outcome->output->messages, outcome->source.messages - removed);
            EXPECT_EQ(testing::pstcheck_findings(out), std::vector<std::string>{});
        }
    }
}

}  // namespace
}  // namespace kelvane
