// Every error (PST-G001..G007 but G005, which merge no longer raises, and the
// writer's PST-X006 for an output that appears during the run) and every
// note (PST-W301..W307) of merge and convert reached by a case, with its
// exact text; a dry run's scratch file; the merge report of a failure, a skip
// and a dry run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-merge/convert.hpp"
#include "kelvane/pst-merge/merge_run.hpp"
#include "kelvane/pst-writer/store/template_columns.hpp"
#include "merge_scenarios.hpp"
#include "pst_image.hpp"
#include "reader_views.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

using namespace kelvane::testing;
namespace fs = std::filesystem;

// Replaces whatever the path held, so the tests use it both to lay out inputs and to alter one in
// mid-run. The stream closes on return, which puts the bytes in the file before the next step
// reads it.
void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A built store whose header names it an OST.
std::vector<uint8_t> ost_header(std::vector<uint8_t> bytes) {
    put_u16(bytes, 8, 0x4F53);  // wMagicClient "SO"
    // The format's header CRCs cover the client magic just changed. They have to be brought up to
    // date, or the store would be turned away as damaged before its being an OST came into play.
    reseal_header(std::span(bytes).first(kPstHeaderSize));
    return bytes;
}

// Alpha's Inbox message moved into the root folder, outside the IPM subtree.
std::vector<uint8_t> message_in_root() {
    const std::vector<uint8_t> alpha = alpha_store();
    // Stays unedited while the node list below is changed: move_message_row decodes tables and
    // reads old counts from this store, not from the list.
    auto original = open_store_image(alpha);
    // Opens a second image of the same bytes and loads each entry of its node map into the list
    // that is going to be edited and written out.
    auto nodes = [&] {
        std::vector<OutputNode> out;
        auto opened = open_store_image(alpha);
        for (const NodeEntry& n : opened->file.node_map) {
            auto content = load_node_content(opened->file, n.nid);
            EXPECT_TRUE(content.has_value());
            out.push_back(std::move(*content));
        }
        return out;
    }();
    // Takes the row out of the Inbox contents table, adds it to the root folder's, and makes the
    // root folder the message's parent. Content counts follow: the Inbox loses one and the root
    // gains one, starting from 0 if it has no such property.
    move_message_row(nodes, original->file, plan_message_nid(0), user_folder_nid(0), nid::kRootFolder);
    return write_nodes(std::move(nodes), 1);
}

// Beta with its Projects folder holding two view definitions in its
// associated contents table.
std::vector<uint8_t> beta_with_views() {
    const std::vector<uint8_t> beta = beta_store();
    auto original = open_store_image(beta);
    std::vector<OutputNode> nodes;
    for (const NodeEntry& n : original->file.node_map) nodes.push_back(*load_node_content(original->file, n.nid));
    // Folders are numbered from 0 in pre-order, so 3 is the plan's fourth folder. The table is
    // decoded from the unedited store, passed to the lambda and encoded back into the node list.
    edit_table_node(nodes, original->file, nid::associated_contents_table(user_folder_nid(3)), [](LogicalTable& t) {
        for (uint32_t k = 0; k < 2; ++k) {
            // The index differs per row, which keeps the row IDs distinct. With the NID type in
            // the low five bits they come out as 0x400008 and 0x400028.
            const NodeId item = nid::make(0x20000 + k, 0x08);
            const std::vector<LogicalProperty> view = {
                unicode_property(kPidTagMessageClass, "IPM.Microsoft.FolderDesign.NamedView")};
            // Rows are added to the table but no nodes to the store. The two rows are what the
            // PST-W303 case expects to see counted as 2 settings items.
            t.rows.push_back(build_row_cells(t.columns, item, k + 1, view));
        }
    });
    return write_nodes(std::move(nodes), 1);
}

