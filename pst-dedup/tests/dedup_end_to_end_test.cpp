// Dedup from end to end on stores the mail client wrote, through the command
// line's runner: a sample split by folder, merged with one of its own parts
// so that the part's messages are there twice, and deduplicated in every
// mode and scope. The copy holds exactly the sample's messages as pypff,
// pffexport and readpst show them, passes the structural checker, and a
// second dedup of it finds nothing; the sample itself is copied whole.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../pst-merge/tests/reader_views.hpp"
#include "dedup_fixtures.hpp"
#include "kelvane/pst-cli/args.hpp"
#include "kelvane/pst-cli/command_runner.hpp"
#include "kelvane/pst-cli/command_table.hpp"
#include "kelvane/pst-dedup/group/group.hpp"
#include "kelvane/pst-split/mailbox_listing.hpp"
#include "pstcheck.hpp"
#include "samples.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// The exit code starts at -1 and the report at null, and both stay so when the command never ran,
// so a caller that compares the code with 0 fails on that too.
struct Ran {
    int exit_code = -1;
    nlohmann::json report;
};

// Runs a command in this process through the same argument parser and runner as the command line.
// The name must be one the command table knows, since the lookup is dereferenced at once. The
// checks are EXPECT with an early return because gtest's ASSERT macros can't be used in a function
// that returns a value.
Ran run_cli(const std::string& command, const std::vector<std::string>& args) {
    Ran out;
    auto parsed = parse_command_args(*find_command(command), args);
    EXPECT_TRUE(parsed.has_value()) << command << ": " << parsed.error();
    if (!parsed) return out;
    auto ran = run_command(command, *parsed);
    EXPECT_TRUE(ran.has_value()) << command << ": " << ran.error();
    if (!ran) return out;
    out.exit_code = ran->exit_code;
    out.report = nlohmann::json::parse(ran->json);
    return out;
}

// pypff's line per message: folder, subject, sender, body, attachment SHA-256s.
std::vector<std::string> pypff_view(const fs::path& file) {
    // The script is found beside this source file by its compile-time path, so the source tree
    // must be present where the test runs.
    const fs::path script = fs::path(__FILE__).parent_path() / "pypff_digest.py";
    const fs::path listing = file.string() + ".pypff";
    // The listing goes beside the file that is read, so that directory must be writable. Error
    // output goes into the same listing, which puts a reader's complaint among the compared lines.
    // A reader that hangs is ended after 120 seconds and counts as failed.
    const std::string command = "timeout 120 /usr/bin/python3 " + testing::shell_quoted(script) + " " +
                                testing::shell_quoted(file) + " >" + testing::shell_quoted(listing) + " 2>&1";
    const int status = std::system(command.c_str());
    std::vector<std::string> lines;
    std::ifstream in(listing);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    fs::remove(listing);
    // pypff's view has no flag for having run, so a failure adds a line of its own: a run that
    // fails on one side only can't compare equal.
    if (status != 0) lines.push_back("pypff failed");
    return lines;
}

bool have_pypff() { return std::system("/usr/bin/python3 -c 'import pypff' >/dev/null 2>&1") == 0; }

// Counts with the project's own loader, from the whole file held in memory, apart from what the
// command reports about itself.
uint64_t message_count(const fs::path& file) {
    const testing::LoadedImage loaded = testing::load_image_store(testing::read_whole_file(file));
    return count_mailbox_messages(loaded.mailbox);
}

// Looks only among the root folder's direct children and gives an empty name when none has the
// store's IPM subtree NID.
std::string ipm_folder_name(const fs::path& file) {
    const testing::LoadedImage loaded = testing::load_image_store(testing::read_whole_file(file));
    for (const MailboxFolder& top : loaded.mailbox.root_folder.children)
        if (top.nid == loaded.mailbox.ipm_subtree_nid) return top.name;
    return {};
}

struct Views {
    std::vector<std::string> pypff;
    testing::ReaderView pff;
    testing::ReaderView readpst;
};

Views views_of(const fs::path& file, const std::string& ipm_name) {
    return Views{pypff_view(file), testing::pffexport_view(file, ipm_name), testing::readpst_view(file)};
}

// Whether each reader ran is checked beside its view, since two views left empty by failed runs
// could be equal. EXPECT lets one call report the differences of all three readers.
void expect_same_views(const Views& got, const Views& want) {
    EXPECT_EQ(got.pypff, want.pypff);
    EXPECT_TRUE(got.pff.ran);
    EXPECT_EQ(got.pff, want.pff);
    EXPECT_TRUE(got.readpst.ran);
    EXPECT_EQ(got.readpst, want.readpst);
}

// The two names serve both as the command's option values and as parts of the output file names.
const char* mode_name(DedupMode m) { return m == DedupMode::exact ? "exact" : "content"; }
const char* scope_name(DedupScope s) { return s == DedupScope::folder ? "folder" : "store"; }

