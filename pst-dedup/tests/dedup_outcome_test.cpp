// What a dedup run leaves on disk: the same copy, byte for byte, from the
// same source; a full copy of a store without duplicates; nothing at all
// without an output; and no file under the final name when the copy fails
// its proof.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dedup_fixtures.hpp"
#include "kelvane/pst-dedup/run/dedup_run.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-reader/file/sha256.hpp"
#include "kelvane/pst-split/mailbox_listing.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// Hashes the bytes as they stand on disk, read in one go, without going through the run under
// test. A hash the run reports can therefore be held against this one.
std::string file_sha256(const fs::path& path) {
    Sha256 sha;
    return sha256_hex(sha.digest(testing::file_bytes(path)));
}

// Collects paths at every depth, relative to `dir`, so a stray partial file or a new subdirectory
// changes the set. It sees names and not contents.
std::set<std::string> directory_listing(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(e.path().lexically_relative(dir).string());
    return out;
}

// Gathers the NIDs the mailbox lists. A file that does not load makes load_image_store throw,
// which fails the test instead of yielding an empty set.
std::set<NodeId> message_set(const fs::path& file) {
    const testing::LoadedImage loaded = testing::load_image_store(testing::file_bytes(file));
    std::set<NodeId> out;
    for (const ListedMessage& m : list_mailbox_messages(loaded.mailbox)) out.insert(m.message->nid);
    return out;
}

DedupOptions options_of(DedupMode mode, DedupScope scope) {
    DedupOptions o;
    o.mode = mode;
    o.scope = scope;
    return o;
}

// Both modes crossed with both scopes. Over the duplicates store each of the four finds at least
// one group, since message 2 is an exact copy of message 1 in the same folder.
const std::vector<DedupPolicy> kEveryPolicy = {{DedupMode::exact, DedupScope::folder},
                                                {DedupMode::exact, DedupScope::store},
                                                {DedupMode::content, DedupScope::folder},
                                                {DedupMode::content, DedupScope::store}};

// Runs each policy twice from one source into two differently named files. A copy that took its
// own path, the clock or a random value into its bytes would differ between the two runs.
TEST(DedupOutcome, TheSameSourceGivesTheSameCopyByteForByte) {
    testing::TempDir dir;
    const fs::path source = dir.path() / "source.pst";
    testing::write_file(source, testing::duplicates_store());
    for (const DedupPolicy& p : kEveryPolicy) {
        // The digits of the two enumerators, mode then scope, with the run's letter after them,
        // give the eight outputs names of their own. A shared name would be refused, because a run
        // does not write over an existing output.
        const std::string tag = std::to_string(static_cast<int>(p.mode)) + std::to_string(static_cast<int>(p.scope));
        SCOPED_TRACE(tag);
        std::vector<std::string> hashes;
        for (const char* run : {"a", "b"}) {
            const fs::path out = dir.path() / (tag + run + ".pst");
            const DedupOutcome outcome = dedup_pst_file(source.string(), out.string(), options_of(p.mode, p.scope));
            ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
            ASSERT_TRUE(outcome->output.has_value());
            hashes.push_back(file_sha256(out));
            EXPECT_EQ(outcome->output->sha256, hashes.back());
        }
        EXPECT_EQ(hashes[0], hashes[1]);
    }
}