// A store whose top folder "Searches" is a search folder (NID type 3).
std::vector<uint8_t> store_with_search_folder() {
    const std::vector<uint8_t> built =
        build_store(store_plan("Finder", {plan_folder("Kept", {rich_message("Found", "f\r\n")}), plan_folder("Searches")}, 0x44));
    auto original = open_store_image(built);
    std::vector<OutputNode> nodes;
    // Pre-order gives "Kept" number 0 and "Searches" number 1.
    const NodeId normal = user_folder_nid(1);
    // Keeps the index and changes the type bits, so the folder gets a new NID that must replace
    // the old one in its node and in its parent's table.
    const NodeId search = nid::with_type(normal, nid::kTypeSearchFolder);
    for (const NodeEntry& n : original->file.node_map) {
        // A folder's tables share its NID index and differ in type. This drops them and keeps the
        // folder's own node, which is renumbered after the loop.
        if (nid::index_of(n.nid) == nid::index_of(normal) && n.nid != normal) continue;  // its tables
        nodes.push_back(*load_node_content(original->file, n.nid));
    }
    find_output_node(nodes, normal)->nid = search;
    // The parent's hierarchy table still lists the folder under its old NID. Without this edit the
    // row would point to a node that no longer exists. with_row_id changes the row ID and the row
    // ID cell together, so the two stay equal.
    edit_table_node(nodes, original->file, nid::hierarchy_table(nid::kIpmSubtree), [&](LogicalTable& t) {
        for (LogicalRow& r : t.rows)
            if (r.row_id == normal) r = with_row_id(t.columns, r, search);
    });
    return write_nodes(std::move(nodes), 1);
}

