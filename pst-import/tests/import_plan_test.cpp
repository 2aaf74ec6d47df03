// The walk of the import's inputs over the real file system: folders by
// directory and MBOX file, kinds by extension or by a "From " start, the
// order of entries, folders merged by name, links not followed, the depth
// limit, the loose messages' "Imported" folder, the renamed "Deleted Items",
// and the import time on every message.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "import_fixtures.hpp"
#include "kelvane/pst-import/import_plan.hpp"
#include "kelvane/pst-import/import_verify.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

using namespace kelvane::testing;
namespace fs = std::filesystem;

// The subject is repeated in the body, so messages with different subjects also differ in content.
// The fixed Date header keeps the bytes the same from run to run.
std::string eml(const std::string& subject) {
    return "From: a@example.com\nSubject: " + subject + "\nDate: Wed, 01 Jan 2020 12:00:00 +0000\n\nbody of " +
           subject + "\n";
}

// `eml` already ends with a line break, so the extra one leaves an empty line before the next
// "From " line. An empty list gives an empty string, which is a mailbox of zero bytes.
std::string mbox(const std::vector<std::string>& subjects) {
    std::string out;
    for (const std::string& s : subjects) out += "From a@example.com Wed Jan  1 12:00:00 2020\n" + eml(s) + "\n";
    return out;
}

// The tree as lines "PATH: subject, subject", each folder before its
// children.
void tree_lines(const std::vector<PlanFolder>& folders, const std::string& parent, std::vector<std::string>& out) {
    // Top folders are passed an empty parent, so their paths start with a single slash. A folder
    // without messages still gets a line that ends at the colon, such as "/dir/empty:", which lets
    // the tests see empty folders too.
    for (const PlanFolder& f : folders) {
        std::string line = parent + "/" + f.name + ":";
        for (const PlanMessage& m : f.messages) line += " " + m.subject;
        out.push_back(line);
        tree_lines(f.children, parent + "/" + f.name, out);
    }
}

std::vector<std::string> tree(const ImportPlan& plan) {
    std::vector<std::string> out;
    tree_lines(plan.store.top_folders, "", out);
    return out;
}

// Paths are made relative to `base` so that the expected text does not depend on where the
// temporary directory lies. The plan's own order is kept, so comparing the whole vector also
// checks the order of the skips.
std::vector<std::string> skips(const ImportPlan& plan, const fs::path& base) {
    std::vector<std::string> out;
    for (const SkippedEntry& s : plan.details.skipped) {
        out.push_back(fs::path(s.origin.path).lexically_relative(base).string() + " " + s.code + " " + s.reason);
    }
    return out;
}

// Each call makes a new file system, so no directory listed for one plan is carried into the next.
ImportPlan gather(const std::vector<fs::path>& inputs, uint64_t import_time = 42) {
    PosixImportFileSystem fsys;
    ImportOptions options;
    options.store_name = "Store";
    options.import_time = import_time;
    return gather_import_plan(fsys, inputs, options);
}

// The plan built into a store image and verified against it.
std::expected<uint64_t, std::string> verify_in_memory(const ImportPlan& plan) {
    // The source is a view of the image's bytes and not a copy, so `image` has to stay alive until
    // the verification returns. A failed build comes back as the error text, in the same form as a
    // failed verification.
    auto image = build_store_image(plan.store);
    if (!image) return std::unexpected("build failed: " + image.error().to_string());
    return verify_import(plan, PstSource(std::span<const uint8_t>(*image)), standard_reader_limits());
}

// The tests compare the whole reason, so this must match the walk's wording to the letter.
constexpr std::string_view kUnsupported =
    "unsupported file type (expected .eml, .msg, .mbox, or an mbox without extension)";

