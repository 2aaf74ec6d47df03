// The input summaries of a convert or merge that wrote its output are built
// over the inputs as the run opened them, with the attachment counts the
// builder took of each copied message where it read it: the same summaries
// the files give when summarised on their own, on a sound store and on one
// whose message outside the IPM subtree (which the run leaves out, unread)
// has an attachment the summary cannot read. The output's summary, built by
// the reconciliation over the written file it opened (each message's
// attachments counted where its digest read it), is the committed file's.
// Runs under ThreadSanitizer (scripts/tsan.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvane/pst-merge/convert.hpp"
#include "kelvane/pst-merge/merge_run.hpp"
#include "kelvane/pst-report/source_summary.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "merge_fixtures.hpp"
#include "temp_dir.hpp"
#include "viewer_store.hpp"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::plan_message_nid;

constexpr uint32_t kMessages = 24;
constexpr uint32_t kOutside = 8;  // the message moved outside the IPM subtree (two attachments)

StorePlan summarized_plan(const std::string& name, uint8_t seed) {
    std::vector<PlanMessage> list;
    for (uint32_t i = 0; i < kMessages; ++i) {
        PlanMessage m = testing::rich_message(name + " " + std::to_string(i), std::string(200 + 30 * i, 'b'));
        // Attachments of several sizes, some with subnode trees of their own.
        for (uint32_t a = 0; a < i % 3; ++a) {
            m.attachments.push_back(
                testing::plan_attachment("a.bin", testing::byte_pattern(500 + 4000 * (i % 4) + a, seed)));
        }
        list.push_back(std::move(m));
    }
    return testing::store_plan(name, {testing::plan_folder("Inbox", std::move(list))}, seed);
}

// The plan's store with message kOutside moved into the root folder,
// outside the IPM subtree; with `spoiled`, its first attachment is a copy of
// its attachment table, a node the summary cannot read as one.
std::vector<uint8_t> store_with_outside(const StorePlan& plan, bool spoiled) {
    const auto original = testing::open_store_image(testing::build_store(plan));
    if (!original) throw std::runtime_error("the plan's store does not open");
    const NodeId message = plan_message_nid(kOutside);
    return testing::build_store(plan, [&](std::vector<OutputNode>& nodes) {
        testing::move_message_row(nodes, original->file, message, testing::user_folder_nid(0), nid::kRootFolder);
        if (!spoiled) return;
        OutputNode* moved = testing::find_output_node(nodes, message);
        ASSERT_NE(moved, nullptr);
        const auto table = std::find_if(moved->subnodes.begin(), moved->subnodes.end(),
                                        [](const SubnodeSpec& s) { return s.nid == nid::kAttachmentTableSubnode; });
        ASSERT_NE(table, moved->subnodes.end());
        const SubnodeSpec copy = *table;
        const auto first = std::find_if(moved->subnodes.begin(), moved->subnodes.end(), [](const SubnodeSpec& s) {
            return nid::type_of(s.nid) == nid::kTypeAttachment;
        });
        ASSERT_NE(first, moved->subnodes.end());
        *first = SubnodeSpec(first->nid, copy.data, copy.children);
        moved->stream_digests.clear();
    });
}

std::string write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path.string();
}

// The run's output summary (without its path, which the report shows) and
// the report's are those of the committed file.
void expect_committed_summary(const MergeOutcome& outcome, const Envelope& report, const std::string& out) {
    ASSERT_TRUE(outcome->output_summary.has_value());
    const SourceSummary committed = summarize_source(out, standard_reader_limits());
    EXPECT_GT(committed.attachment_count, 0u);
    SourceSummary built = *outcome->output_summary;
    EXPECT_TRUE(built.path.empty());
    built.path = committed.path;
    EXPECT_EQ(built, committed);
    ASSERT_EQ(report.outputs.size(), 1u);
    EXPECT_EQ(report.outputs[0], committed);
}

TEST(RunSummaries, EachInputSummaryIsTheOneItsFileGives) {
    const testing::TempDir dir;
    const StorePlan alpha = summarized_plan("Alpha", 3);
    const StorePlan beta = summarized_plan("Beta", 9);
    for (const bool spoiled : {false, true}) {
        SCOPED_TRACE(spoiled ? "spoiled" : "sound");
        const std::string tag = spoiled ? "spoiled" : "sound";
        const std::string a = write_file(dir / (tag + "-a.pst"), store_with_outside(alpha, spoiled));
        const std::string b = write_file(dir / (tag + "-b.pst"), store_with_outside(beta, spoiled));
        const SourceSummary by_file_a = summarize_source(a, standard_reader_limits());
        const SourceSummary by_file_b = summarize_source(b, standard_reader_limits());
        // The fixture reaches what it is meant to: the message outside is
        // counted, and when spoiled it is the summary's first failure.
        EXPECT_EQ(by_file_b.message_count, spoiled ? kOutside + 1 : kMessages);
        EXPECT_EQ(by_file_b.readable, !spoiled);
        if (spoiled) {
            ASSERT_TRUE(by_file_b.error.has_value());
            EXPECT_EQ(by_file_b.error->code, "PST-X008");
        }

        {
            SCOPED_TRACE("convert");
            const std::string out = (dir / (tag + "-converted.pst")).string();
            const MergeOutcome outcome = run_convert(b, out, standard_reader_limits());
            ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
            ASSERT_EQ(outcome->input_summaries.size(), 2u);
            EXPECT_FALSE(outcome->input_summaries[0].has_value());  // the empty store in memory
            ASSERT_TRUE(outcome->input_summaries[1].has_value());
            EXPECT_EQ(*outcome->input_summaries[1], by_file_b);
            const Envelope report = report_convert(b, out, standard_reader_limits(), outcome);
            ASSERT_EQ(report.inputs.size(), 1u);
            EXPECT_EQ(report.inputs[0], by_file_b);
            expect_committed_summary(outcome, report, out);
        }
        {
            SCOPED_TRACE("merge");
            const std::string out = (dir / (tag + "-merged.pst")).string();
            const MergeOptions options;
            const MergeOutcome outcome = run_merge({a, b}, out, options);
            ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
            ASSERT_EQ(outcome->input_summaries.size(), 2u);
            ASSERT_TRUE(outcome->input_summaries[0].has_value() && outcome->input_summaries[1].has_value());
            EXPECT_EQ(*outcome->input_summaries[0], by_file_a);
            EXPECT_EQ(*outcome->input_summaries[1], by_file_b);
            const Envelope report = report_merge({a, b}, out, options, outcome);
            ASSERT_EQ(report.inputs.size(), 2u);
            EXPECT_EQ(report.inputs[0], by_file_a);
            EXPECT_EQ(report.inputs[1], by_file_b);
            expect_committed_summary(outcome, report, out);
        }
    }
}

}  // namespace
}  // namespace kelvane
