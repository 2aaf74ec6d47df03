// The import run and its report around the plan: an existing output or
// partial file, the dry run, a run in which nothing is imported, the
// warnings of skips and notes with their items, skips counted past the
// listed ones, inputs changed during the run; and the verification's
// answer to every kind of difference between a plan and a written store.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fake_file_system.hpp"
#include "import_fixtures.hpp"
#include "kelvane/pst-import/import_plan.hpp"
#include "kelvane/pst-import/import_report.hpp"
#include "kelvane/pst-import/import_run.hpp"
#include "kelvane/pst-import/import_sources.hpp"
#include "kelvane/pst-import/import_verify.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

using namespace kelvane::testing;
namespace fs = std::filesystem;

// The fixed import time keeps the runs independent of the clock; the configuration test at the end
// expects this same number.
ImportOptions options_named(std::string name) {
    ImportOptions o;
    o.store_name = std::move(name);
    o.import_time = 133000000000000000;
    return o;
}

// Has both a From and a Date header, so it draws no note. It ends in a newline; the MBOX texts add
// another before the next "From " line to leave a blank line there.
const std::string kMessage =
    "From: a@example.com\nTo: b@example.com\nSubject: one\nDate: Wed, 01 Jan 2020 12:00:00 +0000\n\nbody\n";
// Neither a From nor a Date header: two notes.
const std::string kTwoNotes = "To: b@example.com\nSubject: bare\n\nbody\n";

// Flattens a message to "code text @item", without the last part where there is no item. Comparing
// the lists then checks number, order and wording at once.
std::vector<std::string> messages_of(const std::vector<ReportMessage>& list) {
    std::vector<std::string> out;
    for (const ReportMessage& m : list) out.push_back(m.code + " " + m.message + (m.item ? " @" + *m.item : ""));
    return out;
}

// The input directory holds four items: a.eml, the unsupported b.txt and the two messages in
// list.mbox. Three are imported and b.txt is skipped, which is where the counts 4, 3 and 1 below
// come from.
class ImportRun : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(dir_.path() / "in/a.eml", kMessage);
        write_file(dir_.path() / "in/b.txt", "x");
        write_file(dir_.path() / "in/list.mbox", "From x\n" + kMessage + "\nFrom y\n" + kTwoNotes);
    }
    // Names the directory and not its files, so the runs also go through the directory walk.
    std::vector<std::string> inputs() const { return {(dir_.path() / "in").string()}; }
    std::string out(const std::string& name = "store.pst") const { return (dir_.path() / name).string(); }

    TempDir dir_;
};