TEST(ImportPlan, FoldersByDirectoryAndMboxWithLooseMessagesLast) {
    TempDir dir;
    const fs::path d = dir.path();
    write_file(d / "a.eml", eml("A"));
    write_file(d / "dir/x.eml", eml("X"));
    MsgMessage y;
    y.properties = {msg_text(kPidTagSubject, "Y")};
    write_file(d / "dir/sub/y.msg", msg_file_bytes(y));
    write_file(d / "b.mbox", mbox({"B1", "B2"}));
    fs::create_directories(d / "dir/empty");
    // Two kinds of emptiness are told apart: the mailbox of zero bytes becomes an empty folder and
    // is not skipped, while the .eml holding nothing but white space is skipped as empty input.
    write_file(d / "dir/none.mbox", "");
    write_file(d / "dir/blank.eml", "\r\n\n \t\r\n");

    const ImportPlan plan = gather({d / "a.eml", d / "dir", d / "b.mbox"});
    // Although a.eml is the first input, "Imported" comes after the folders of the later inputs.
    // Inside "dir" the child folders follow the byte order of their entries: empty, none.mbox,
    // sub.
    EXPECT_EQ(tree(plan), (std::vector<std::string>{"/dir: X", "/dir/empty:", "/dir/none:", "/dir/sub: Y", "/b: B1 B2",
                                                    "/Imported: A"}));
    // This list follows the order of reading, not the order of the tree: a.eml comes first though
    // its folder is last, and y.msg precedes x.eml because "sub" sorts before "x.eml". Messages of
    // a mailbox carry an index that counts from 1.
    std::vector<std::string> placed;
    for (const ImportedEntry& e : plan.details.imported) {
        placed.push_back(fs::path(e.origin.path).filename().string() +
                         (e.origin.index ? "#" + std::to_string(*e.origin.index) : "") + " " + e.folder);
    }
    EXPECT_EQ(placed, (std::vector<std::string>{"a.eml /Imported", "y.msg /dir/sub", "x.eml /dir", "b.mbox#1 /b",
                                                "b.mbox#2 /b"}));
    EXPECT_EQ(skips(plan, d), (std::vector<std::string>{"dir/blank.eml PST-E002 empty input"}));
    EXPECT_EQ(plan.details.folders, 6u);
    EXPECT_EQ(plan.store.name, "Store");
    // Every message, at every level, carries the import time.
    std::vector<const PlanFolder*> work;
    // The stack holds pointers into `plan`, which is const here, so they stay valid throughout the
    // loop. The order of the visits does not matter, since the loop checks each message by itself
    // and counts them.
    for (const PlanFolder& f : plan.store.top_folders) work.push_back(&f);
    size_t messages = 0;
    while (!work.empty()) {
        const PlanFolder* f = work.back();
        work.pop_back();
        for (const PlanMessage& m : f->messages) {
            EXPECT_EQ(m.import_time, 42u) << m.subject;
            ++messages;
        }
        for (const PlanFolder& c : f->children) work.push_back(&c);
    }
    // The five are A, X, Y, B1 and B2. The count also keeps the loop from passing without having
    // looked at a message.
    EXPECT_EQ(messages, 5u);
    // A failed verification holds an error and compares unequal to any number, so this checks
    // success and the count together.
    EXPECT_EQ(verify_in_memory(plan), 5u);

    // Without a loose top-level message there is no "Imported" folder.
    EXPECT_EQ(tree(gather({d / "b.mbox"})), (std::vector<std::string>{"/b: B1 B2"}));
}

TEST(ImportPlan, KindsByExtensionOrByTheFirstFiveBytes) {
    TempDir dir;
    const fs::path d = dir.path() / "in";
    struct Case {
        std::string name;
        std::string bytes;
        std::string outcome;  // a folder line, "Imported" for a loose message, or the skip code
    };
    // Known extensions match in any case, but an unknown one rules a file out even when it starts
    // with "From ", as NOTES.TXT shows; so does a bare trailing dot. Without an extension the
    // first five bytes decide, exactly: "from " fails on case, "From:" on the fifth byte, and
    // "From" is one byte short. A file of zero bytes without an extension is therefore
    // unsupported, not empty input. The mailbox named ".mbox" keeps that full name as its folder.
    const std::vector<Case> cases = {
        {"MAIL.EML", eml("upper eml"), "in"},
        {"Mail.MBX", mbox({"mbx"}), "/in/Mail: mbx"},
        {"box.Mbox", mbox({"mixed case"}), "/in/box: mixed case"},
        {"NOTES.TXT", "From a\n", "PST-E004"},
        {"trailing.", eml("dot"), "PST-E004"},
        {"plain", mbox({"sniffed"}), "/in/plain: sniffed"},
        {"lower", "from a@b Wed Jan  1 12:00:00 2020\n" + eml("no"), "PST-E004"},
        {"colon", "From: a@b\n\nx\n", "PST-E004"},
        {"short", "From", "PST-E004"},
        {"empty", "", "PST-E004"},
        {".mbox", mbox({"dot first"}), "/in/.mbox: dot first"},
    };
    for (const Case& c : cases) write_file(d / c.name, c.bytes);
    const ImportPlan plan = gather({d});
    const std::vector<std::string> lines = tree(plan);
    const std::vector<std::string> skipped = skips(plan, d);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The form of the outcome selects the check: a code starts with "PST-", a folder line
        // starts with a slash, and "in" stands for a message placed directly in the input
        // directory's folder.
        if (c.outcome.starts_with("PST-")) {
            EXPECT_NE(std::find(skipped.begin(), skipped.end(), c.name + " " + c.outcome + " " + std::string(kUnsupported)),
                      skipped.end());
        } else if (c.outcome == "in") {
            // A folder's line precedes those of its children, so the first line is that of "in"
            // itself.
            EXPECT_NE(lines.front().find("upper eml"), std::string::npos) << lines.front();
        } else {
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.outcome), lines.end());
        }
    }
    // Six of the eleven cases expect a skip, so this total shows that none of the other five was
    // skipped as well.
    EXPECT_EQ(skipped.size(), 6u);
}