TEST(DedupOutcome, AStoreWithoutDuplicatesIsCopiedWhole) {
    testing::TempDir dir;
    const fs::path source = dir.path() / "source.pst";
    const StorePlan plan = testing::store_plan(
        "Distinct",
        {testing::plan_folder("Inbox", {testing::alpha_message(), testing::rich_message("Beta", "Other\r\n")}),
         testing::plan_folder("Order", {testing::delta_message(false)})},
        0x40);
    testing::write_file(source, testing::build_store(plan));
    const std::set<NodeId> all = message_set(source);
    ASSERT_EQ(all.size(), 3u);
    for (const DedupPolicy& p : kEveryPolicy) {
        const fs::path out =
            dir.path() / ("copy" + std::to_string(static_cast<int>(p.mode)) + std::to_string(static_cast<int>(p.scope)) + ".pst");
        const DedupOptions options = options_of(p.mode, p.scope);
        const DedupOutcome outcome = dedup_pst_file(source.string(), out.string(), options);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
        EXPECT_EQ(outcome->status, "complete");
        EXPECT_TRUE(outcome->plan.groups.empty());
        ASSERT_TRUE(outcome->output.has_value());
        EXPECT_EQ(outcome->output->messages, 3u);
        EXPECT_EQ(message_set(out), all);
        const Envelope envelope = build_dedup_envelope(source.string(), out.string(), options, outcome);
        EXPECT_EQ(envelope.status, ReportStatus::passed);
        EXPECT_EQ(envelope.counts.duplicates, 0u);
        EXPECT_EQ(envelope.checks.size(), 6u);
    }
}

TEST(DedupOutcome, RunsWithoutAnOutputWriteNothing) {
    testing::TempDir dir;
    const fs::path source = dir.path() / "source.pst";
    testing::write_file(source, testing::duplicates_store());
    const std::string before_hash = file_sha256(source);
    // Taken once the source is in place, so it holds source.pst alone. A file left by any of the
    // four runs shows up, and the source's hash covers the change a listing cannot show.
    const std::set<std::string> before = directory_listing(dir.path());
    for (const DedupPolicy& p : kEveryPolicy) {
        const DedupOutcome outcome = dedup_pst_file(source.string(), std::nullopt, options_of(p.mode, p.scope));
        ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
        EXPECT_EQ(outcome->status, "report_only");
        EXPECT_FALSE(outcome->plan.groups.empty());
    }
    EXPECT_EQ(directory_listing(dir.path()), before);
    EXPECT_EQ(file_sha256(source), before_hash);
}

// Changes one file while the run verifies its copy, from inside the progress callback. The flipped
// byte lies in a header field no reader looks at, so the messages still read the same and the run
// can notice the change by the file's bytes alone.
TEST(DedupOutcome, AFailedProofLeavesNothingUnderTheFinalName) {
    struct Case {
        std::string name;
        bool touch_source;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"the source changed", true, "verification failed: the source changed during the run"},
        {"the copy changed", false, "verification failed: the output changed in storage during verification"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const fs::path source = dir.path() / "source.pst";
        const fs::path out = dir.path() / "copy.pst";
        const fs::path partial = out.string() + ".partial";
        testing::write_file(source, testing::duplicates_store());
        bool touched = false;
        const ProgressCallback previous = set_thread_progress_sink([&](const ProgressReport& r) {
            // One flip per run: the byte is XORed with 0x5A, so a second report of the same stage
            // would turn it back, c ^ 0x5A ^ 0x5A being c, and the file would be unchanged again.
            if (r.label != kStageVerify || touched) return;
            touched = true;
            // During verification the copy still has its partial name; `out` does not exist yet,
            // so there is no other path to touch it by.
            testing::touch_reserved_byte(c.touch_source ? source : partial);
        });
        const DedupOptions options = options_of(DedupMode::exact, DedupScope::store);
        const DedupOutcome outcome = dedup_pst_file(source.string(), out.string(), options);
        // The sink refers to locals of this pass, so the earlier sink goes back before an ASSERT
        // can leave the test, and before the second run below.
        set_thread_progress_sink(previous);
        EXPECT_TRUE(touched);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_STREQ(outcome.error().code(), "PST-D002");
        EXPECT_EQ(outcome.error().to_string(), c.text);
        EXPECT_FALSE(fs::exists(out));
        // The proven-wrong copy stays under its partial name, which refuses
        // the next run into the same output.
        EXPECT_TRUE(fs::exists(partial));
        const Envelope envelope = build_dedup_envelope(source.string(), out.string(), options, outcome);
        EXPECT_EQ(envelope.status, ReportStatus::failed);
        ASSERT_FALSE(envelope.checks.empty());
        EXPECT_EQ(envelope.checks.back().name, "deduplicated copy verified");
        EXPECT_EQ(envelope.checks.back().detail, c.text);
        EXPECT_TRUE(envelope.outputs.empty());
        // Nothing was cleaned up in between, so the leftover partial file decides this second run:
        // it is refused by name before the final path is created.
        const DedupOutcome again = dedup_pst_file(source.string(), out.string(), options);
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().to_string(), out.string() + ".partial: already exists; nothing was written");
        EXPECT_FALSE(fs::exists(out));
    }
}