// The inputs are the same in each case and just the state of the output differs. Warnings and
// input counts therefore have to be equal even where the run is refused.
TEST_F(ImportRun, TheReportListsWhatThePlanKnowsWhateverHappensToTheOutput) {
    KV_REQUIRE_PSTCHECK();
    const std::string in = (dir_.path() / "in").string();
    // "#2" counts messages from one: it is the second message of list.mbox, which lacks both
    // headers. The complete messages add no line here.
    const std::vector<std::string> expected_warnings = {
        "PST-E004 skipped: unsupported file type (expected .eml, .msg, .mbox, or an mbox without extension) @" + in +
            "/b.txt",
        "PST-W102 missing or invalid Date header; times left unset @" + in + "/list.mbox #2",
        "PST-W104 no From address @" + in + "/list.mbox #2",
    };
    // `before` prepares the output path, and `checks` is the number of checks in the report, where
    // 0 marks a refused run.
    struct Case {
        const char* what;
        std::function<void()> before;
        bool dry_run;
        std::vector<std::string> errors;
        ReportStatus status;
        size_t checks;
    };
    const std::string o = out();
    // A writing run refuses both an existing output and a leftover partial file. A dry run fails
    // on an existing output, since a real run would refuse it, but passes beside a partial file. A
    // passing writing run has two checks, a passing dry run one.
    const std::vector<Case> cases = {
        {"writing run", [] {}, false, {}, ReportStatus::passed_with_warnings, 2},
        {"output exists", [&] { write_file(o, "x"); }, false,
         {"PST-X006 " + o + " already exists; nothing was written"}, ReportStatus::failed, 0},
        {"partial file left", [&] { write_file(o + ".partial", "x"); }, false,
         {"PST-X006 " + o + ".partial already exists; nothing was written"}, ReportStatus::failed, 0},
        {"dry run", [] {}, true, {}, ReportStatus::passed_with_warnings, 1},
        {"dry run beside a partial file", [&] { write_file(o + ".partial", "x"); }, true, {},
         ReportStatus::passed_with_warnings, 1},
        {"dry run, output exists", [&] { write_file(o, "x"); }, true,
         {"PST-X006 " + o + " already exists; a real run would refuse"}, ReportStatus::failed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one output path and the first leaves a store there, so both names are
        // cleared before the case sets up its own state.
        fs::remove(o);
        fs::remove(o + ".partial");
        c.before();
        // Taken after the setup, so that a refused run can be shown to have left the existing
        // bytes as they were.
        const auto before = fs::exists(o) ? read_whole_file(o) : std::vector<uint8_t>{};
        const Envelope e = c.dry_run ? run_import_dry_run(inputs(), o, options_named("S"), standard_reader_limits())
                                     : run_import(inputs(), o, options_named("S"), standard_reader_limits());
        EXPECT_EQ(messages_of(e.warnings), expected_warnings);
        EXPECT_EQ(messages_of(e.errors), c.errors);
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.counts.input_items, 4u);
        EXPECT_EQ(e.counts.skipped, 1u);
        ASSERT_EQ(e.checks.size(), c.checks);
        // The text is that of the whole report. The key "dry_run" is searched for by name because
        // a writing run leaves it out instead of writing false.
        const std::string config = e.configuration.is_null() ? "" : write_report_json(e);
        EXPECT_EQ(config.find("\"dry_run\"") != std::string::npos, c.dry_run);
        if (c.checks == 0) {
            // A refused run has no output count at all, which differs from a count of 0.
            EXPECT_FALSE(e.counts.output_items.has_value());
            EXPECT_EQ(fs::exists(o) ? read_whole_file(o) : std::vector<uint8_t>{}, before);  // untouched
            continue;
        }
        EXPECT_EQ(e.counts.output_items, 3u);
        // The last check is the verification in a writing run and the single dry run check
        // otherwise; both give the number of messages as their detail.
        EXPECT_TRUE(e.checks.back().passed);
        EXPECT_EQ(e.checks.back().detail, "3 messages");
        if (c.dry_run) {
            EXPECT_EQ(e.checks[0].name, kCheckDryRun);
            EXPECT_FALSE(fs::exists(o));  // nothing written
            EXPECT_TRUE(e.outputs.empty());
        } else {
            EXPECT_EQ(e.checks[0].name, kCheckInspected);
            EXPECT_EQ(e.checks[1].name, kCheckVerified);
            ASSERT_EQ(e.outputs.size(), 1u);
            EXPECT_EQ(e.outputs[0].path, o);
            EXPECT_EQ(e.outputs[0].message_count, 3u);
            // After a passing run the store is found under its final name alone.
            EXPECT_FALSE(fs::exists(o + ".partial"));
            EXPECT_EQ(pstcheck_findings(o), std::vector<std::string>{});
        }
    }
}