TEST(ImportPlan, EntriesInByteOrderAndFoldersMergedByName) {
    TempDir dir;
    const fs::path d = dir.path();
    // The files are created out of order on purpose. By byte value the names sort as 1, B, C, _,
    // a, since the underscore lies between the upper and lower case letters.
    for (const char* name : {"C.eml", "a.eml", "B.eml", "_.eml", "1.eml"}) write_file(d / "one/Inbox" / name, eml(name));
    write_file(d / "two/Inbox/z.eml", eml("second input"));
    write_file(d / "two/Inbox/Sub/s.eml", eml("second sub"));
    write_file(d / "three/Inbox.mbox", mbox({"from mbox"}));
    write_file(d / "Imported/own.eml", eml("own"));
    write_file(d / "loose.eml", eml("loose"));
    // Names differ in case: two folders.
    write_file(d / "four/inbox/lower.eml", eml("lower case"));

    const ImportPlan plan = gather({d / "loose.eml", d / "Imported", d / "one/Inbox", d / "two/Inbox",
                                    d / "three/Inbox.mbox", d / "four/inbox"});
    // The loose message joins the input folder already named "Imported" and comes after that
    // folder's own message, although it was the first input. The merged "Inbox" takes its messages
    // input by input, so the sorting applies within one directory and not across the merged
    // folder.
    EXPECT_EQ(tree(plan), (std::vector<std::string>{
                              "/Imported: own loose",
                              "/Inbox: 1.eml B.eml C.eml _.eml a.eml second input from mbox",
                              "/Inbox/Sub: second sub",
                              "/inbox: lower case",
                          }));
    // The first entry is loose.eml, the first input; its recorded folder is the merged one.
    EXPECT_EQ(plan.details.imported.front().folder, "/Imported");
    const auto verified = verify_in_memory(plan);
    // Two messages in "Imported", seven in "Inbox", one in "Sub" and one in "inbox" make eleven.
    EXPECT_EQ(verified, 11u) << (verified ? "" : verified.error());
}