// Gives each test its own directory, since gtest builds a new fixture object for each one. Files
// made by one test are therefore not seen as existing outputs or duplicate inputs by another.
class MergeErrors : public ::testing::Test {
protected:
    // Writes at the moment of the call and returns the path as a string, so it can stand directly
    // in an input list. Called inside a case's lambda, it creates the file when that case runs,
    // not when the table is built.
    std::string file(const std::string& name, const std::vector<uint8_t>& bytes) const {
        write_bytes(dir_ / name, bytes);
        return (dir_ / name).string();
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    const TempDir temp_;
    // Initialised from temp_, so it must stay declared after it: members are initialised in order
    // of declaration.
    const fs::path dir_ = temp_.path();
};

std::string error_of(const MergeOutcome& outcome) {
    // Gives an unexpected success a text of its own, so the comparison fails with a readable
    // difference and no error is read from a successful outcome.
    if (outcome) return "succeeded";
    // The code is put in front of the error's own text. Where that text already begins with the
    // code, it appears twice, as in the expected "PST-X006 PST-X006: ...".
    return fmt::format("{} {}", outcome.error().code(), outcome.error().to_string());
}

// The error, or the notes one a line.
std::string messages_of(const MergeOutcome& outcome) {
    // Folds failure and success into one string, so a single table can hold both kinds of case.
    // The notes keep their order, which makes the order part of what is compared, and a success
    // without notes gives an empty string.
    if (!outcome) return error_of(outcome);
    std::string out;
    for (const MergeNote& n : outcome->notes) {
        if (!out.empty()) out += "\n";
        // The index counts from 0 with the base first, so a note about the second input reads
        // "PST-W301 1 ...". A note tied to no input prints "-".
        out += fmt::format("{} {} {}", n.code, n.input ? std::to_string(*n.input) : "-", n.message);
    }
    return out;
}

MergeOptions options(FolderMode folders = FolderMode::merge, OnError on_error = OnError::stop, bool dry_run = false) {
    MergeOptions o;
    o.folders = folders;
    o.on_error = on_error;
    o.dry_run = dry_run;
    return o;
}

// Runs `run` with a progress sink that calls `at` once, at the first report
// of `stage`.
MergeOutcome with_progress(std::string_view stage, const std::function<void()>& at,
                           const std::function<MergeOutcome()>& run) {
    // A stage may report more than once. The flag lets the first report through, so a file is
    // changed or looked at once per run.
    bool done = false;
    // The action runs inside the report call, so its effect is complete before the run goes on.
    // That is how a test gets a change in at a known point without a second thread. If the stage
    // is never reported, the action never happens.
    ProgressCallback previous = set_thread_progress_sink([&](const ProgressReport& r) {
        if (!done && r.label == stage) {
            done = true;
            at();
        }
    });
    MergeOutcome outcome = run();
    // The sink refers to locals of this function, so it has to be taken off before returning.
    // Putting the previous one back also lets calls be made one after another without affecting
    // each other.
    set_thread_progress_sink(std::move(previous));
    return outcome;
}

// Runs a table of cases in order and compares each outcome as text. The order matters because the
// cases share one directory: some leave partial files behind or change alpha.pst or beta.pst for
// good, and later ones are written with that in mind.
TEST_F(MergeErrors, EveryErrorAndNoteWithItsText) {
    const std::string alpha = file("alpha.pst", alpha_store());
    const std::string beta = file("beta.pst", beta_store());
    // 5000 bytes of one value have no "!BDN" at the start, so inspection stops at the signature.
    // As an existing file it also serves as the occupied output path in two PST-G007 cases.
    const std::string broken = file("broken.pst", std::vector<uint8_t>(5000, 0x42));
    const std::string base = file("base.pst", alpha_store());  // never changed by a case
    // Shared by the cases that fail before anything is written. The first case to fail in
    // verification leaves out.pst.partial, and a partial file blocks a later run, so the cases
    // after it that get as far as the output use names of their own.
    const std::string out = path("out.pst");
    // Serves three cases: as an input that opens but cannot be read, as a detour
    // ("sub/../alpha.pst") to a file already given, and as an output path ending in "..".
    fs::create_directory(dir_ / "sub");
    const std::string inspection_failure =
        "fails inspection (PST-H001: not a PST file (signature !BDN missing))";

    struct Case {
        const char* name;
        // Held as a function so that nothing runs while the table is being built. The expected
        // texts are built then, from paths whose files may not exist yet.
        std::function<MergeOutcome()> run;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"one input", [&] { return run_merge({alpha}, out, options()); },
         "PST-G001 at least two input files are needed"},
        {"too few left after skipping",
         [&] { return run_merge({alpha, broken, file("broken2.pst", std::vector<uint8_t>(7000, 1))}, out,
                                options(FolderMode::merge, OnError::skip)); },
         "PST-G001 at least two input files are needed"},
        {"an input that does not exist", [&] { return run_merge({alpha, path("missing.pst")}, out, options()); },
         fmt::format("PST-G002 {}: cannot open: No such file or directory (os error 2)", path("missing.pst"))},
        {"an input that cannot be read", [&] { return run_merge({alpha, path("sub")}, out, options()); },
         fmt::format("PST-G002 {}: cannot read: Is a directory (os error 21)", path("sub"))},
        {"an input that fails inspection", [&] { return run_merge({alpha, broken}, out, options()); },
         fmt::format("PST-G002 {}: {}", broken, inspection_failure)},
        {"an OST as the base", [&] { return run_merge({file("a.ost", ost_header(alpha_store())), beta}, out, options()); },
         fmt::format("PST-G002 {}: is an OST file and cannot be the first input (the base): put a PST first, or "
                     "convert the OST (kelvane convert)",
                     path("a.ost"))},
        {"an OST as the base after a skipped input",
         [&] { return run_merge({broken, file("b.ost", ost_header(alpha_store())), beta}, out,
                                options(FolderMode::merge, OnError::skip)); },
         fmt::format("PST-G002 {}: is an OST file and cannot be the first input (the base): put a PST first, or "
                     "convert the OST (kelvane convert)",
                     path("b.ost"))},
        {"the same file twice",
         [&] { return run_merge({alpha, (dir_ / "sub" / ".." / "alpha.pst").string()}, out, options()); },
         fmt::format("PST-G003 {} is the same file as {}", (dir_ / "sub" / ".." / "alpha.pst").string(), alpha)},
        {"the same content twice",
         [&] { return run_merge({alpha, file("copy.pst", alpha_store())}, out, options()); },
         fmt::format("PST-G003 {} has the same content as {}", path("copy.pst"), alpha)},
        {"the output is an input", [&] { return run_merge({alpha, beta}, beta, options()); },
         fmt::format("PST-G004 output {} is one of the inputs", beta)},
        {"the source of a convert is its output", [&] { return run_convert(beta, beta, standard_reader_limits()); },
         fmt::format("PST-G004 output {} is one of the inputs", beta)},
        {"an input changed during the merge",
         [&] {
             // Flips one bit and keeps the length, so a comparison of file sizes would not notice.
             // The changed input is the second one, and beta.pst keeps the flipped bit for the
             // cases that follow.
             return with_progress(kStageVerify, [&] { write_bytes(beta, [&] { auto b = beta_store(); b[600] ^= 1; return b; }()); },
                                  [&] { return run_merge({alpha, beta}, out, options()); });
         },
         fmt::format("PST-G006 reconciliation failed: input {} changed during the merge", beta)},
        {"an input grown during the merge",
         [&] {
             // The opposite change to the case before: the old bytes stay and four are appended,
             // this time to the base. From here on alpha.pst is no longer a plain Alpha store,
             // which is why later cases use base.pst or fresh copies.
             return with_progress(kStageVerify, [&] { std::ofstream(alpha, std::ios::app) << "more"; },
                                  [&] { return run_merge({alpha, file("beta2.pst", beta_store())}, path("out2.pst"), options()); });
         },
         fmt::format("PST-G006 reconciliation failed: input {} changed during the merge", alpha)},
        {"the output changed in storage",
         [&] {
             return with_progress(kStageVerify,
                                  [&] {
                                      // Opening for both reading and writing requires the file to
                                      // exist and does not empty it. The output still has its
                                      // partial name at this stage, so that is the name to open.
                                      std::fstream partial(path("out3.pst.partial"), std::ios::in | std::ios::out | std::ios::binary);
                                      // Moves to the last byte, so the put replaces it and does
                                      // not add one: the length stays the same and the content
                                      // differs. The stream closes at the end of the lambda,
                                      // before verification reads on.
                                      partial.seekp(-1, std::ios::end);
                                      partial.put('\x7F');
                                  },
                                  [&] { return run_merge({file("a3.pst", alpha_store()), file("b3.pst", beta_store())},
                                                         path("out3.pst"), options()); });
         },
         "PST-G006 reconciliation failed: the output changed in storage during verification"},
        {"another file at the output",
         [&] { return run_merge({file("a5.pst", alpha_store()), file("b5.pst", beta_store())}, broken, options()); },
         fmt::format("PST-G007 {}: already exists; nothing was written", broken)},
        {"a partial file at the output",
         [&] {
             // Created just before the run, which is a dry one. The case thus shows that a dry run
             // also refuses when the partial name is taken, although it would not write there.
             write_bytes(path("out6.pst.partial"), {1});
             return run_merge({file("a6.pst", alpha_store()), file("b6.pst", beta_store())}, path("out6.pst"),
                              options(FolderMode::merge, OnError::stop, true));
         },
         fmt::format("PST-G007 {}: already exists; nothing was written", path("out6.pst.partial"))},
        {"an output without a file name",
         [&] { return run_merge({file("a7.pst", alpha_store()), file("b7.pst", beta_store())}, path("sub/.."), options()); },
         fmt::format("PST-G007 {}: no file name", path("sub/.."))},
        {"a convert whose output exists",
         [&] { return run_convert(beta, broken, standard_reader_limits()); },
         fmt::format("PST-G007 {}: already exists; nothing was written", broken)},
        {"an output that appears during the run",
         [&] {
             // The inputs built first: building a store reports its own "prepare".
             const std::string a8 = file("a8.pst", alpha_store());
             const std::string b8 = file("b8.pst", beta_store());
             // The file appears after the run has found the output path free; had it been there at
             // the start, the answer would be PST-G007. The refusal therefore comes from the
             // writer, with its own code and text.
             return with_progress(kStagePrepare, [&] { write_bytes(path("out8.pst"), {1}); },
                                  [&] { return run_merge({a8, b8}, path("out8.pst"), options()); });
         },
         fmt::format("PST-X006 PST-X006: {} exists; refusing to overwrite", path("out8.pst"))},
        // Notes, one line each: code, input index ("-" for none), text.
        {"a folder matched in another case, and a new folder with views",
         [&] { return run_merge({base, file("beta-views.pst", beta_with_views())}, path("o1.pst"), options()); },
         "PST-W301 1 folder \"inbox\" merged into \"Inbox\" (names differ only in case)\n"
         "PST-W303 1 folder \"Projects\": 2 folder settings item(s) (views, rules) not merged"},
        {"another container class",
         [&] {
             // The base's folder is empty and has the class IPF.StickyNote, while the second
             // input's takes plan_folder's default, IPF.Note. The seeds 3 and 4 give the two
             // stores different record keys.
             return run_merge({file("notes.pst", build_store(store_plan("N", {plan_folder("Notes", {}, {}, "IPF.StickyNote")}, 3))),
                               file("notes2.pst", build_store(store_plan("M", {plan_folder("Notes", {rich_message("n", "b\r\n")})}, 4)))},
                              path("o2.pst"), options());
         },
         "PST-W302 1 folder \"Notes\": container class IPF.StickyNote kept, IPF.Note of this input ignored"},
        {"a folder renamed to stay apart from its sibling",
         [&] {
             // The two folders come from one input and differ only in case, so the clash exists
             // even in separate mode and the second is given the suffix "(2)".
             return run_merge({base, file("twins.pst", build_store(store_plan("Twins", {plan_folder("Foo", {rich_message("a", "a\r\n")}),
                                                                                        plan_folder("foo", {rich_message("b", "b\r\n")})}, 5)))},
                              path("o3.pst"), options(FolderMode::separate));
         },
         "PST-W304 1 folder \"foo\" added as \"foo (2)\""},
        {"a search folder",
         [&] { return run_merge({base, file("finder.pst", store_with_search_folder())}, path("o4.pst"), options()); },
         "PST-W305 1 search folder \"Searches\" not merged (its criteria refer to its own store)"},
        {"a message outside the IPM subtree, left out of a run that goes on",
         [&] { return run_merge({beta, file("root.pst", message_in_root())}, path("o6.pst"), options()); },
         fmt::format("PST-W307 1 message 0x{:X} \"Alpha one\" in the root folder left out: it lies outside the "
                     "mailbox folder tree (IPM subtree)\n"
                     "PST-W301 1 folder \"Inbox\" merged into \"inbox\" (names differ only in case)",
                     plan_message_nid(0))},
        {"a skipped input",
         [&] { return run_merge({base, broken, file("beta-again.pst", beta_store())}, path("o5.pst"),
                                options(FolderMode::separate, OnError::skip, true)); },
         fmt::format("PST-W306 - input {0} skipped: {0}: fails inspection (PST-H001: not a PST file "
                      "(signature !BDN missing))",
                     broken)},
    };
    // An EXPECT, so a case that differs does not stop the rest, and the name says which one it
    // was. Each case runs here, when its turn comes.
    for (const Case& c : cases) EXPECT_EQ(messages_of(c.run()), c.expected) << c.name;
    // A failed verification leaves its partial file, never the final name.
    for (const char* name : {"out.pst", "out2.pst", "out3.pst"}) {
        // These are the outputs of the three PST-G006 cases: beta changed, alpha grown, and the
        // partial file overwritten.
        EXPECT_TRUE(fs::exists(path(std::string(name) + ".partial"))) << name;
        EXPECT_FALSE(fs::exists(path(name))) << name;
    }
}

