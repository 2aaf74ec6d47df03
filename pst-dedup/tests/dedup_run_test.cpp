/*
 * Runs whole dedup passes on stores written to temporary directories and checks the files, plans,
 * errors and envelopes that result. A test writes a built store through SourceFile, calls
 * dedup_pst_file, and then reads the copy back with the project's own reader or with outside
 * programs. Expected removals are given as plan message numbers and turned into NIDs, which a copy
 * keeps. Later tests call the verification directly with altered plans or damaged copies, hold its
 * one-read form against its stepwise form, and compare runs with a reference that loads the whole
 * mailbox first.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "../../pst-merge/tests/reader_views.hpp"
#include "../../pst-merge/tests/v36_store.hpp"
#include "dedup_fixtures.hpp"
#include "kelvane/pst-cli/run_request.hpp"
#include "kelvane/pst-dedup/run/dedup_run.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "kelvane/pst-split/mailbox_listing.hpp"
#include "kelvane/pst-split/source_admission.hpp"
#include "kelvane/pst-split/split_verify.hpp"
#include "pstcheck.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::plan_message_nid;

// Fields other than mode and scope keep their defaults. Tests hand the same options.limits to
// summarize_source, so the run and the comparison read under the same limits.
DedupOptions options_of(DedupMode mode, DedupScope scope) {
    DedupOptions o;
    o.mode = mode;
    o.scope = scope;
    return o;
}

// Counts removals and not group members: survivors are left out. Content mode over the store has
// three groups, Alpha without 2, 4 and 0, Delta without 10 and Gamma without 6, which gives 3 + 1
// + 1 = 5.
uint64_t removed_in(const DedupPlan& plan) {
    uint64_t n = 0;
    for (const DuplicateGroup& g : plan.groups) n += g.removed.size();
    return n;
}

// Reads the store through its file on disk. `input` is declared first and so outlives the reader
// and mailbox built over it. The checks are EXPECT because gtest's ASSERT can be used only in
// functions that return void.
std::set<NodeId> message_set(const fs::path& file) {
    auto input = open_input_file(file.string());
    EXPECT_TRUE(input.has_value());
    auto pst = open_pst(PstSource(static_cast<const ReadAt&>(*input)), standard_reader_limits());
    EXPECT_TRUE(pst.has_value());
    auto mailbox = load_mailbox(*pst);
    EXPECT_TRUE(mailbox.has_value());
    std::set<NodeId> out;
    for (const ListedMessage& m : list_mailbox_messages(*mailbox)) out.insert(m.message->nid);
    return out;
}

// What pypff shows of every message of a store, one line each, sorted.
std::vector<std::string> pypff_messages(const fs::path& file) {
    // Three parent steps lead from this source file through tests and pst-dedup to the directory
    // that also holds pst-merge, so the source tree has to be present when the test runs.
    const fs::path script = fs::path(__FILE__).parent_path().parent_path().parent_path() / "pst-merge" / "tests" /
                            "pypff_messages.py";
    const fs::path listing = file.string() + ".pypff";
    // The time limit ends a script that hangs. Error output goes into the listing too, so a
    // failing script shows its message among the compared lines.
    const std::string command = "timeout 120 /usr/bin/python3 " + testing::shell_quoted(script) + " " +
                                testing::shell_quoted(file) + " >" + testing::shell_quoted(listing) + " 2>&1";
    const int status = std::system(command.c_str());
    std::vector<std::string> lines;
    std::ifstream in(listing);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    fs::remove(listing);
    if (status != 0) lines.push_back("pypff failed");
    // Sorting comes last, with the failure line already in, since set_difference and includes need
    // sorted ranges.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Tries the import with the same interpreter path that pypff_messages uses, so a module installed
// for some other Python does not count.
bool have_pypff() { return std::system("/usr/bin/python3 -c 'import pypff' >/dev/null 2>&1") == 0; }

// A store image on disk in a temporary directory of its own, where the tests also put their
// outputs. `dir` has to be declared before `path`: members are initialized in declaration order,
// and the path is built from the directory.
struct SourceFile {
    testing::TempDir dir;
    fs::path path;
    explicit SourceFile(const std::vector<uint8_t>& image) : path(dir.path() / "source.pst") { testing::write_file(path, image); }
};

TEST(DedupRun, WritesAVerifiedCopyWithoutTheDuplicates) {
    struct Case {
        DedupMode mode;
        DedupScope scope;
        std::set<uint32_t> removed;  // plan message numbers
    };
    // Folder scope leaves message 0 alone because it stands in Inbox/Sub, and store scope adds it.
    // Content mode also takes 4, with other line ends, 10, with recipients and files in another
    // order, and 6, with a property no content key reads. Appointments 7 and 8 stay in all four
    // cases, although they differ from each other just as 5 and 6 do.
    const std::vector<Case> cases = {
        {DedupMode::exact, DedupScope::folder, {2}},
        {DedupMode::exact, DedupScope::store, {2, 0}},
        {DedupMode::content, DedupScope::folder, {2, 4, 10, 6}},
        {DedupMode::content, DedupScope::store, {2, 4, 0, 10, 6}},
    };
    const SourceFile source(testing::duplicates_store());
    const std::set<NodeId> all = message_set(source.path);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::pair(static_cast<int>(c.mode), static_cast<int>(c.scope))));
        const fs::path out = source.dir.path() / ("out-" + std::to_string(static_cast<int>(c.mode)) +
                                                  std::to_string(static_cast<int>(c.scope)) + ".pst");
        const DedupOptions options = options_of(c.mode, c.scope);
        const DedupOutcome outcome = dedup_pst_file(source.path.string(), out.string(), options);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
        EXPECT_EQ(outcome->status, "complete");
        EXPECT_EQ(outcome->source.messages, 11u);
        EXPECT_EQ(outcome->source.path, source.path.string());
        EXPECT_EQ(outcome->source.size_bytes, fs::file_size(source.path));
        ASSERT_TRUE(outcome->output.has_value());
        EXPECT_EQ(outcome->output->path, out.string());
        EXPECT_EQ(outcome->output->size_bytes, fs::file_size(out));
        EXPECT_EQ(outcome->output->messages, 11u - c.removed.size());
        // A finished copy has moved to its final name, and the partial name is free again.
        EXPECT_FALSE(fs::exists(out.string() + ".partial"));

        // Comparing NIDs, not just counts, shows which copy survived: removing 1 in place of 2
        // would leave the right number but the wrong set.
        std::set<NodeId> expected = all;
        for (uint32_t k : c.removed) expected.erase(plan_message_nid(k));
        EXPECT_EQ(message_set(out), expected);
        EXPECT_EQ(removed_in(outcome->plan), c.removed.size());

        // Deduplicating the copy again finds nothing to remove.
        const DedupOutcome again = dedup_pst_file(out.string(), std::nullopt, options);
        ASSERT_TRUE(again.has_value()) << again.error().to_string();
        EXPECT_EQ(again->status, "report_only");
        EXPECT_TRUE(again->plan.groups.empty());

        const Envelope envelope = build_dedup_envelope(source.path.string(), out.string(), options, outcome);
        EXPECT_EQ(envelope.status, ReportStatus::passed);
        EXPECT_EQ(envelope.counts.input_items, 11u);
        EXPECT_EQ(envelope.counts.output_items, 11u - c.removed.size());
        EXPECT_EQ(envelope.counts.removed, c.removed.size());
        EXPECT_EQ(envelope.counts.duplicates, c.removed.size());
        EXPECT_EQ(envelope.checks.size(), 6u);
        ASSERT_EQ(envelope.outputs.size(), 1u);
        EXPECT_TRUE(envelope.outputs[0].readable);
        EXPECT_EQ(envelope.outputs[0].message_count, 11u - c.removed.size());
        // The copy's summary, built by its proof, is the committed file's.
        ASSERT_TRUE(outcome->output_summary.has_value());
        EXPECT_EQ(*outcome->output_summary, summarize_source(out.string(), options.limits));
        EXPECT_EQ(envelope.outputs[0], *outcome->output_summary);
    }
}

// Compares what outside readers show of the source and of the copy. The policy is the one with the
// largest removal, five messages from four folders, and it empties Inbox/Sub.
TEST(DedupRun, TheCopyOpensInTheIndependentReadersWithoutTheRemovedMessages) {
    KV_REQUIRE_PSTCHECK();
    KV_REQUIRE_READERS();
    const SourceFile source(testing::duplicates_store());
    const fs::path out = source.dir.path() / "copy.pst";
    const DedupOutcome outcome =
        dedup_pst_file(source.path.string(), out.string(), options_of(DedupMode::content, DedupScope::store));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_EQ(testing::pstcheck_findings(out), std::vector<std::string>{});
    EXPECT_TRUE(testing::pffinfo_opens(out));

    // Each removed message takes one item of its folder away: what stays is
    // the source's view less one copy per removal.
    std::vector<std::pair<std::string, std::string>> removed;  // (folder below the IPM subtree, subject)
    // The leading slash goes: the plan's "/Inbox/Sub" is "Inbox/Sub" in the readers' views.
    for (const DuplicateGroup& g : outcome->plan.groups)
        for (const DedupEntry& e : g.removed) removed.emplace_back(e.folder.substr(1), e.subject);

    const testing::ReaderView source_readpst = testing::readpst_view(source.path);
    const testing::ReaderView copy_readpst = testing::readpst_view(out);
    ASSERT_TRUE(source_readpst.ran && copy_readpst.ran);
    testing::ReaderView expected = source_readpst;
    for (const auto& [folder, subject] : removed) {
        // Erasing through the iterator takes out one item per removal, where erasing by value
        // would take out all equal ones: Inbox shows "message Alpha" for 1, 2 and 4, and one of
        // the three has to stay. An item not found ends the test, since the end iterator cannot be
        // erased.
        const auto it = expected.items.find({folder, "message " + subject});
        ASSERT_NE(it, expected.items.end()) << folder << " " << subject;
        expected.items.erase(it);
    }
    // Keeps the items whose text starts with "message ", which is what rfind from position 0
    // tests; other kinds are left out on both sides alike.
    std::multiset<std::pair<std::string, std::string>> copy_messages, expected_messages;
    for (const auto& item : copy_readpst.items)
        if (item.second.rfind("message ", 0) == 0) copy_messages.insert(item);
    for (const auto& item : expected.items)
        if (item.second.rfind("message ", 0) == 0) expected_messages.insert(item);
    EXPECT_EQ(copy_messages, expected_messages);
    // Sub held only a removed copy: readpst lists folders that hold items.
    std::set<std::string> folders = source_readpst.folders;
    folders.erase("Inbox/Sub");
    EXPECT_EQ(copy_readpst.folders, folders);

    const testing::ReaderView source_pff = testing::pffexport_view(source.path, "Top of Personal Folders");
    const testing::ReaderView copy_pff = testing::pffexport_view(out, "Top of Personal Folders");
    ASSERT_TRUE(source_pff.ran && copy_pff.ran);
    // pffexport's items carry their whole content: the copy holds exactly
    // one item less per removal, each equal to one its survivor left.
    EXPECT_EQ(source_pff.items.size() - copy_pff.items.size(), removed.size());
    for (const auto& item : copy_pff.items) EXPECT_GE(source_pff.items.count(item), copy_pff.items.count(item)) << item.first;

    // Without the module the test fails in CI and elsewhere ends here with the earlier comparisons
    // made.
    if (!have_pypff()) {
        if (testing::in_ci()) FAIL() << "python3-pypff missing";
        return;
    }
    // pypff: the copy's lines are the source's less one line per removal,
    // each of a removed subject.
    const std::vector<std::string> source_lines = pypff_messages(source.path);
    const std::vector<std::string> copy_lines = pypff_messages(out);
    std::vector<std::string> gone;
    // set_difference lists what the copy lost but is silent about lines that stand only in the
    // copy; the includes check after it covers those.
    std::set_difference(source_lines.begin(), source_lines.end(), copy_lines.begin(), copy_lines.end(),
                        std::back_inserter(gone));
    EXPECT_TRUE(std::includes(source_lines.begin(), source_lines.end(), copy_lines.begin(), copy_lines.end()));
    ASSERT_EQ(gone.size(), removed.size());
    std::multiset<std::string> gone_subjects, removed_subjects;
    // The text before the first tab is taken as the subject. Multisets keep the repeats: Alpha is
    // expected three times, Delta and Gamma once each.
    for (const std::string& line : gone) gone_subjects.insert(line.substr(0, line.find('\t')));
    for (const auto& r : removed) removed_subjects.insert(r.second);
    EXPECT_EQ(gone_subjects, removed_subjects);
}

// Two hosts that carry the same attached message are duplicates by content;
// the survivor's attached message stays readable in the copy.
TEST(DedupRun, AttachedMessagesSurviveInTheCopy) {
    KV_REQUIRE_PSTCHECK();
    using namespace testing;
    // Builds the inner message in a store of its own and copies its node out, so both hosts can
    // embed the same message.
    auto inner_nodes = store_node_list(store_plan("Inner", {plan_folder("Inner", {rich_message("Inner", "Inside\r\n")})}, 0x71));
    ASSERT_TRUE(inner_nodes.has_value());
    const OutputNode inner = *find_output_node(inner_nodes->nodes, plan_message_nid(0));
    PlanMessage host = rich_message("Host", "Carries one\r\n");
    host.attachments.push_back(plan_attachment("file.bin", byte_pattern(300, 2)));
    const SourceFile source(build_store(store_plan("Hosts", {plan_folder("Inbox", {host, host})}, 0x35),
                                        [&](std::vector<OutputNode>& nodes) {
                                            // At NIDs of the kind the mail client
                                            // gives them, which libpff reads.
                                            embed_message(nodes, plan_message_nid(0), inner, plan_message_nid(9));
                                            embed_message(nodes, plan_message_nid(1), inner, plan_message_nid(9));
                                        }));
    const fs::path out = source.dir.path() / "copy.pst";
    // Both hosts lie in Inbox, so folder scope is enough. Content mode is needed because messages
    // written from one plan still differ in their search keys.
    const DedupOutcome outcome =
        dedup_pst_file(source.path.string(), out.string(), options_of(DedupMode::content, DedupScope::folder));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    ASSERT_EQ(outcome->plan.groups.size(), 1u);
    EXPECT_EQ(outcome->plan.groups[0].removed.size(), 1u);
    EXPECT_EQ(pstcheck_findings(out), std::vector<std::string>{});
    KV_REQUIRE_READERS();
    // pffexport finds one host in the Inbox, with its attached message.
    const testing::TempDir work_dir;
    const fs::path work = work_dir.path();
    ASSERT_EQ(std::system(("pffexport -q -t " + shell_quoted(work / "x") + " " + shell_quoted(out) + " >/dev/null 2>&1").c_str()), 0);
    const fs::path inbox = work / "x.export" / "Top of Outlook data file" / "Inbox";
    std::vector<std::string> items;
    for (const auto& e : fs::directory_iterator(inbox)) items.push_back(e.path().filename().string());
    EXPECT_EQ(items, std::vector<std::string>{"Message00001"});
    std::string attached;
    // The search is recursive because the attached message lies in directories of its own below
    // the attachments. "Inside" comes from the inner body, while the host's body reads "Carries
    // one", so finding it means the attached message was read.
    for (const auto& e : fs::recursive_directory_iterator(inbox / "Message00001" / "Attachments")) {
        if (e.path().filename() == "Message.txt") attached = slurp(e.path());
    }
    EXPECT_NE(attached.find("Inside"), std::string::npos) << attached;
}

TEST(DedupRun, ReportOnlyAndDryRun) {
    const SourceFile source(testing::duplicates_store());
    const DedupOptions options = options_of(DedupMode::exact, DedupScope::store);
    const DedupOutcome outcome = dedup_pst_file(source.path.string(), std::nullopt, options);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->status, "report_only");
    EXPECT_FALSE(outcome->output.has_value());
    const Envelope envelope = build_dedup_envelope(source.path.string(), std::nullopt, options, outcome);
    EXPECT_EQ(envelope.status, ReportStatus::passed);
    EXPECT_EQ(envelope.counts.input_items, 11u);
    // Exact mode over the store finds 2 and 0 as copies of 1: two duplicates in a single group.
    // One check is listed, as there is no output to prove, and the output and removed counts are
    // absent.
    EXPECT_EQ(envelope.counts.duplicates, 2u);
    EXPECT_FALSE(envelope.counts.output_items || envelope.counts.removed);
    ASSERT_EQ(envelope.checks.size(), 1u);
    EXPECT_EQ(envelope.checks[0].name, "duplicates confirmed by full comparison");
    EXPECT_EQ(envelope.checks[0].detail, "0 hash collisions kept");
    EXPECT_TRUE(envelope.outputs.empty());

    // Through the run request, dry_run drops the output before the run.
    const fs::path out = source.dir.path() / "dry.pst";
    // The request names an output and sets dry_run at once, so it shows which of the two wins.
    const nlohmann::json request = {{"op", "dedup"}, {"mode", "exact"}, {"scope", "store"}, {"dry_run", true},
                                    {"out", out.string()}, {"input", source.path.string()}};
    const CallResult result = run_request(request.dump());
    EXPECT_EQ(result.status, 0) << result.text;
    const nlohmann::json report = nlohmann::json::parse(result.text);
    EXPECT_EQ(report["configuration"]["output"], nullptr);
    EXPECT_EQ(report["details"]["output"], nullptr);
    EXPECT_EQ(report["details"]["status"], "report_only");
    EXPECT_EQ(report["details"]["plan"]["groups"].size(), 1u);
    // Message 1 survives and not message 0, since Inbox comes before Inbox/Sub in candidate order.
    EXPECT_EQ(report["details"]["plan"]["groups"][0]["survivor"]["nid"], plan_message_nid(1));
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out.string() + ".partial"));
}

// Each case pairs a source and an output with the error expected, and the files in the way must
// come through untouched.
TEST(DedupRun, RefusalsOfSourceAndOutput) {
    const SourceFile source(testing::duplicates_store());
    const std::string src = source.path.string();
    const fs::path taken = source.dir.path() / "taken.pst";
    testing::write_file(taken, {1, 2, 3});
    const fs::path half = source.dir.path() / "half.pst";
    // Only the partial name is occupied here; half.pst itself does not exist, and the run is still
    // refused.
    testing::write_file(half.string() + ".partial", {1});
    const fs::path link = source.dir.path() / "link.pst";
    fs::create_symlink(source.path, link);
    const fs::path dangling = source.dir.path() / "dangling.pst";
    // The link's target does not exist, so a test that follows links would call the path free. The
    // refusal shows that the link itself counts as an existing output.
    fs::create_symlink(source.dir.path() / "nowhere", dangling);
    const fs::path junk = source.dir.path() / "junk.pst";
    testing::write_file(junk, std::vector<uint8_t>(4096, 0x41));
    // The same file spelled with a "/./" in the middle. The strings differ, as they do for the
    // symlink, so the source has to be recognized by more than comparing path text.
    const std::string other_form = (source.dir.path() / "." / "source.pst").string();

    struct Case {
        std::string source;
        std::optional<std::string> output;
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {src, src, "PST-D003", "output " + src + " is the source"},
        {src, other_form, "PST-D003", "output " + other_form + " is the source"},
        {src, link.string(), "PST-D003", "output " + link.string() + " is the source"},
        {src, taken.string(), "PST-D004", taken.string() + ": already exists; nothing was written"},
        {src, half.string(), "PST-D004", half.string() + ".partial: already exists; nothing was written"},
        {src, dangling.string(), "PST-D004", dangling.string() + ": already exists; nothing was written"},
        {src, ".", "PST-D004", ".: no file name"},
        {(source.dir.path() / "absent.pst").string(), std::nullopt, "PST-D001",
         "source not usable: " + (source.dir.path() / "absent.pst").string() + ": No such file or directory (os error 2)"},
        {junk.string(), std::nullopt, "PST-D001", "source not usable: fails inspection (PST-H001: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output.value_or("(none)"));
        const auto before = fs::last_write_time(taken);
        const DedupOutcome outcome = dedup_pst_file(c.source, c.output, DedupOptions{});
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().code(), c.code);
        // Compares by prefix: the text for junk.pst stops at the opening parenthesis and leaves
        // the inspection's own wording open.
        EXPECT_EQ(outcome.error().to_string().substr(0, c.message.size()), c.message);
        EXPECT_EQ(fs::last_write_time(taken), before);
        const Envelope envelope = build_dedup_envelope(c.source, c.output, DedupOptions{}, outcome);
        EXPECT_EQ(envelope.status, ReportStatus::failed);
        ASSERT_EQ(envelope.errors.size(), 1u);
        EXPECT_EQ(envelope.errors[0].code, c.code);
        EXPECT_TRUE(envelope.checks.empty());
        EXPECT_TRUE(envelope.outputs.empty());
    }
    // The refused run neither removed nor truncated a partial file it had not made.
    EXPECT_EQ(fs::file_size(half.string() + ".partial"), 1u);
}

// The refusal comes before an output is created: neither the final nor the partial name exists
// afterwards. Its text tells the user which command to run first.
TEST(DedupRun, AnOstSourceIsRefusedAfterItsInspection) {
    const SourceFile source(testing::as_v36_ost(testing::duplicates_store()));
    const fs::path out = source.dir.path() / "copy.pst";
    const DedupOutcome outcome = dedup_pst_file(source.path.string(), out.string(), DedupOptions{});
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().to_string(),
              "source not usable: this is an OST file: convert it to PST first (kelvane convert), then remove duplicates");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out.string() + ".partial"));
}

TEST(DedupRun, AnOutputInANewDirectory) {
    const SourceFile source(testing::duplicates_store());
    // Two levels are missing below the temporary directory, and the run creates both.
    const fs::path out = source.dir.path() / "new" / "deeper" / "copy.pst";
    const DedupOutcome outcome = dedup_pst_file(source.path.string(), out.string(), DedupOptions{});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_TRUE(fs::is_regular_file(out));
}

// Message 1 is spoiled after the copies were made, so 2 and 4 keep readable attachments and 1
// alone has no content key. A message that cannot be compared is kept and not taken for a
// duplicate.
TEST(DedupRun, AMessageWithoutAKeyIsKeptWithAWarning) {
    const SourceFile source(testing::duplicates_store(
        [](std::vector<OutputNode>& nodes) { testing::spoil_first_attachment(nodes, plan_message_nid(1)); }));
    const fs::path out = source.dir.path() / "copy.pst";
    const DedupOptions options = options_of(DedupMode::content, DedupScope::folder);
    const DedupOutcome outcome = dedup_pst_file(source.path.string(), out.string(), options);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_TRUE(message_set(out).contains(plan_message_nid(1)));
    const Envelope envelope = build_dedup_envelope(source.path.string(), out.string(), options, outcome);
    EXPECT_EQ(envelope.status, ReportStatus::passed_with_warnings);
    ASSERT_EQ(envelope.warnings.size(), 1u);
    EXPECT_EQ(envelope.warnings[0].code, "PST-W601");
    EXPECT_EQ(envelope.warnings[0].item, fmt::format("0x{:X} Alpha", plan_message_nid(1)));
    EXPECT_NE(envelope.warnings[0].message.find("is not a property context"), std::string::npos) << envelope.warnings[0].message;
    // The spoiled attachment, copied as it is, fails the proof's count of
    // its message: the summary's own step meets it, as the file's summary
    // does.
    const SourceSummary committed = summarize_source(out.string(), options.limits);
    EXPECT_FALSE(committed.readable);
    ASSERT_TRUE(outcome->output_summary.has_value());
    EXPECT_EQ(*outcome->output_summary, committed);
    ASSERT_EQ(envelope.outputs.size(), 1u);
    EXPECT_EQ(envelope.outputs[0], committed);
}

// Makes one sound copy, then calls verify_dedup_output on it with plans and kept sets that no
// longer fit. The copy stays the same throughout, so a failure comes from the altered argument.
TEST(DedupRun, VerificationCatchesACopyThatDoesNotMatchThePlan) {
    const SourceFile source(testing::duplicates_store());
    const fs::path out = source.dir.path() / "copy.pst";
    const DedupOptions folder = options_of(DedupMode::exact, DedupScope::folder);
    const DedupOutcome outcome = dedup_pst_file(source.path.string(), out.string(), folder);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();

    const testing::LoadedImage loaded = testing::load_image_store([&] {
        std::ifstream in(source.path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }());
    std::set<NodeId> kept;
    for (const ListedMessage& m : list_mailbox_messages(loaded.mailbox)) kept.insert(m.message->nid);
    // Exact mode by folder removes message 2 and nothing else, so 10 of the 11 messages are kept.
    kept.erase(plan_message_nid(2));
    auto written = open_input_file(out.string());
    ASSERT_TRUE(written.has_value());

    const auto entry = [](uint32_t k, std::string subject) {
        return DedupEntry{"/Inbox", std::move(subject), plan_message_nid(k), false};
    };
    struct Case {
        std::string name;
        DedupPlan plan;
        std::set<NodeId> kept;
        std::string text;
    };
    // Each variant changes one thing in what ran. `unequal` claims Beta as a removal in Alpha's
    // group; `lost_survivor` names message 2, which is not in the kept set; `wider` asks for store
    // scope, under which 0 in Inbox/Sub duplicates 1; `fewer` expects 9 messages where the copy
    // holds 10.
    DedupPlan as_run = outcome->plan;
    DedupPlan unequal = as_run;
    unequal.groups[0].removed.push_back(entry(3, "Beta"));
    DedupPlan lost_survivor = as_run;
    lost_survivor.groups[0].survivor = entry(2, "Alpha");
    DedupPlan wider = as_run;
    wider.policy.scope = DedupScope::store;
    std::set<NodeId> fewer = kept;
    fewer.erase(plan_message_nid(3));
    const std::vector<Case> cases = {
        {"as run", as_run, kept, ""},
        {"one kept message too few", as_run, fewer, "verification failed: output holds 10 messages, 9 planned"},
        {"a removal unlike its survivor", unequal, kept,
         fmt::format("verification failed: removed message 0x{:X} is not equal to its survivor 0x{:X}", plan_message_nid(3),
                     plan_message_nid(1))},
        {"a survivor not kept", lost_survivor, kept,
         fmt::format("verification failed: survivor 0x{:X} not kept", plan_message_nid(2))},
        // Across folders the copy still holds the Sub copy of Alpha.
        {"grouping the copy more widely", wider, kept,
         "verification failed: not idempotent: deduplicating the output again would remove 1 message(s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The options still say folder scope in each case. The `wider` case fails all the same, so
        // the repeated grouping follows the policy stored in the plan and not the options.
        auto verified = verify_dedup_output(loaded.file, loaded.mailbox, loaded.names, c.plan, c.kept, *written, folder);
        if (c.text.empty()) {
            EXPECT_TRUE(verified.has_value()) << verified.error().to_string();
            continue;
        }
        ASSERT_FALSE(verified.has_value());
        EXPECT_EQ(verified.error().to_string(), c.text);
        EXPECT_STREQ(verified.error().code(), "PST-D002");
    }

    // The source's digests as the copy took them stand for the source's own:
    // every one of them, or some, and the proof is the same; one that is not
    // the source's is caught as a kept message that differs.
    SourceMessageDigests digests;
    for (const NodeId nid : kept) {
        auto digest = raw_message_digest(loaded.file, nid);
        ASSERT_TRUE(digest.has_value());
        digests.emplace_back(nid, *digest);
    }
    EXPECT_TRUE(verify_dedup_output(loaded.file, loaded.mailbox, loaded.names, as_run, kept, *written, folder, digests));
    // With three digests given, the other seven kept messages have none and are still proven from
    // the source.
    SourceMessageDigests some(digests.begin(), digests.begin() + 3);
    EXPECT_TRUE(verify_dedup_output(loaded.file, loaded.mailbox, loaded.names, as_run, kept, *written, folder, some));
    // One flipped bit in a supplied digest makes a sound copy fail, which shows that the supplied
    // value is used and not computed again. The change comes last because the earlier calls need
    // true digests.
    digests[4].second[0] ^= 1;
    auto wrong = verify_dedup_output(loaded.file, loaded.mailbox, loaded.names, as_run, kept, *written, folder, digests);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().to_string(),
              fmt::format("verification failed: kept message 0x{:X} differs from the source", digests[4].first));
}

std::vector<uint8_t> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The image with one byte flipped in the first block of node `nid`'s data
// (`subnodes`: of its subnode tree), which fails the block's check.
std::vector<uint8_t> with_damaged_node(std::vector<uint8_t> image, NodeId nid, bool subnodes) {
    // The reader works on a span over `image`, the by-value copy, so the lookups run first and the
    // byte is changed after them.
    auto file = open_pst(PstSource(std::span<const uint8_t>(image)), standard_reader_limits());
    EXPECT_TRUE(file.has_value());
    const NodeEntry* node = find_node(*file, nid);
    EXPECT_NE(node, nullptr);
    const BlockEntry* block = find_block(*file, subnodes ? node->bid_sub : node->bid_data);
    EXPECT_NE(block, nullptr);
    // `ib` is the block's offset in the file, and the index needs a block of at least six bytes.
    // XOR with 0x40 changes the byte whatever its value.
    image[block->ib + 5] ^= 0x40;
    return image;
}

// The proof that reads the copy's messages once gives exactly what the
// stepwise proof gives, on sound copies and on every kind of failure: the
// same summary, or the same error.
TEST(DedupRun, TheProofInOneReadGivesTheStepwiseResult) {
    struct Source {
        std::string name;
        std::vector<uint8_t> image;
        DedupMode mode;
    };
    // The third source has a message whose content key cannot be built, so both proofs also meet
    // that path.
    const std::vector<Source> sources = {
        {"sound, exact", testing::duplicates_store(), DedupMode::exact},
        {"sound, content", testing::duplicates_store(), DedupMode::content},
        {"a message without a content key", testing::duplicates_store([](std::vector<OutputNode>& nodes) {
             testing::spoil_first_attachment(nodes, plan_message_nid(1));
         }),
         DedupMode::content},
    };
    for (const Source& from : sources) {
        SCOPED_TRACE(from.name);
        const SourceFile source(from.image);
        const fs::path out = source.dir.path() / "copy.pst";
        const DedupOptions options = options_of(from.mode, DedupScope::folder);
        const DedupOutcome outcome = dedup_pst_file(source.path.string(), out.string(), options);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
        const testing::LoadedImage loaded = testing::load_image_store(from.image);
        // The kept set is worked out from the plan because it depends on the mode: over the sound
        // store, exact by folder removes one message and keeps 10, content by folder removes four
        // and keeps 7.
        std::set<NodeId> kept;
        for (const ListedMessage& m : list_mailbox_messages(loaded.mailbox)) kept.insert(m.message->nid);
        for (const DuplicateGroup& g : outcome->plan.groups)
            for (const DedupEntry& e : g.removed) kept.erase(e.nid);
        DedupPlan wider = outcome->plan;
        wider.policy.scope = DedupScope::store;
        DedupPlan unequal = outcome->plan;
        unequal.groups[0].removed.push_back(DedupEntry{"/Inbox", "Beta", plan_message_nid(3), false});
        std::set<NodeId> fewer = kept;
        // Message 5 is the survivor of the Gamma pair in content mode and untouched in exact mode,
        // so it is in the kept set for each source.
        fewer.erase(plan_message_nid(5));
        const std::vector<uint8_t> copy = file_bytes(out);
        struct Case {
            std::string name;
            std::vector<uint8_t> copy;
            DedupPlan plan;
            std::set<NodeId> kept;
        };
        // The damaged cases break different blocks: message data, a subnode tree, the name map and
        // a contents table. For the table, the IPM subtree's NID keeps its upper bits and gets
        // 0x0E as its five type bits. The last case has two faults at once, so both proofs must
        // also agree on which one they report.
        const std::vector<Case> cases = {
            {"as run", copy, outcome->plan, kept},
            {"a kept message's data damaged", with_damaged_node(copy, plan_message_nid(3), false), outcome->plan, kept},
            {"a kept message's subnodes damaged", with_damaged_node(copy, plan_message_nid(5), true), outcome->plan, kept},
            {"the name map damaged", with_damaged_node(copy, nid::kNameToIdMap, false), outcome->plan, kept},
            {"a folder's contents damaged", with_damaged_node(copy, (loaded.mailbox.ipm_subtree_nid & ~NodeId{0x1F}) | 0x0E, false),
             outcome->plan, kept},
            {"one kept message too few", copy, outcome->plan, fewer},
            {"a removal unlike its survivor", copy, unequal, kept},
            {"grouped more widely", copy, wider, kept},
            {"grouped more widely, a message damaged", with_damaged_node(copy, plan_message_nid(3), false), wider, kept},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const fs::path damaged = source.dir.path() / "damaged.pst";
            testing::write_file(damaged, c.copy);
            auto written = open_input_file(damaged.string());
            ASSERT_TRUE(written.has_value());
            // Each proof over a source opened afresh, as a run's own.
            const testing::LoadedImage first = testing::load_image_store(from.image);
            // No digests are supplied, so both proofs have to take the source's from the source
            // itself.
            const auto shared = verify_dedup_output(first.file, first.mailbox, first.names, c.plan, c.kept, *written,
                                                    options, {}, "copy");
            const testing::LoadedImage second = testing::load_image_store(from.image);
            const auto stepwise = verify_dedup_output_stepwise(second.file, second.mailbox, second.names, c.plan,
                                                               c.kept, *written, options, {}, "copy");
            // Exactly one of the two has an error when this fails, and the message picks that one;
            // asking the other for its error would be undefined.
            ASSERT_EQ(shared.has_value(), stepwise.has_value())
                << (shared ? stepwise.error().to_string() : shared.error().to_string());
            if (shared) {
                EXPECT_EQ(*shared, *stepwise);
            } else {
                EXPECT_EQ(shared.error().to_string(), stepwise.error().to_string());
                EXPECT_STREQ(shared.error().code(), stepwise.error().code());
            }
        }
    }
}

// What the run gives with the mailbox loaded whole before anything else:
// the admission's refusal, or the plan grouped over the full load.
struct FullLoadReference {
    // When this is set, the plan and the message count keep their defaults and mean nothing.
    std::optional<std::string> refusal;
    DedupPlan plan;
    uint64_t messages = 0;
};

// Repeats the steps of a run in the order that decides its first error: open, admit with the
// mailbox loaded, read the name map, then group. Errors are wrapped by source_not_usable so that
// their text can be compared with the run's directly.
FullLoadReference full_load_reference(const fs::path& path, const DedupOptions& options) {
    FullLoadReference out;
    auto input = open_input_file(path.string());
    EXPECT_TRUE(input.has_value());
    auto admitted = admit_source(path.string(), *input, options.limits,
                                 {.ost_refusal = "this is an OST file: convert it to PST first (kelvane convert), "
                                                 "then remove duplicates"});
    if (!admitted) {
        out.refusal = DedupError::source_not_usable(admitted.error().text).to_string();
        return out;
    }
    auto names = read_name_to_id_map_strict(admitted->file);
    if (!names) {
        out.refusal = DedupError::source_not_usable(names.error().to_string()).to_string();
        return out;
    }
    auto plan = group_duplicates(admitted->file, admitted->mailbox, *names, DedupPolicy{options.mode, options.scope},
                                 hash_key_sha256);
    EXPECT_TRUE(plan.has_value());
    out.plan = std::move(*plan);
    out.messages = count_mailbox_messages(admitted->mailbox);
    return out;
}

// The run takes the mailbox's message summaries from its grouping's reads
// and settles the load before any outcome of its own: on every store it
// gives what it gave with the mailbox loaded whole first, the same plan or
// the same first error, with an output or without, the output path free or
// taken.
TEST(DedupRun, SummariesTakenByTheGroupingGiveTheFullLoadsOutcome) {
    // Builds an edit that replaces a node's data with 64 equal bytes; its NID and subnodes stay,
    // so the node is still found but its data is no property context.
    const auto not_a_property_context = [](NodeId nid) {
        return [nid](std::vector<OutputNode>& nodes) {
            OutputNode* n = testing::find_output_node(nodes, nid);
            ASSERT_NE(n, nullptr);
            n->data = DataChunks{std::vector<uint8_t>(64, 0x5A)};
        };
    };
    struct Case {
        std::string name;
        std::vector<uint8_t> image;
    };
    // The store with two bad subjects edits message 6 in Other before message 3 in Inbox, so the
    // order of the edits is not the order of the folders. The last store has a key that fails in
    // Inbox and a bad subject in Other, so a problem met while grouping stands ahead of one that
    // belongs to the load.
    const std::vector<Case> cases = {
        {"sound", testing::duplicates_store()},
        {"a subject of the wrong type", testing::duplicates_store([](std::vector<OutputNode>& nodes) {
             testing::set_node_properties(nodes, plan_message_nid(5), {testing::long_property(kPidTagSubject, 7)});
         })},
        {"two subjects of the wrong type", testing::duplicates_store([](std::vector<OutputNode>& nodes) {
             testing::set_node_properties(nodes, plan_message_nid(6), {testing::long_property(kPidTagSubject, 7)});
             testing::set_node_properties(nodes, plan_message_nid(3), {testing::long_property(kPidTagSubject, 8)});
         })},
        {"a message that is no property context", testing::duplicates_store(not_a_property_context(plan_message_nid(4)))},
        {"a message without a content key", testing::duplicates_store([](std::vector<OutputNode>& nodes) {
             testing::spoil_first_attachment(nodes, plan_message_nid(1));
         })},
        {"a key that fails and a subject of the wrong type", testing::duplicates_store([](std::vector<OutputNode>& nodes) {
             testing::spoil_first_attachment(nodes, plan_message_nid(1));
             testing::set_node_properties(nodes, plan_message_nid(7), {testing::long_property(kPidTagSubject, 7)});
         })},
    };
    const DedupPolicy policies[] = {{DedupMode::exact, DedupScope::folder}, {DedupMode::content, DedupScope::store}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SourceFile source(c.image);
        for (const DedupPolicy& policy : policies) {
            SCOPED_TRACE(static_cast<int>(policy.mode));
            const DedupOptions options = options_of(policy.mode, policy.scope);
            const FullLoadReference reference = full_load_reference(source.path, options);
            const fs::path taken = source.dir.path() / "taken.pst";
            testing::write_file(taken, {1});
            const fs::path out = source.dir.path() / "copy.pst";
            for (const std::optional<fs::path>& target : {std::optional<fs::path>(), std::optional(taken), std::optional(out)}) {
                SCOPED_TRACE(target ? target->filename().string() : "report only");
                // The earlier policy may have left a copy here, which would have the run refused
                // for an existing output; removing a missing file is no error.
                fs::remove(out);
                const DedupOutcome outcome =
                    dedup_pst_file(source.path.string(), target ? std::optional(target->string()) : std::nullopt, options);
                // Checked before the taken path: a source that cannot be used decides the outcome
                // even when the output would be refused too.
                if (reference.refusal) {
                    ASSERT_FALSE(outcome.has_value());
                    EXPECT_EQ(outcome.error().to_string(), *reference.refusal);
                    continue;
                }
                if (target == taken) {
                    ASSERT_FALSE(outcome.has_value());
                    EXPECT_EQ(outcome.error().to_string(), taken.string() + ": already exists; nothing was written");
                    continue;
                }
                ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
                EXPECT_EQ(outcome->plan, reference.plan);
                EXPECT_EQ(outcome->source.messages, reference.messages);
            }
        }
    }
}

}  // namespace
}  // namespace kelvane