TEST(ImportPlan, LinksAreNotFollowedAndDeepTreesStopAtTheLimit) {
    TempDir dir;
    const fs::path d = dir.path();
    write_file(d / "in/target/t.eml", eml("target"));
    fs::create_directory_symlink("target", d / "in/link-to-dir");
    fs::create_symlink("target/t.eml", d / "in/link.eml");
    fs::path deep = d / "deep";
    // Level 0 is "deep" itself, so the loop fills the levels up to the limit and five more beyond
    // it, each with one message.
    for (uint32_t level = 0; level <= kImportMaxDirectoryDepth + 5; ++level) {
        write_file(deep / "m.eml", eml("level " + std::to_string(level)));
        deep /= "d";
    }
    // The link is given twice, once as an entry of "in" and once as an input of its own, and is
    // reported both times.
    const ImportPlan links = gather({d / "in", d / "in/link.eml"});
    EXPECT_EQ(tree(links), (std::vector<std::string>{"/in:", "/in/target: target"}));
    // "link-to-dir" comes before "link.eml" because the hyphen has a lower byte value than the
    // dot. The last line is the link named as an input.
    EXPECT_EQ(skips(links, d), (std::vector<std::string>{"in/link-to-dir PST-E005 symbolic link not followed",
                                                         "in/link.eml PST-E005 symbolic link not followed",
                                                         "in/link.eml PST-E005 symbolic link not followed"}));

    // The input is depth 0; the directory one level past the limit is
    // skipped by itself, and nothing below it is read.
    const ImportPlan plan = gather({d / "deep"});
    // Levels 0 up to and including the limit are read, one message each, hence the limit plus one.
    EXPECT_EQ(plan.details.imported.size(), kImportMaxDirectoryDepth + 1);
    ASSERT_EQ(plan.details.skipped.size(), 1u);
    const SkippedEntry& too_deep = plan.details.skipped[0];
    EXPECT_EQ(too_deep.code, "PST-E006");
    EXPECT_EQ(too_deep.reason, fmt::format("directory nested deeper than {}", kImportMaxDirectoryDepth));
    // One step more than the limit is appended to depth 0, which gives the first directory that is
    // refused.
    fs::path past_limit = d / "deep";
    for (uint32_t i = 0; i <= kImportMaxDirectoryDepth; ++i) past_limit /= "d";
    EXPECT_EQ(too_deep.origin.path, past_limit.string());
    EXPECT_EQ(plan.details.folders, kImportMaxDirectoryDepth + 1);
    // An MBOX file in the deepest directory walked still fits in the store.
    fs::path bottom = d / "deep";
    // Here the loop stops one step earlier and ends in the last directory that is still walked.
    for (uint32_t i = 0; i < kImportMaxDirectoryDepth; ++i) bottom /= "d";
    write_file(bottom / "last.mbox", mbox({"deepest"}));
    const ImportPlan with_mbox = gather({d / "deep"});
    // The mailbox adds one folder below the deepest directory and one message, so both this count
    // and the verified one grow from the limit plus one to the limit plus two.
    EXPECT_EQ(with_mbox.details.folders, kImportMaxDirectoryDepth + 2);
    EXPECT_EQ(verify_in_memory(with_mbox), kImportMaxDirectoryDepth + 2);
}

TEST(ImportPlan, ATopFolderNamedDeletedItemsIsRenamedSoThePlanVerifies) {
    TempDir dir;
    const fs::path d = dir.path();
    write_file(d / "Deleted Items/gone.eml", eml("gone"));
    write_file(d / "Deleted Items/Sub/deeper.eml", eml("deeper"));
    write_file(d / "Deleted Items.mbox", mbox({"boxed"}));
    // This input comes after the folder to be renamed, yet its name already counts as taken, so
    // the new name gets the number 3.
    write_file(d / "other/Deleted Items (2)/taken.eml", eml("taken"));
    write_file(d / "nested/Deleted Items/kept.eml", eml("kept"));

    const ImportPlan plan = gather({d / "Deleted Items", d / "Deleted Items.mbox", d / "other/Deleted Items (2)",
                                    d / "nested"});
    // The directory and the mailbox are merged into one folder that gets one new name. The same
    // name below "nested" stays, as the renaming concerns top folders.
    EXPECT_EQ(tree(plan), (std::vector<std::string>{"/Deleted Items (3): gone boxed", "/Deleted Items (3)/Sub: deeper",
                                                    "/Deleted Items (2): taken", "/nested:",
                                                    "/nested/Deleted Items: kept"}));
    // The recorded folder paths have to show the new name as well, also for a message in a
    // subfolder of the renamed folder.
    std::vector<std::string> folders;
    for (const ImportedEntry& e : plan.details.imported) folders.push_back(e.folder);
    // "Sub" sorts before "gone.eml" (upper case before lower case).
    EXPECT_EQ(folders, (std::vector<std::string>{"/Deleted Items (3)/Sub", "/Deleted Items (3)", "/Deleted Items (3)",
                                                 "/Deleted Items (2)", "/nested/Deleted Items"}));
    EXPECT_EQ(verify_in_memory(plan), 5u);

    // Left under its own name, such a folder could never verify beside the
    // store's own, empty Deleted Items.
    ImportPlan unrenamed = gather({d / "Deleted Items"});
    // The old name is put back in the store part of the plan alone, to show that the verification
    // refuses it.
    unrenamed.store.top_folders[0].name = "Deleted Items";
    const auto failed = verify_in_memory(unrenamed);
    // This has to stop the test on failure, because reading the error of a result that holds a
    // value is undefined.
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Deleted Items is not empty");
}

}  // namespace
}  // namespace kelvane