// A dry run writes its store into a scratch file in $TMPDIR that has no name
// while it is read, mode 0600, and leaves nothing behind.
TEST_F(MergeErrors, DryRunsUseANamelessScratchFileInTheTemporaryDirectory) {
    // A directory of its own, empty at the start, so that finding it empty at the end proves the
    // runs removed what they put there.
    const fs::path scratch = dir_ / "tmp";
    fs::create_directory(scratch);
    const std::string alpha = file("alpha.pst", alpha_store());
    const std::string beta = file("beta.pst", beta_store());
    const char* saved = std::getenv("TMPDIR");
    // Copied because the pointer from getenv may no longer be valid once setenv has run. The
    // pointer itself is still tested for null later, to tell an unset variable from an empty one.
    const std::string saved_value = saved ? saved : "";
    ::setenv("TMPDIR", scratch.c_str(), 1);
    std::vector<std::string> open_scratch;
    const auto look = [&] {
        // On Linux each entry here is a link to what the descriptor has open. This finds a file
        // that no longer has a name, which a listing of the scratch directory could not show.
        for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const std::string target = fs::read_symlink(fd.path(), ec).string();
            // Skips descriptors that closed during the walk and those open on something else, such
            // as the inputs. A rfind from position 0 that returns 0 means the target starts with
            // the prefix.
            if (ec || target.rfind(scratch.string() + "/.pst-scratch.", 0) != 0) continue;
            struct stat st {};
            ::stat(fd.path().c_str(), &st);
            // Linux adds " (deleted)" to the link target of an unlinked file, which is the sign of
            // a nameless one. The stat goes through the descriptor's entry and so still reaches
            // it, and mode 0600 prints as "600".
            open_scratch.push_back(fmt::format("{} {:o}", target.ends_with(" (deleted)") ? "unnamed" : "named",
                                               st.st_mode & 0777));
        }
    };
    const MergeOutcome merged = with_progress(kStageVerify, look, [&] {
        return run_merge({alpha, beta}, path("dry.pst"), options(FolderMode::merge, OnError::stop, true));
    });
    // The same look at the convert path, with the last argument asking for a dry run. Its entry is
    // added after the merge's in the same list.
    const MergeOutcome converted = with_progress(kStageVerify, look, [&] {
        return run_convert_in_memory(beta, *open_input_file(beta), path("dry2.pst"), standard_reader_limits(), true);
    });
    // Restored before the assertions, because a failing ASSERT leaves the function at once and
    // would leave later tests in this process with the changed TMPDIR.
    if (saved) {
        ::setenv("TMPDIR", saved_value.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
    ASSERT_TRUE(converted.has_value()) << converted.error().to_string();
    // One entry for each run. A missing entry would mean that no scratch file was open during
    // verification, and a "named" one that it could still be reached by path.
    EXPECT_EQ(open_scratch, (std::vector<std::string>{"unnamed 600", "unnamed 600"}));
    EXPECT_TRUE(fs::is_empty(scratch));
    EXPECT_FALSE(merged->output.written);
    EXPECT_EQ(merged->output.messages, 9u);
    // A SHA-256 is 32 bytes, or 64 hex digits. It is filled in although no output was kept.
    EXPECT_EQ(merged->output.sha256.size(), 64u);
    for (const char* name : {"dry.pst", "dry.pst.partial", "dry2.pst", "dry2.pst.partial"}) EXPECT_FALSE(fs::exists(path(name)));
}

TEST_F(MergeErrors, ReportsOfAFailureASkipAndADryRun) {
    const std::string alpha = file("alpha.pst", alpha_store());
    const std::string beta = file("beta.pst", beta_store());
    const std::string broken = file("broken.pst", std::vector<uint8_t>(5000, 0x42));

    // A failed reconciliation: one error and the failed check with its text.
    MergeOptions stop = options();
    // The run and its report are given the same list, since the outcome of a failed run does not
    // by itself supply the inputs that the report still has to show.
    const std::vector<std::string> inputs = {alpha, beta};
    const MergeOutcome changed = with_progress(kStageVerify, [&] { std::ofstream(beta, std::ios::app) << "x"; },
                                               [&] { return run_merge(inputs, path("o1.pst"), stop); });
    Envelope failed = report_merge(inputs, path("o1.pst"), stop, changed);
    EXPECT_EQ(failed.status, ReportStatus::failed);
    // Sizes are asserted before an element is read, here and below, so a missing entry ends the
    // test instead of reading past the end.
    ASSERT_EQ(failed.errors.size(), 1u);
    EXPECT_EQ(failed.errors[0].code, "PST-G006");
    ASSERT_EQ(failed.checks.size(), 1u);
    EXPECT_EQ(failed.checks[0].detail, failed.errors[0].message);
    EXPECT_TRUE(failed.outputs.empty() && failed.warnings.empty() && failed.details.is_null());
    EXPECT_EQ(failed.inputs.size(), 2u);

    // A skipped first input: the second is the base; a builder note about the
    // second merged input names the third given path.
    write_bytes(beta, beta_store());
    MergeOptions skip = options(FolderMode::merge, OnError::skip, true);
    // The unreadable file comes first, so positions in this list and positions among the merged
    // inputs differ by one: beta is third here but second in the merge. A report that mixed the
    // two up would name alpha in the warning.
    const std::vector<std::string> with_broken = {broken, alpha, beta};
    const MergeOutcome skipped = run_merge(with_broken, path("o2.pst"), skip);
    ASSERT_TRUE(skipped.has_value()) << skipped.error().to_string();
    Envelope report = report_merge(with_broken, path("o2.pst"), skip, skipped);
    EXPECT_EQ(report.status, ReportStatus::passed_with_warnings);
    EXPECT_EQ(report.counts.skipped, 1u);
    // Alpha and Beta together hold 9 messages, the total the dry run above reports for its output.
    // The skipped file adds nothing to it.
    EXPECT_EQ(report.counts.input_items, 9u);
    EXPECT_TRUE(report.outputs.empty());
    ASSERT_EQ(report.checks.size(), 1u);
    EXPECT_EQ(report.checks[0].name, "merged store built and reconciled in memory (dry run)");
    ASSERT_EQ(report.warnings.size(), 2u);
    EXPECT_EQ(report.warnings[0].code, "PST-W301");
    EXPECT_EQ(report.warnings[0].item, beta);
    EXPECT_EQ(report.warnings[1].code, "PST-W306");
    // The skip note carries no input index (the "-" in the table of cases), so there is no path to
    // give as its item. The path is in the message text.
    EXPECT_FALSE(report.warnings[1].item.has_value());
    const JsonValue* lines = report.details.find("inputs");
    ASSERT_NE(lines, nullptr);
    // The first entry belongs to the skipped file: it keeps its place in the list with 0 messages
    // and the code of the error that a run stopping at the first failure would have returned.
    EXPECT_EQ(lines->items()[0].find("messages")->as_u64(), 0u);
    EXPECT_EQ(lines->items()[0].find("skipped")->find("code")->as_string(), "PST-G002");
}

}  // namespace
}  // namespace kelvane