TEST(DedupEndToEnd, ASampleMergedWithItsOwnPartComesBackWhole) {
    KV_REQUIRE_SAMPLES();
    KV_REQUIRE_PSTCHECK();
    KV_REQUIRE_READERS();
    // In CI a missing module fails the test, so the comparison can't drop out unnoticed; elsewhere
    // it is skipped.
    if (!have_pypff()) {
        if (testing::in_ci()) FAIL() << "python3-pypff missing";
        GTEST_SKIP() << "python3-pypff missing";
    }
    struct Case {
        std::string sample;
        std::string part;  // the split part merged back in
    };
    const std::vector<Case> cases = {
        {"sample1.pst", "sample1-Sample1.pst"},
        {"attachAndInline.pst", "attachAndInline-(top level).pst"},
        {"dist-list.pst", "dist-list-Contacts.pst"},
        {"dist-list.pst", "dist-list-Calendar.pst"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        // A fresh directory for each case lets the fixed names below be used again.
        const testing::TempDir dir;
        const fs::path original = testing::sample_pst(c.sample);
        const std::string ipm = ipm_folder_name(original);
        const Views want = views_of(original, ipm);
        // An empty expected view would let an equally empty copy pass, so each reader must show
        // something of the sample first.
        ASSERT_FALSE(want.pypff.empty());
        ASSERT_FALSE(want.pff.items.empty());
        ASSERT_FALSE(want.readpst.items.empty());

        const fs::path parts = dir.path() / "parts";
        ASSERT_EQ(run_cli("split", {"--by", "folder", "--out", parts.string(), "--", original.string()}).exit_code, 0);
        const fs::path part = parts / c.part;
        ASSERT_TRUE(fs::exists(part));
        // The part's message count is the number of duplicates the merge adds. At zero, a dedup
        // that removes nothing would pass.
        const uint64_t twice = message_count(part);
        ASSERT_GT(twice, 0u);
        const fs::path merged = dir.path() / "merged.pst";
        const Ran merge = run_cli("merge", {"--folders", "merge", "--out", merged.string(), "--", original.string(), part.string()});
        ASSERT_EQ(merge.exit_code, 0) << merge.report.dump(2);
        const uint64_t source_messages = message_count(original);
        // The merge must keep both copies. With 10 messages in the sample and 3 in the part, the
        // merged store holds 13, and each dedup below must remove 3 and leave 10.
        ASSERT_EQ(message_count(merged), source_messages + twice);

        for (const DedupMode mode : {DedupMode::exact, DedupMode::content}) {
            for (const DedupScope scope : {DedupScope::folder, DedupScope::store}) {
                SCOPED_TRACE(std::string(mode_name(mode)) + " " + scope_name(scope));
                // Each mode and scope gets its own name, such as dedup-exact-folder.pst, because a
                // run refuses an output that already exists.
                const fs::path out = dir.path() / (std::string("dedup-") + mode_name(mode) + "-" + scope_name(scope) + ".pst");
                const Ran ran = run_cli("dedup", {"--mode", mode_name(mode), "--scope", scope_name(scope), "--out",
                                                  out.string(), "--", merged.string()});
                ASSERT_EQ(ran.exit_code, 0) << ran.report.dump(2);
                EXPECT_EQ(ran.report["details"]["status"], "complete");
                EXPECT_EQ(ran.report["counts"]["removed"], twice);
                EXPECT_EQ(ran.report["details"]["output"]["messages"], source_messages);
                EXPECT_EQ(message_count(out), source_messages);
                EXPECT_EQ(testing::pstcheck_findings(out), std::vector<std::string>{});
                // The copy is held against the views of the sample, not of the merged store, so
                // removing the wrong message of a pair shows up here if a reader can tell them
                // apart.
                expect_same_views(views_of(out, ipm), want);

                // Without an output option the run stops at its report and writes nothing, hence
                // the other status; an empty group list means nothing is left to remove.
                const Ran again = run_cli("dedup", {"--mode", mode_name(mode), "--scope", scope_name(scope), "--",
                                                    out.string()});
                ASSERT_EQ(again.exit_code, 0) << again.report.dump(2);
                EXPECT_EQ(again.report["details"]["status"], "report_only");
                EXPECT_TRUE(again.report["details"]["plan"]["groups"].empty());
            }
        }

        // The sample itself has no duplicates: a whole, verified copy.
        const fs::path copy = dir.path() / "copy.pst";
        // With no groups every message is kept, yet the copy is still written and proven in full,
        // so its count and views must equal the sample's.
        const Ran whole = run_cli("dedup", {"--mode", "content", "--scope", "store", "--out", copy.string(), "--",
                                            original.string()});
        ASSERT_EQ(whole.exit_code, 0) << whole.report.dump(2);
        EXPECT_TRUE(whole.report["details"]["plan"]["groups"].empty());
        EXPECT_EQ(whole.report["details"]["output"]["messages"], source_messages);
        EXPECT_EQ(testing::pstcheck_findings(copy), std::vector<std::string>{});
        expect_same_views(views_of(copy, ipm), want);
    }
}

}  // namespace
}  // namespace kelvane
