// The copy written from the messages the grouping kept as it read them
// against the copy that reads every kept message from the source again: on
// sound and damaged stores, under every policy, both runs give the same
// outcome (the same report but for the output's path, or the same error,
// word for word) and the same bytes on disk, also when no scratch file can be
// made for the grouping's copies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "dedup_fixtures.hpp"
#include "kelvane/pst-dedup/run/dedup_run.hpp"
#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

struct RunResult {
    std::string error;  // the error's code and text; empty when the run passed
    DedupOutcome outcome;
    std::vector<uint8_t> written;  // the copy under its final name, if any
    bool partial_left = false;
};

RunResult run_once(const fs::path& source, const fs::path& dir, const DedupOptions& options, DedupCopyReads reads) {
    fs::create_directories(dir);
    auto input = open_input_file(source.string());
    if (!input) throw std::runtime_error(display_io_error(input.error()));
    const OutputLocation target{dir.string(), "copy.pst"};
    RunResult r{{}, run_dedup(source.string(), *input, target, options, reads), {}, false};
    if (!r.outcome) {
        // The run's own directory, named in a text, is left out.
        r.error = std::string(r.outcome.error().code()) + " " + r.outcome.error().to_string();
        for (size_t at = r.error.find(dir.string()); at != std::string::npos; at = r.error.find(dir.string()))
            r.error.replace(at, dir.string().size(), "DIR");
    }
    if (fs::exists(dir / "copy.pst")) r.written = testing::file_bytes(dir / "copy.pst");
    r.partial_left = fs::exists(dir / "copy.pst.partial");
    return r;
}

// The report with the output's path, which names each run's own directory,
// left out.
DedupReport without_output_path(DedupReport report) {
    if (report.output) report.output->path.clear();
    if (report.output_summary) report.output_summary->path.clear();
    return report;
}

// Message 3 ("Beta") with the data of message 1's attachment table: a node
// that is no property context, which the mailbox load refuses.
void spoil_message_node(std::vector<OutputNode>& nodes) {
    const OutputNode* alpha = testing::find_output_node(nodes, testing::plan_message_nid(1));
    OutputNode* beta = testing::find_output_node(nodes, testing::plan_message_nid(3));
    ASSERT_TRUE(alpha != nullptr && beta != nullptr);
    for (const SubnodeSpec& s : alpha->subnodes)
        if (s.nid == nid::kAttachmentTableSubnode) beta->data = s.data.chunks();
}

TEST(DedupCopyReads, TheGroupingsCopiesWriteWhatTheSourceGives) {
    struct Case {
        std::string name;
        std::function<void(std::vector<OutputNode>&)> edit;
        ReaderLimits limits = standard_reader_limits();
        bool output_exists = false;
        bool passes = true;
        bool touch_source = false;  // a byte no reader looks at, once the copy's proof has begun
        bool no_scratch = false;    // no scratch file can be made: nothing is kept
    };
    ReaderLimits few_subnodes = standard_reader_limits();
    few_subnodes.max_subnodes = 4;
    const std::vector<Case> cases = {
        {"sound", {}},
        {"a message without a key",
         [](std::vector<OutputNode>& nodes) { testing::spoil_first_attachment(nodes, testing::plan_message_nid(1)); }},
        {"a message the load refuses", spoil_message_node, standard_reader_limits(), false, false},
        {"subnode maps at the limit", {}, few_subnodes},
        {"the source changed during the run", {}, standard_reader_limits(), false, false, true},
        {"without a scratch file", {}, standard_reader_limits(), false, true, false, true},
        {"the output exists", {}, standard_reader_limits(), true, false},
    };
    const std::vector<DedupPolicy> policies = {{DedupMode::exact, DedupScope::folder},
                                               {DedupMode::exact, DedupScope::store},
                                               {DedupMode::content, DedupScope::folder},
                                               {DedupMode::content, DedupScope::store}};
    testing::TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = dir.path() / (std::to_string(n) + ".pst");
        testing::write_file(source, testing::duplicates_store(c.edit));
        for (const DedupPolicy& p : policies) {
            SCOPED_TRACE(static_cast<int>(p.mode) * 10 + static_cast<int>(p.scope));
            DedupOptions options;
            options.mode = p.mode;
            options.scope = p.scope;
            options.limits = c.limits;
            const fs::path from_grouping = dir.path() / ("g" + std::to_string(n));
            const fs::path from_source = dir.path() / ("s" + std::to_string(n));
            ++n;
            if (c.output_exists) {
                for (const fs::path& d : {from_grouping, from_source}) {
                    fs::create_directories(d);
                    testing::write_file(d / "copy.pst", {7});
                }
            }
            const auto run = [&](const fs::path& out, DedupCopyReads reads) {
                bool touched = false;
                const ProgressCallback previous = set_thread_progress_sink([&](const ProgressReport& r) {
                    if (!c.touch_source || r.label != kStageVerify || touched) return;
                    touched = true;
                    testing::touch_reserved_byte(source);
                });
                const char* saved = std::getenv("TMPDIR");
                const std::string saved_value = saved ? saved : "";
                if (c.no_scratch) ::setenv("TMPDIR", (dir.path() / "absent").c_str(), 1);
                RunResult result = run_once(source, out, options, reads);
                if (saved) {
                    ::setenv("TMPDIR", saved_value.c_str(), 1);
                } else {
                    ::unsetenv("TMPDIR");
                }
                set_thread_progress_sink(previous);
                EXPECT_EQ(touched, c.touch_source);
                return result;
            };
            const RunResult a = run(from_grouping, DedupCopyReads::from_grouping);
            const RunResult b = run(from_source, DedupCopyReads::from_source);
            EXPECT_EQ(a.error, b.error);
            EXPECT_EQ(a.written, b.written);
            EXPECT_EQ(a.partial_left, b.partial_left);
            ASSERT_EQ(a.outcome.has_value(), b.outcome.has_value());
            // The fixture reaches what it is meant to.
            EXPECT_EQ(a.outcome.has_value(), c.passes) << a.error;
            if (!a.outcome) continue;
            EXPECT_EQ(without_output_path(*a.outcome).plan, without_output_path(*b.outcome).plan);
            EXPECT_EQ(without_output_path(*a.outcome).output, without_output_path(*b.outcome).output);
            EXPECT_EQ(without_output_path(*a.outcome).source_summary, without_output_path(*b.outcome).source_summary);
            EXPECT_EQ(without_output_path(*a.outcome).output_summary, without_output_path(*b.outcome).output_summary);
            EXPECT_FALSE(a.written.empty());
        }
    }
}

}  // namespace
}  // namespace kelvane