// The copy cannot be created (its directory is a file): PST-D004 with the
// output path and the writer's reason, after the grouping, and nothing
// written.
TEST(DedupOutcome, ACopyThatCannotBeCreated) {
    testing::TempDir dir;
    const fs::path source = dir.path() / "source.pst";
    testing::write_file(source, testing::duplicates_store());
    // A one-byte regular file stands where the output's directory would be, so creating anything
    // below it gives the system's "not a directory" error, number 20 on Linux. The expected text
    // nests that reason in the writer's code and the path.
    const fs::path blocker = dir.path() / "blocker";
    testing::write_file(blocker, {1});
    const fs::path out = blocker / "copy.pst";
    const std::set<std::string> before = directory_listing(dir.path());
    const DedupOutcome outcome = dedup_pst_file(source.string(), out.string(), DedupOptions{});
    ASSERT_FALSE(outcome.has_value());
    EXPECT_STREQ(outcome.error().code(), "PST-D004");
    EXPECT_EQ(outcome.error().to_string(),
              out.string() + ": PST-X007: " + out.string() + ": Not a directory (os error 20)");
    EXPECT_EQ(directory_listing(dir.path()), before);
}

// A message whose key cannot be built is named in a warning of its own, in
// every mode; the run passes with warnings and keeps it.
TEST(DedupOutcome, TheWarningOfAMessageWithoutAKey) {
    // The spoiling edit runs after duplicates_store has made its node copies, so messages 2 and 0
    // keep the sound attachment of message 1. One message lacks a key, hence exactly one warning.
    const NodeId spoiled = testing::plan_message_nid(1);
    NodeId attachment = 0;
    testing::TempDir dir;
    const fs::path source = dir.path() / "source.pst";
    testing::write_file(source, testing::duplicates_store([&](std::vector<OutputNode>& nodes) {
        testing::spoil_first_attachment(nodes, spoiled);
        // Takes the first subnode whose low five bits carry the attachment type, the same one
        // spoil_first_attachment replaced; the replacement kept its NID, so it can be read off
        // afterwards.
        for (const SubnodeSpec& s : testing::find_output_node(nodes, spoiled)->subnodes)
            if ((s.nid & 0x1F) == nid::kTypeAttachment && attachment == 0) attachment = s.nid;
    }));
    ASSERT_NE(attachment, 0u);
    const DedupOptions options = options_of(DedupMode::content, DedupScope::store);
    const DedupOutcome outcome = dedup_pst_file(source.string(), std::nullopt, options);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    const Envelope envelope = build_dedup_envelope(source.string(), std::nullopt, options, outcome);
    EXPECT_EQ(envelope.status, ReportStatus::passed_with_warnings);
    ASSERT_EQ(envelope.warnings.size(), 1u);
    EXPECT_EQ(envelope.warnings[0].code, "PST-W601");
    EXPECT_EQ(envelope.warnings[0].message,
              fmt::format("message not compared (kept as it is): cannot copy: attachment 0x{:x} is not a property context",
                          attachment));
    EXPECT_EQ(envelope.warnings[0].item, fmt::format("0x{:X} Alpha", spoiled));
}

}  // namespace
}  // namespace kelvane