// A run in which no input gave a message and at least one was skipped
// fails and writes nothing, in a writing run, a dry run and through the
// command runner; inputs that hold no message without being skipped (an
// empty MBOX file, an empty directory) still give a verified store.
TEST_F(ImportRun, NothingImportedFailsWhenAnInputWasSkipped) {
    KV_REQUIRE_PSTCHECK();
    write_file(dir_.path() / "empty.mbox", "");
    // Both messages consist of blank lines, the second with a space in it, and both are refused:
    // two skips from one file.
    write_file(dir_.path() / "refused.mbox", "From a\n\nFrom b\n \n");  // two blank messages
    write_file(dir_.path() / "pst-only/x.pst", "!BDN");
    fs::create_directories(dir_.path() / "bare");
    const auto at = [&](const char* name) { return (dir_.path() / name).string(); };
    // In these cases nothing is imported, so `skipped` is also the expected number of input items
    // and of warnings.
    struct Case {
        const char* what;
        std::vector<std::string> inputs;
        uint64_t skipped;  // 0: the run passes with a store
    };
    const std::vector<Case> cases = {
        {"a file of another type and a missing path", {at("in/b.txt"), at("nowhere")}, 2},
        {"every message of an MBOX file refused", {at("refused.mbox")}, 2},
        {"a directory holding only a PST", {at("pst-only")}, 1},
        {"an empty MBOX file beside a skipped input", {at("empty.mbox"), at("nowhere")}, 1},
        {"an empty MBOX file", {at("empty.mbox")}, 0},
        {"an empty directory", {at("bare")}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string o = out("nothing.pst");
        // Clears the store that the writing run of an earlier passing case left under the same
        // name.
        fs::remove(o);
        // The dry run has to come first: after the writing run the output exists, and a dry run
        // would then fail for that reason.
        for (const bool dry_run : {true, false}) {
            const Envelope e = dry_run ? run_import_dry_run(c.inputs, o, options_named("Empty"), standard_reader_limits())
                                       : run_import(c.inputs, o, options_named("Empty"), standard_reader_limits());
            // An empty MBOX file and an empty directory add no item, so beside a missing path the
            // total is 1 and alone it is 0.
            EXPECT_EQ(e.counts.input_items, c.skipped);
            EXPECT_EQ(e.counts.skipped, c.skipped);
            EXPECT_EQ(e.warnings.size(), c.skipped);
            if (c.skipped > 0) {
                // Both runs fail in the same way; the ending tells whether a real run was made or
                // described.
                const std::string end = dry_run ? "a real run would write nothing" : "nothing was written";
                EXPECT_EQ(messages_of(e.errors),
                          std::vector<std::string>{fmt::format("PST-E007 no input gave a message ({} skipped); {}",
                                                               c.skipped, end)});
                EXPECT_EQ(e.status, ReportStatus::failed);
                // The run ends before there is a store to check, so there are neither checks nor
                // an output count.
                EXPECT_TRUE(e.checks.empty());
                EXPECT_FALSE(e.counts.output_items.has_value());
                EXPECT_FALSE(fs::exists(o));
                EXPECT_FALSE(fs::exists(o + ".partial"));
                continue;
            }
            EXPECT_TRUE(e.errors.empty());
            // Plain "passed", as inputs without messages give no warning.
            EXPECT_EQ(e.status, ReportStatus::passed);
            ASSERT_EQ(e.checks.size(), dry_run ? 1u : 2u);
            EXPECT_EQ(e.checks.back().detail, "0 messages");
            // Here the count is set and is 0: a store without messages was verified, unlike in the
            // failed cases above, where it has no value.
            EXPECT_EQ(e.counts.output_items, 0u);
            EXPECT_EQ(fs::exists(o), !dry_run);
        }
        if (c.skipped == 0) {
            // The writing run was the last of the two, so its store is on disk at this point.
            EXPECT_EQ(pstcheck_findings(o), std::vector<std::string>{});
        }
    }
}

// Neither ".." nor the root can name a store file, so the run fails with a code of its own.
TEST_F(ImportRun, AnOutputPathWithoutAFileNameWritesNothing) {
    for (const std::string& path : {(dir_.path() / "sub").string() + "/..", std::string("/")}) {
        SCOPED_TRACE(path);
        const Envelope e = run_import(inputs(), path, options_named("S"), standard_reader_limits());
        EXPECT_EQ(e.status, ReportStatus::failed);
        ASSERT_EQ(e.errors.size(), 1u);
        EXPECT_EQ(e.errors[0].code, "PST-X007");
        // The inputs are counted all the same, so the report still says what was found.
        EXPECT_EQ(e.counts.input_items, 4u);
    }
    // The missing directory "sub" has to stay missing: a refused path must not leave directories
    // behind.
    EXPECT_FALSE(fs::exists(dir_.path() / "sub"));
}

// Trailing separators and "." components do not count: "sub/new.pst/" names
// new.pst in sub, as it does for every writing operation.
TEST_F(ImportRun, TrailingSeparatorsDoNotCountInTheOutputPath) {
    // The path ends in "new.pst/./" and "sub" does not exist yet, so the run has to create the
    // directory as well as reduce the path.
    const std::string path = (dir_.path() / "sub" / "new.pst").string() + "/./";
    const Envelope e = run_import(inputs(), path, options_named("S"), standard_reader_limits());
    // The text after << is built just when the check fails, which is when there is a first error
    // to read.
    EXPECT_TRUE(e.errors.empty()) << e.errors.front().message;
    ASSERT_EQ(e.outputs.size(), 1u);
    // The report gives the reduced path and not the text that was passed in.
    EXPECT_EQ(e.outputs[0].path, (dir_.path() / "sub" / "new.pst").string());
    EXPECT_TRUE(fs::is_regular_file(dir_.path() / "sub" / "new.pst"));
    EXPECT_FALSE(fs::exists(dir_.path() / "sub" / "new.pst.partial"));
}

// Every input file read is hashed as it is read and again before the store
// is committed: one that changed in between (an MBOX appended to while it is
// imported, a file rewritten or removed) fails the run with its name, in the
// writing run and the dry run alike; a file never read does not count.
TEST(ImportSources, AnInputChangedDuringTheRunFailsIt) {
    // A small .msg file built in memory, so that the three readable input types all take part.
    MsgMessage msg;
    msg.properties = {msg_text(kPidTagMessageClass, "IPM.Note"), msg_text(kPidTagSubject, "from msg")};
    const std::vector<uint8_t> msg_bytes = msg_file_bytes(msg);
    const std::string mbox = "From x\n" + kMessage + "\nFrom y\n" + kMessage;
    struct Case {
        const char* what;
        // Applied once `changed` has been read (the inputs are read in their order).
        std::function<void(std::map<std::string, std::string>&)> change;
        std::string changed;
        std::vector<std::string> errors;
    };
    // The same-size rewrite shows that comparing sizes would not do. The change to d.txt goes
    // unnoticed because an unsupported type is skipped without being read.
    const std::vector<Case> cases = {
        {"nothing changes", [](auto&) {}, "a.mbox", {}},
        {"an MBOX appended to", [](auto& f) { f["a.mbox"] += "From z\n" + kMessage; }, "a.mbox",
         {"PST-E001 input a.mbox changed during the import"}},
        {"an .eml rewritten, same size", [](auto& f) { f["b.eml"].back() = '!'; }, "b.eml",
         {"PST-E001 input b.eml changed during the import"}},
        {"a .msg removed", [](auto& f) { f.erase("c.msg"); }, "c.msg",
         {"PST-E001 input c.msg changed during the import"}},
        {"two inputs changed, both named in input order",
         [](auto& f) {
             // Made when c.msg, the last file read, is opened; a.mbox has been read by then. c.msg
             // is changed first, yet the errors follow the order of the inputs.
             f["c.msg"] += "x";
             f["a.mbox"] += "x";
         },
         "c.msg", {"PST-E001 input a.mbox changed during the import", "PST-E001 input c.msg changed during the import"}},
        {"a file that is not read", [](auto& f) { f["d.txt"] = "changed"; }, "a.mbox", {}},
    };
    for (const bool dry_run : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (dry_run ? " (dry run)" : ""));
            // Built anew for each case, since the change edits the file map.
            FakeFileSystem fsys;
            fsys.files = {{"a.mbox", mbox},
                          {"b.eml", kMessage},
                          {"c.msg", std::string(msg_bytes.begin(), msg_bytes.end())},
                          {"d.txt", "x"}};
            // The files are opened again for the second hash. Without this flag the change would
            // be applied a second time, and the MBOX would grow again.
            bool done = false;
            // The hook holds references to the case, the flag and the file map, all of which
            // outlive the run below.
            fsys.after_open = [&](const std::string& path) {
                if (done || path != c.changed) return;
                done = true;
                c.change(fsys.files);
            };
            TempDir dir;
            // The inputs are simulated, but a writing run puts its store on the real disk, where
            // the checks below look for it.
            const std::string o = (dir.path() / "store.pst").string();
            const std::vector<std::string> inputs = {"a.mbox", "b.eml", "c.msg", "d.txt"};
            const Envelope e = dry_run ? run_import_in_memory(fsys, inputs, o, false, options_named("S"),
                                                              standard_reader_limits())
                                       : run_import_with(fsys, inputs, o, options_named("S"), standard_reader_limits());
            EXPECT_EQ(messages_of(e.errors), c.errors);
            // Two messages from a.mbox and one each from b.eml and c.msg; d.txt gives none.
            EXPECT_EQ(e.counts.output_items, 4u);  // verified before the inputs are proven
            // Even the unchanged case has a warning, for the skipped d.txt, so it cannot be a
            // plain "passed".
            EXPECT_EQ(e.status, c.errors.empty() ? ReportStatus::passed_with_warnings : ReportStatus::failed);
            if (dry_run) continue;
            // The final name appears when the inputs prove unchanged. Otherwise the store stays
            // under its partial name and the report lists no output.
            EXPECT_EQ(fs::exists(o), c.errors.empty());
            EXPECT_EQ(fs::exists(o + ".partial"), !c.errors.empty());  // left, as after a failed check
            EXPECT_EQ(e.outputs.size(), c.errors.empty() ? 1u : 0u);
        }
    }
    EXPECT_EQ(source_changed_text("in/a.mbox"), "input in/a.mbox changed during the import");
}

// Skips past the first hundred are counted, not held: an MBOX file of
// nothing but separator lines imports with the same entries, warnings and
// details whatever its number of (empty, skipped) messages; the counts still
// give every skip.
TEST(ImportReport, SkipsPastTheFirstHundredAreCountedNotHeld) {
    // Each "From " line opens a message that the next one ends at once, so n lines give n empty
    // messages, all of them skipped.
    const auto separators = [](size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += "From \n";
        return out;
    };
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;
        std::vector<std::string> inputs;
        uint64_t skipped;
        std::vector<std::string> listed_codes;  // of the listed skips, run-length: "code xN"
    };
    // The mixed case: 60 unsupported files, then an MBOX file with 60 empty messages, 120 skips in
    // all. The list takes the 60 and then the first 40 of the others, which shows that the limit
    // applies to the whole run and not to one input.
    std::map<std::string, std::string> unsupported;
    std::vector<std::string> mixed_inputs;
    for (int i = 0; i < 60; ++i) {
        const std::string name = fmt::format("f{:02}.txt", i);
        unsupported[name] = "x";
        mixed_inputs.push_back(name);
    }
    unsupported["s.mbox"] = separators(60);
    mixed_inputs.push_back("s.mbox");
    const std::vector<Case> cases = {
        {"100 skips, all listed", {{"s.mbox", separators(100)}}, {"s.mbox"}, 100, {"PST-E002 x100"}},
        {"101 skips", {{"s.mbox", separators(101)}}, {"s.mbox"}, 101, {"PST-E002 x100"}},
        {"20,000 skips", {{"s.mbox", separators(20000)}}, {"s.mbox"}, 20000, {"PST-E002 x100"}},
        {"400,000 skips", {{"s.mbox", separators(400000)}}, {"s.mbox"}, 400000, {"PST-E002 x100"}},
        {"the first met are listed, across inputs", unsupported, mixed_inputs, 120,
         {"PST-E004 x60", "PST-E002 x40"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFileSystem fsys;
        fsys.files = c.files;
        std::vector<std::filesystem::path> paths(c.inputs.begin(), c.inputs.end());
        // The plan is gathered by itself first, to look at the list of skips; the full run further
        // down reads the same files again.
        const ImportPlan plan = gather_import_plan(fsys, paths, options_named("S"));
        // What lies beyond the limit of 100: 0 for 100 skips, 1 for 101 and 19900 for 20000.
        // Taking the smaller number first keeps the unsigned subtraction from wrapping around.
        const uint64_t unlisted = c.skipped - std::min<uint64_t>(c.skipped, kImportSkipsListed);
        EXPECT_EQ(plan.details.skipped.size(), c.skipped - unlisted);
        EXPECT_EQ(plan.details.skipped_unlisted, unlisted);
        // Folds the listed codes into runs, so 60 of one code followed by 40 of another become two
        // short texts instead of 100 entries.
        std::vector<std::string> codes;
        size_t run = 0;
        for (size_t i = 0; i < plan.details.skipped.size(); ++i) {
            ++run;
            const std::string& code = plan.details.skipped[i].code;
            // A run ends at the last entry or where the next code differs. The end is tested
            // first, so the entry after the last is never read.
            if (i + 1 == plan.details.skipped.size() || plan.details.skipped[i + 1].code != code) {
                codes.push_back(code + " x" + std::to_string(run));
                run = 0;
            }
        }
        EXPECT_EQ(codes, c.listed_codes);
        // The whole run over the same files: every skip counted, the listed
        // ones warned of one by one, the rest in one warning.
        const Envelope e =
            run_import_in_memory(fsys, c.inputs, "out.pst", false, options_named("S"), standard_reader_limits());
        // Nothing was imported: the run fails, its skips all counted.
        EXPECT_EQ(e.status, ReportStatus::failed);
        ASSERT_EQ(e.errors.size(), 1u);
        EXPECT_EQ(e.errors[0].message,
                  fmt::format("no input gave a message ({} skipped); a real run would write nothing", c.skipped));
        EXPECT_EQ(e.counts.skipped, c.skipped);
        EXPECT_EQ(e.counts.input_items, c.skipped);
        // One warning for each listed skip and a single one for the rest: 101 skips give 100 + 1 =
        // 101 warnings, and 400000 skips give 101 as well.
        ASSERT_EQ(e.warnings.size(), plan.details.skipped.size() + (unlisted > 0 ? 1 : 0));
        if (unlisted > 0) {
            EXPECT_EQ(e.warnings.back().code, "PST-W113");
            EXPECT_EQ(e.warnings.back().message, skips_unlisted_text(unlisted));
            // The closing warning stands for many inputs, so it names none.
            EXPECT_FALSE(e.warnings.back().item.has_value());
        }
        const auto details = nlohmann::json::parse(write_report_json(e)).at("details");
        // The JSON details hold the listed skips alone; the full number is in the counts.
        EXPECT_EQ(details.at("skipped").size(), plan.details.skipped.size());
        EXPECT_TRUE(e.checks.empty());
    }
    EXPECT_EQ(skips_unlisted_text(19900), "19900 more inputs skipped; only the first 100 skips are listed");
}

// A plan of one folder with two messages, built into an image, then the
// plan changed as each case says: the verification names the difference.
TEST(ImportVerify, EveryDifferenceIsNamedWithItsFolderAndPosition) {
    // Fills the fields that the verification compares, so that each can be changed or removed
    // below.
    PlanMessage first;
    first.message_class = "IPM.Note";
    first.subject = "first";
    first.text_body = "body";
    first.sender_name = "Sender";
    first.sender_address = "s@example.com";
    first.sent_time = 132223104000000000;
    first.delivery_time = 132223104000000001;
    first.html_body = std::vector<uint8_t>{'<', 'p', '>'};
    first.internet_message_id = "<m@x>";
    first.transport_headers = "Subject: first\r\n";
    first.recipients = {PlanRecipient{"To", "t@example.com", 1}, PlanRecipient{"Cc", "c@example.com", 2}};
    first.attachments = {PlanAttachment{"a.bin", {0, 1, 2}, "application/octet-stream", std::nullopt, false}};
    // Has little more than a class and an empty subject. It serves the cases where the plan
    // expects something the store does not hold.
    PlanMessage second;
    second.message_class = "IPM.Note";
    second.subject = "";
    ImportPlan plan;
    plan.store.name = "Store";
    plan.store.record_key = {1, 2, 3};
    PlanFolder folder = new_plan_folder("Imported");
    // Copies both messages, so later changes to the plan do not reach `first` and `second`.
    folder.messages = {first, second};
    plan.store.top_folders.push_back(folder);
    const auto image = build_store_image(plan.store);
    ASSERT_TRUE(image.has_value());
    // The source reads the image through a span, a view without ownership, so the image has to
    // live as long as this lambda is used.
    const auto verify = [&](const ImportPlan& p) {
        return verify_import(p, PstSource(std::span<const uint8_t>(*image)), standard_reader_limits());
    };
    // The result is the number of messages compared. The unchanged plan has to pass first, or the
    // failures below would prove nothing.
    ASSERT_EQ(verify(plan), 2u);

    const std::string differs = " differs from what was imported";
    struct Case {
        const char* what;
        std::function<void(ImportPlan&)> change;
        std::string text;  // empty: still equal
    };
    // The reference in the return type matters: without it the lambda would return a copy, and the
    // cases would change that copy instead of the plan.
    const auto m1 = [](ImportPlan& p) -> PlanMessage& { return p.store.top_folders[0].messages[0]; };
    const auto m2 = [](ImportPlan& p) -> PlanMessage& { return p.store.top_folders[0].messages[1]; };
    // Messages are counted from one, and a single difference is reported. Swapping the two
    // messages names the subject of message 1, since both have the same class. A wrong number of
    // messages is reported for the folder, without a position. Folder and store names are quoted
    // as in JSON, so quotes inside them are escaped. The last two cases change what is not
    // compared and have to pass.
    const std::vector<Case> cases = {
        {"class", [&](ImportPlan& p) { m1(p).message_class = "IPM.Post"; }, "/Imported message 1: message class" + differs},
        {"subject", [&](ImportPlan& p) { m1(p).subject = "First"; }, "/Imported message 1: subject" + differs},
        {"empty subject still needs the property", [&](ImportPlan& p) { m2(p).subject = "x"; },
         "/Imported message 2: subject" + differs},
        {"body", [&](ImportPlan& p) { m1(p).text_body = ""; }, "/Imported message 1: body" + differs},
        {"body where none was written", [&](ImportPlan& p) { m2(p).text_body = "x"; },
         "/Imported message 2: body" + differs},
        {"sender address", [&](ImportPlan& p) { m1(p).sender_address = ""; },
         "/Imported message 1: sender address" + differs},
        {"sent time", [&](ImportPlan& p) { m1(p).sent_time.reset(); }, "/Imported message 1: sent time" + differs},
        {"delivery time", [&](ImportPlan& p) { m2(p).delivery_time = 1; },
         "/Imported message 2: delivery time" + differs},
        {"HTML body", [&](ImportPlan& p) { m1(p).html_body->push_back('x'); },
         "/Imported message 1: HTML body" + differs},
        {"Message-ID", [&](ImportPlan& p) { m1(p).internet_message_id = "<n@x>"; },
         "/Imported message 1: Message-ID" + differs},
        {"transport headers", [&](ImportPlan& p) { m1(p).transport_headers.reset(); },
         "/Imported message 1: transport headers" + differs},
        {"recipient address", [&](ImportPlan& p) { m1(p).recipients[1].address = "d@example.com"; },
         "/Imported message 1: recipient list" + differs},
        {"recipient missing", [&](ImportPlan& p) { m1(p).recipients.pop_back(); },
         "/Imported message 1: recipient list" + differs},
        {"attachment bytes", [&](ImportPlan& p) { m1(p).attachments[0].data.push_back(3); },
         "/Imported message 1: attachments (names or bytes)" + differs},
        {"attachment name", [&](ImportPlan& p) { m1(p).attachments[0].file_name = "b.bin"; },
         "/Imported message 1: attachments (names or bytes)" + differs},
        {"one attachment more", [&](ImportPlan& p) { m2(p).attachments.push_back(m1(p).attachments[0]); },
         "/Imported message 2: attachments (names or bytes)" + differs},
        {"order of messages", [&](ImportPlan& p) { std::swap(m1(p), m2(p)); },
         "/Imported message 1: subject" + differs},
        {"one message more", [&](ImportPlan& p) { p.store.top_folders[0].messages.push_back(m2(p)); },
         "/Imported: 2 messages, expected 3"},
        {"another folder", [&](ImportPlan& p) { p.store.top_folders.push_back(new_plan_folder("x")); },
         "folders [\"/Imported\"], expected [\"/Imported\", \"/x\"]"},
        {"store name", [&](ImportPlan& p) { p.store.name = "Other \"one\""; },
         "store name \"Store\", expected \"Other \\\"one\\\"\""},
        // What is not compared.
        {"recipient names and types", [&](ImportPlan& p) { m1(p).recipients[0] = PlanRecipient{"Else", "t@example.com", 3}; },
         ""},
        {"sender name, read flag, import time, MIME type", [&](ImportPlan& p) {
             // Four changes in one case: if one of these fields were compared, the case would
             // fail.
             m1(p).sender_name = "Else";
             m1(p).read = !m1(p).read;
             m1(p).import_time = 5;
             m1(p).attachments[0].mime_type = "text/plain";
         }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so the changes do not add up.
        ImportPlan changed = plan;
        c.change(changed);
        const auto got = verify(changed);
        if (c.text.empty()) {
            // An equal plan gives the message count again, not just any success.
            EXPECT_EQ(got, 2u) << (got ? "" : got.error());
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.text);
        }
    }

    // A store that is no store.
    std::vector<uint8_t> garbage(*image);
    // Overwrites the first four bytes of a copy, so the file is no longer recognised as a store;
    // the image itself stays intact.
    std::fill(garbage.begin(), garbage.begin() + 4, 0);
    const auto unreadable = verify_import(plan, PstSource(std::span<const uint8_t>(garbage)), standard_reader_limits());
    ASSERT_FALSE(unreadable.has_value());
    // Just the start is fixed here, as the rest of the text is the reason for the failed opening.
    EXPECT_TRUE(unreadable.error().starts_with("output cannot be opened: ")) << unreadable.error();

    // A plan without folders against a store that has only its Deleted Items.
    ImportPlan empty;
    // The image is built from a plan with a name and no folders. The Deleted Items folder in the
    // store must not count as a difference, and the result is a success with 0 messages.
    empty.store.name = "Store";
    const auto empty_image = build_store_image(empty.store);
    ASSERT_TRUE(empty_image.has_value());
    EXPECT_EQ(verify_import(empty, PstSource(std::span<const uint8_t>(*empty_image)), standard_reader_limits()), 0u);
}

TEST(ImportReport, OriginsAndConfiguration) {
    // The index is printed as it stands, 3 as "#3"; a file that is a single message has no index
    // and gives the bare path.
    EXPECT_EQ(import_origin_text(InputOrigin{"a/b.mbox", 3}), "a/b.mbox #3");
    EXPECT_EQ(import_origin_text(InputOrigin{"a/b.eml", std::nullopt}), "a/b.eml");
    ImportOptions o = options_named("Name");
    // Keys in byte order, so in the order parsed here.
    const auto configuration = [&](bool dry_run) {
        // The ordered JSON type keeps the keys as they were written. The plain one would sort them
        // while parsing and hide a wrong order in the report.
        return nlohmann::ordered_json::parse(write_report_json(begin_import_report({"x", "y"}, "out.pst", o, dry_run)))
            .at("configuration")
            .dump();
    };
    // The import time is written as a number in FILETIME ticks, and a writing run has no "dry_run"
    // key.
    EXPECT_EQ(configuration(false),
              "{\"import_time\":133000000000000000,\"input\":[\"x\",\"y\"],\"output\":\"out.pst\",\"store_name\":\"Name\"}");
    EXPECT_EQ(configuration(true), "{\"dry_run\":true,\"import_time\":133000000000000000,\"input\":[\"x\",\"y\"],"
                                   "\"output\":\"out.pst\",\"store_name\":\"Name\"}");
}

}  // namespace
}  // namespace kelvane
