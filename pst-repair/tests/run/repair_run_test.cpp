/*
 * Runs the whole repair on real files in temporary directories: a store is built in memory,
 * damaged, written out, repaired, and the result read back. The damage is done in two ways, by
 * editing the node list before the store is laid out or by changing bytes of the finished image.
 * The tests then compare the outcome's counts and placement, the envelope's warnings and errors,
 * and the folder tree of the recovered file. Some also hand the output to outside readers or go
 * through the JSON request interface. Refused and failed runs are checked for what they leave on
 * disk.
 */
#include "kelvane/pst-repair/run/repair_run.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

#include "../../../pst-merge/tests/reader_views.hpp"
#include "../repair_fixtures.hpp"
#include "kelvane/pst-cli/call_result.hpp"
#include "kelvane/pst-cli/run_request.hpp"
#include "kelvane/pst-reader/report/inspect.hpp"
#include "kelvane/pst-split/mailbox.hpp"
#include "pstcheck.hpp"
#include "samples.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

using namespace kelvane::testing;

// The store with Archive unreadable (its child Old is cut off) and the
// third Inbox message gone from the node B-tree.
std::vector<uint8_t> damaged_image() {
    // The NID is known only once the node list exists, so the callback stores it here for the byte
    // change made after the build.
    NodeId archive = 0;
    std::vector<uint8_t> image = build_store(repair_plan(), [&archive](std::vector<OutputNode>& nodes) {
        archive = folder_named(nodes, "Archive");
        remove_node(nodes, message_nids(nodes)[2]);
    });
    // The bit is flipped in the finished image, after build_store has written it, so nothing
    // recomputes the block to match. One flipped bit in Archive's data block is enough to make the
    // folder unreadable, and at() throws if the offset lies outside the image.
    image.at(data_block_offset(image, archive) + 5) ^= 0x40;
    return image;
}

// Walks the folder tree and collects the subjects under paths such as "Recovered folders/Old". The
// starting folder gets the empty path, so its children have no leading slash. A folder without
// messages gets no key at all. A message without a subject makes value() throw, so this suits
// stores whose subjects are known to be set. The recursion fills the shared map and ignores the
// returned copies.
std::map<std::string, std::vector<std::string>> subjects_by_folder(const MailboxFolder& f, const std::string& path,
                                                                   std::map<std::string, std::vector<std::string>>& out) {
    for (const MessageSummary& m : f.messages) out[path].push_back(m.subject.value());
    for (const MailboxFolder& c : f.children) subjects_by_folder(c, path.empty() ? c.name : path + "/" + c.name, out);
    return out;
}

// Reads a recovered file back with the normal reader. If opening or loading fails at any step the
// map is empty, so a caller that expects subjects fails on the comparison instead of here.
std::map<std::string, std::vector<std::string>> written_tree(const std::string& path) {
    auto file = open_input_file(path);
    if (!file) return {};
    auto pst = open_pst(PstSource(static_cast<const ReadAt&>(*file)), standard_reader_limits());
    if (!pst) return {};
    auto mailbox = load_mailbox(*pst);
    if (!mailbox) return {};
    std::map<std::string, std::vector<std::string>> out;
    // Picks the mail folder tree by its NID, not its name, and leaves the other children of the
    // root out. The name of that top folder does not appear in the paths, because the walk starts
    // with an empty one.
    for (const MailboxFolder& top : mailbox->root_folder.children)
        if (top.nid == mailbox->ipm_subtree_nid) subjects_by_folder(top, "", out);
    return out;
}

// A file that cannot be opened gives an empty vector, not an error, so callers check for emptiness
// or size before they rely on the bytes.
std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is closed when the function returns, so the file is complete on disk before the next
// call reads it.
void put_file(const std::string& path, const std::vector<uint8_t>& image) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
}

TEST(RepairRun, SameDamagedFileGivesByteIdenticalStores) {
    TempDir dir;
    const std::string source = dir.file("damaged.pst");
    put_file(source, damaged_image());
    const std::string first = dir.file("first.pst");
    const std::string second = dir.file("second.pst");
    ASSERT_TRUE(repair_pst_file(source, first, standard_reader_limits()).has_value());
    ASSERT_TRUE(repair_pst_file(source, second, standard_reader_limits()).has_value());
    const std::vector<uint8_t> a = file_bytes(first);
    // Two unreadable outputs would both come back empty and compare equal; this check rules that
    // out.
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(a == file_bytes(second));
}

// One message whose subnode tree contains itself among 100 sound ones: that
// message alone is lost, the other 100 are recovered.
TEST(RepairRun, LoopedNodeAmongHundredHealthyMessagesLeavesTheHundred) {
    std::vector<PlanMessage> messages;
    for (int i = 0; i < 100; ++i) messages.push_back(repair_message("healthy " + std::to_string(i)));
    // The looped message carries an attachment because a PST keeps attachments in the message's
    // subnode tree, which gives loop_subnode_tree a tree to work on.
    PlanMessage looped = repair_message("looped");
    PlanAttachment a;
    a.file_name = "loop.bin";
    a.data = std::vector<uint8_t>(2000, 0x33);
    a.mime_type = "application/octet-stream";
    looped.attachments.push_back(std::move(a));
    // Placed at index 50, with "healthy 0" to "healthy 49" before it and "healthy 50" to "healthy
    // 99" after it. A scan that stopped at the bad message would therefore lose half of the sound
    // ones. The callback below takes message_nids(nodes)[50] and relies on the NIDs following this
    // order.
    messages.insert(messages.begin() + 50, std::move(looped));
    NodeId looped_nid = 0;
    std::vector<uint8_t> image = build_store(viewer_plan({repair_folder("Inbox", std::move(messages))}, "Loop"),
                                             [&](std::vector<OutputNode>& nodes) { looped_nid = message_nids(nodes)[50]; });
    // The loop is put into the finished image, since it concerns how the blocks refer to each
    // other and not the content of the nodes.
    loop_subnode_tree(image, looped_nid);
    TempDir dir;
    const std::string source = dir.file("looped.pst");
    put_file(source, image);
    const std::string output = dir.file("recovered.pst");
    const RepairOutcome outcome = repair_pst_file(source, output, standard_reader_limits());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_EQ(outcome->status, RepairStatus::recovered);
    EXPECT_EQ(outcome->counts.messages_recovered, 100u);
    EXPECT_EQ(outcome->counts.messages_unrecoverable, 1u);
    auto tree = written_tree(output);
    ASSERT_EQ(tree["Inbox"].size(), 100u);
    // rfind with position 0 tests for a prefix, so "looped" would fail here. Together with the
    // size of 100 this shows that the bad message did not slip in.
    for (const std::string& subject : tree["Inbox"]) EXPECT_EQ(subject.rfind("healthy ", 0), 0u) << subject;
}

// The notes a scan of the damaged store leaves in its envelope, with their
// exact texts: the structural problems first, then the missing message, then
// the unreadable folder.
TEST(RepairRun, ScanOfDamagedStoreNotesEachDamage) {
    // The same damage as in damaged_image, made again here because the expected item texts need
    // the NIDs of both the lost message and the unreadable folder.
    NodeId third = 0, archive = 0;
    std::vector<uint8_t> image = build_store(repair_plan(), [&](std::vector<OutputNode>& nodes) {
        archive = folder_named(nodes, "Archive");
        third = message_nids(nodes)[2];
        remove_node(nodes, third);
    });
    image.at(data_block_offset(image, archive) + 5) ^= 0x40;
    TempDir dir;
    const std::string source = dir.file("damaged.pst");
    put_file(source, image);
    const RepairOutcome outcome = repair_pst_file(source, std::nullopt, standard_reader_limits());
    ASSERT_TRUE(outcome.has_value());
    const Envelope e = build_repair_envelope(source, std::nullopt, standard_reader_limits(), outcome);
    EXPECT_EQ(e.status, ReportStatus::passed_with_warnings);
    // Guards the size() - 2 and back() below, which would reach outside a shorter list.
    ASSERT_GE(e.warnings.size(), 2u);
    const ReportMessage& missing = e.warnings[e.warnings.size() - 2];
    EXPECT_EQ(missing.code, "PST-W401");
    EXPECT_EQ(missing.message, "message listed by its folder but missing from the file");
    EXPECT_EQ(missing.item, fmt::format("0x{:X} third", third));
    const ReportMessage& folder = e.warnings.back();
    ASSERT_EQ(outcome->unreadable_folders.size(), 1u);
    const Problem& bad = std::get<Unrecoverable>(outcome->unreadable_folders[0].status).problem;
    EXPECT_EQ(folder.code, bad.code);
    // The code stands in the code member once, not again at the head of the message.
    EXPECT_EQ(folder.message, "folder not readable: " + bad.message.substr(bad.code.size() + 2));
    // The substr above cuts off the code and the two characters ": ", so "PST-L001: bad heap"
    // would leave "bad heap". That is correct only if the message begins this way, which is
    // checked here.
    EXPECT_TRUE(bad.message.starts_with(bad.code + ": ")) << bad.message;
    // Archive's name could not be read, so the item ends with the space after the NID.
    EXPECT_EQ(folder.item, fmt::format("0x{:X} ", archive));
    // What comes before the last two warnings must be the structural problems in their own order.
    // Code and message joined again must give the original text, so splitting them loses nothing.
    // Writing i + 2 < size() avoids an unsigned subtraction.
    for (size_t i = 0; i + 2 < e.warnings.size(); ++i) {
        EXPECT_EQ(e.warnings[i].code, outcome->structural.at(i).code);
        EXPECT_EQ(e.warnings[i].code + ": " + e.warnings[i].message, outcome->structural.at(i).message);
        EXPECT_FALSE(e.warnings[i].item.has_value());
    }
    // Ties down the total, so no damage is noted twice or left out: the structural problems plus
    // one message and one folder.
    EXPECT_EQ(e.warnings.size(), outcome->structural.size() + 2);
}

TEST(RepairRun, DamagedStoreIsRecoveredVerifiedAndCommitted) {
    TempDir dir;
    const std::string source = dir.file("damaged.pst");
    {
        // The inner block closes the stream, so the whole image is on disk before the repair opens
        // it.
        std::ofstream out(source, std::ios::binary);
        const auto image = damaged_image();
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    const std::string output = dir.file("recovered.pst");
    const RepairOutcome outcome = repair_pst_file(source, output, standard_reader_limits());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_EQ(outcome->status, RepairStatus::recovered);
    // The plan has four messages. The third is gone from the node B-tree, which leaves "first",
    // "second" and "old one". The last is recovered although Archive, the parent of its folder, is
    // unreadable.
    EXPECT_EQ(outcome->counts.messages_recovered, 3u);
    EXPECT_EQ(outcome->counts.messages_missing, 1u);
    EXPECT_EQ(outcome->counts.folders_unreadable, 1u);
    EXPECT_EQ(outcome->output, output);
    // Old lost its parent when Archive became unreadable, so it counts as detached and shows up
    // below under "Recovered folders".
    ASSERT_EQ(outcome->placement.detached_folders.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(output));
    // The work is done under the ".partial" name; after success that name must be free again, or
    // it would block a later run.
    EXPECT_FALSE(std::filesystem::exists(output + ".partial"));

    auto tree = written_tree(output);
    EXPECT_EQ(tree["Inbox"], (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(tree["Recovered folders/Old"], std::vector<std::string>{"old one"});

    const Envelope e = build_repair_envelope(source, output, standard_reader_limits(), outcome);
    // A successful recovery of a damaged store still passes with warnings, because a message and a
    // folder were lost.
    EXPECT_EQ(e.status, ReportStatus::passed_with_warnings);
    EXPECT_EQ(e.counts.recovered, 3u);
    EXPECT_EQ(e.checks.size(), 5u);
    ASSERT_EQ(e.outputs.size(), 1u);
    EXPECT_EQ(e.outputs[0].message_count, 3u);

    // The same output again: refused, the committed file untouched.
    const RepairOutcome again = repair_pst_file(source, output, standard_reader_limits());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().to_string(), output + ": already exists; nothing was written");

    KV_REQUIRE_PSTCHECK();
    EXPECT_EQ(pstcheck_findings(output), std::vector<std::string>{});
    KV_REQUIRE_READERS();
    EXPECT_TRUE(pffinfo_opens(output));
    const ReaderView view = readpst_view(output);
    ASSERT_TRUE(view.ran);
    // A multiset keeps duplicates, so a message written twice would be noticed, while the order in
    // which the reader lists messages does not matter.
    std::multiset<std::pair<std::string, std::string>> messages;
    for (const auto& item : view.items)
        if (item.second.rfind("message ", 0) == 0) messages.insert(item);
    EXPECT_EQ(messages, (std::multiset<std::pair<std::string, std::string>>{{"Inbox", "message first"},
                                                                            {"Inbox", "message second"},
                                                                            {"Recovered folders/Old", "message old one"}}));
    const ReaderView pff = pffexport_view(output, "Top of Outlook data file");
    ASSERT_TRUE(pff.ran);
    size_t pff_messages = 0;
    // Adds 1 for an item in either of the two folders and 0 for one elsewhere, so the sum is the
    // number of items in the expected places.
    for (const auto& item : pff.items) pff_messages += item.first == "Inbox" || item.first == "Recovered folders/Old";
    EXPECT_EQ(pff_messages, 3u);
}

// A real store whose Calendar folder's property context opens but one of its
// subnodes fails its CRC: the folder cannot be copied whole, so it is
// unreadable (named, its message recovered into "Recovered items") and
// every other folder and message is recovered in place.
TEST(RepairRun, AFolderWhoseNodeDoesNotReadWholeIsUnreadableAndTheRestIsRecovered) {
    KV_REQUIRE_SAMPLES();
    std::vector<uint8_t> image = file_bytes(sample_pst("dist-list.pst"));
    // The bytes changed next are 0x7690 to 0x7693, so the image must reach past them. This also
    // stops the test if the sample could not be read and came back empty.
    ASSERT_GT(image.size(), 0x7694u);
    // XOR with a nonzero value changes each of the four bytes, whatever they were, so the block
    // cannot keep matching its CRC by chance.
    for (size_t i = 0; i < 4; ++i) image[0x7690 + i] ^= 0x5A;
    TempDir dir;
    const std::string source = dir.file("damaged.pst");
    put_file(source, image);
    const std::string output = dir.file("recovered.pst");
    const RepairOutcome outcome = repair_pst_file(source, output, standard_reader_limits());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_EQ(outcome->status, RepairStatus::recovered);
    // The appointment, the contact, the distribution list and the free/busy
    // item of a special folder.
    EXPECT_EQ(outcome->counts.messages_recoverable, 4u);
    EXPECT_EQ(outcome->counts.messages_recovered, 4u);
    // With the sum at 0, the only loss in this store is the folder itself; no message is given up
    // along with it.
    EXPECT_EQ(outcome->counts.messages_unrecoverable + outcome->counts.messages_missing, 0u);
    ASSERT_EQ(outcome->unreadable_folders.size(), 1u);
    const ScannedFolder& calendar = outcome->unreadable_folders[0];
    EXPECT_EQ(calendar.nid, 0x8122u);
    EXPECT_EQ(calendar.name, "Calendar");
    // The report keeps the problem text with its code in front; the envelope warning checked
    // further down shows it without.
    EXPECT_EQ(std::get<Unrecoverable>(calendar.status).problem,
              (Problem{"PST-N013", "PST-N013: block 0x1D8: CRC mismatch"}));
    // Two messages are left without a folder and go to "Recovered items". With the two in Contacts
    // they make up the 4 recovered messages.
    EXPECT_EQ(outcome->placement.orphaned_messages.size(), 2u);

    auto tree = written_tree(output);
    EXPECT_EQ(tree["Recovered items"].size(), 2u);
    EXPECT_EQ(tree["Contacts"].size(), 2u);
    // The tree has keys only for folders that hold messages, so what this shows is that no message
    // was written to a Calendar folder.
    EXPECT_FALSE(tree.contains("Calendar"));

    const Envelope e = build_repair_envelope(source, output, standard_reader_limits(), outcome);
    EXPECT_EQ(e.status, ReportStatus::passed_with_warnings);
    ASSERT_FALSE(e.warnings.empty());
    EXPECT_EQ(e.warnings.back().message, "folder not readable: block 0x1D8: CRC mismatch");
    // Here the name could be read even though the folder could not be copied, so it follows the
    // NID, unlike an item that ends after the space.
    EXPECT_EQ(e.warnings.back().item, "0x8122 Calendar");

    KV_REQUIRE_PSTCHECK();
    EXPECT_EQ(pstcheck_findings(output), std::vector<std::string>{});
    KV_REQUIRE_READERS();
    // readpst reads in the recovered file what it reads in the sample, the
    // Calendar's item in "Recovered items".
    const auto items_in = [](const ReaderView& view, const std::string& folder) {
        // Collected as a multiset per folder, so the comparisons below ignore the listing order
        // but not repeated items.
        std::multiset<std::string> items;
        for (const auto& [path, item] : view.items)
            if (path == folder) items.insert(item);
        return items;
    };
    const ReaderView original = readpst_view(sample_pst("dist-list.pst"));
    const ReaderView view = readpst_view(output);
    ASSERT_TRUE(original.ran && view.ran);
    // Without this, the next comparison would also hold if the reader found nothing in either
    // file.
    EXPECT_FALSE(items_in(original, "Calendar").empty());
    EXPECT_EQ(items_in(view, "Recovered items"), items_in(original, "Calendar"));
    EXPECT_EQ(items_in(view, "Contacts"), items_in(original, "Contacts"));
}

// An output name that is not UTF-8 is created with its own bytes, not with
// the replacement characters its display text carries.
TEST(RepairRun, AnOutputNameThatIsNotUtf8KeepsItsBytes) {
    TempDir dir;
    const std::string source = dir.file("damaged.pst");
    put_file(source, damaged_image());
    // The byte 0xE9 begins a multi-byte sequence in UTF-8, so with "c" or "r" after it the name is
    // not valid. The literal is split because a hex escape takes in every hex digit that follows:
    // unsplit, the "c" of "cup" would become part of the escape.
    const std::string output = dir.file("r\xe9" "cup\xe9" "r\xe9" ".pst");
    const RepairOutcome outcome = repair_pst_file(source, output, standard_reader_limits());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_TRUE(std::filesystem::exists(output));
    // EF BF BD is the UTF-8 form of the replacement character U+FFFD. A file of this name would
    // mean that the display text had been used as the path.
    EXPECT_FALSE(std::filesystem::exists(dir.file("r\xef\xbf\xbd" "cup\xef\xbf\xbd" "r\xef\xbf\xbd" ".pst")));
}

// The calls share one directory, and some build on files that earlier steps left there, such as
// taken.pst, so their order matters.
TEST(RepairRun, RefusalsAndRunsThatWriteNothing) {
    TempDir dir;
    const std::string damaged = dir.file("damaged.pst");
    const std::string healthy = dir.file("healthy.pst");
    const std::string protected_store = dir.file("protected.pst");
    auto put = [](const std::string& path, const std::vector<uint8_t>& image) {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    };
    put(damaged, damaged_image());
    put(healthy, build_store(repair_plan()));
    // This property on the message store is what makes the reader treat the store as
    // password-protected; the last run of the test expects that refusal.
    put(protected_store, build_store(repair_plan(), [](std::vector<OutputNode>& nodes) {
            set_properties(nodes, nid::kMessageStore, {long_property(0x67FF, 0x1234)});
        }));
    const ReaderLimits limits = standard_reader_limits();

    const RepairOutcome scan_only = repair_pst_file(damaged, std::nullopt, limits);
    ASSERT_TRUE(scan_only.has_value());
    EXPECT_EQ(scan_only->status, RepairStatus::scan_only);
    EXPECT_FALSE(scan_only->output.has_value());

    const std::string taken = dir.file("taken.pst");
    put(taken, {1, 2, 3});
    // The output name is already taken, yet the run succeeds: with no damage there is nothing to
    // write, so the existing file is no obstacle.
    const RepairOutcome healthy_run = repair_pst_file(healthy, taken, limits);
    ASSERT_TRUE(healthy_run.has_value());
    EXPECT_EQ(healthy_run->status, RepairStatus::no_damage);

    // The same taken name is refused once the source is damaged and a recovered file would have to
    // be written.
    const RepairOutcome exists = repair_pst_file(damaged, taken, limits);
    ASSERT_FALSE(exists.has_value());
    EXPECT_STREQ(exists.error().code(), "PST-R004");

    // The final name p.pst is free here. A leftover partial file alone is enough to refuse the
    // run, so the work of an earlier run is not overwritten.
    put(dir.file("p.pst.partial"), {1});
    EXPECT_FALSE(repair_pst_file(damaged, dir.file("p.pst"), limits).has_value());

    // The "." makes the path differ as text while it still leads to the source. The error is
    // PST-R003 and not "already exists", so the comparison with the source comes before the check
    // for an existing file.
    const RepairOutcome same = repair_pst_file(damaged, (dir.path() / "." / "damaged.pst").string(), limits);
    ASSERT_FALSE(same.has_value());
    EXPECT_STREQ(same.error().code(), "PST-R003");

    // A path that ends in ".." names a directory, which leaves no file name to create.
    const RepairOutcome no_name = repair_pst_file(damaged, (dir.path() / "..").string(), limits);
    ASSERT_FALSE(no_name.has_value());
    EXPECT_EQ(no_name.error().to_string(), (dir.path() / "..").string() + ": no file name");

    // A source that does not exist falls under the same code as one that cannot be repaired,
    // PST-R001.
    const RepairOutcome missing = repair_pst_file(dir.file("absent.pst"), std::nullopt, limits);
    ASSERT_FALSE(missing.has_value());
    EXPECT_STREQ(missing.error().code(), "PST-R001");

    const RepairOutcome refused = repair_pst_file(protected_store, dir.file("out.pst"), limits);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(),
              "cannot be repaired by this version: PST-M008: the PST is password-protected; opening it is refused "
              "(MS-PST 2.4.3.3)");
    // The refusal comes before an output is created.
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.pst")));
}

// The recovered file cannot be created (its directory is a file): PST-R004
// with the output path and the writer's reason, and nothing written. An
// output that is a link to the source is not the source by repair's rule
// (only the output's directory is resolved): it is refused as taken.
TEST(RepairRun, AnOutputThatCannotBeCreatedOrIsTaken) {
    TempDir dir;
    const std::string source = dir.file("damaged.pst");
    put_file(source, damaged_image());
    put_file(dir.file("blocker"), {1});
    // Uses a regular file as if it were a directory, so creating the output fails in the system
    // call and not in a check made beforehand.
    const std::string out = dir.file("blocker") + "/recovered.pst";
    const RepairOutcome blocked = repair_pst_file(source, out, standard_reader_limits());
    ASSERT_FALSE(blocked.has_value());
    EXPECT_STREQ(blocked.error().code(), "PST-R004");
    // The path appears twice: once from the repair error and once inside the writer's own PST-X007
    // text. The ending is the system's text for error 20, ENOTDIR on Linux.
    EXPECT_EQ(blocked.error().to_string(), out + ": PST-X007: " + out + ": Not a directory (os error 20)");

    const std::string link = dir.file("link.pst");
    // The link leads to the source, but its own file name differs, and the name is not followed
    // when source and output are compared.
    std::filesystem::create_symlink(source, link);
    const RepairOutcome linked = repair_pst_file(source, link, standard_reader_limits());
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().to_string(), link + ": already exists; nothing was written");
    // Counting the directory entries also catches a stray ".partial" file, whatever its name.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 3u);  // the source, the blocker and the link
}

// These helpers put quotes around the strings and escape quotes, newlines and backslashes, so a
// value stays on one line inside an error text. The Some("...") form turns up again in the
// verification failure text, where a missing value would read None.
TEST(RepairRun, FailureTextsShowValuesInDebugForm) {
    EXPECT_EQ(debug_optional_text(std::nullopt), "None");
    EXPECT_EQ(debug_optional_text(std::string("PST-N005")), "Some(\"PST-N005\")");
    EXPECT_EQ(debug_problem(Problem{"PST-N005", "a \"b\"\n\\"}),
              "Problem { code: \"PST-N005\", message: \"a \\\"b\\\"\\n\\\\\" }");
}

TEST(RepairRun, RunRequestScansOrRecovers) {
    TempDir dir;
    const std::string source = dir.file("damaged.pst");
    {
        std::ofstream out(source, std::ios::binary);
        const auto image = damaged_image();
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    const std::string output = dir.file("fixed.pst");
    // The paths are pasted into the JSON without escaping, which works as long as the temporary
    // directory has no quotes or backslashes in its name. An output is named on purpose: dry_run
    // must keep it from being created.
    const std::string dry = R"({"op":"repair","dry_run":true,"out":")" + output + R"(","input":")" + source + R"("})";
    const CallResult scanned = run_request(dry);
    // Status 3 is the exit code for a pass with warnings, not a failure.
    EXPECT_EQ(scanned.status, 3) << scanned.text;
    // The space after the colon belongs to the output of run_request; the compact JSON style used
    // in the report tests has none.
    EXPECT_NE(scanned.text.find(R"("status": "scan_only")"), std::string::npos) << scanned.text;
    EXPECT_NE(scanned.text.find(R"("code": "PST-W401")"), std::string::npos) << scanned.text;
    EXPECT_FALSE(std::filesystem::exists(output));
    EXPECT_FALSE(std::filesystem::exists(output + ".partial"));

    // The same request without dry_run, so the difference in the result comes from that flag
    // alone.
    const std::string real = R"({"op":"repair","out":")" + output + R"(","input":")" + source + R"("})";
    const CallResult recovered = run_request(real);
    EXPECT_EQ(recovered.status, 3) << recovered.text;
    EXPECT_NE(recovered.text.find(R"("status": "recovered")"), std::string::npos) << recovered.text;
    EXPECT_NE(recovered.text.find(R"("messages_recovered": 3)"), std::string::npos) << recovered.text;
    EXPECT_TRUE(std::filesystem::exists(output));
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

using namespace kelvane::testing;

// A folder cut off the tree is damage by itself: the scan notes where the
// tree breaks, the report is no longer "no damage", and the recovery puts
// the folder below "Recovered folders".
TEST(RepairRun, AFolderCutOffTheTreeIsDamage) {
    // Each case has an edit that breaks the tree and a function that builds the expected problem
    // text. The text needs the NIDs, which are known only from the built node list, so it cannot
    // be a constant.
    struct Case {
        const char* name;
        std::function<void(std::vector<OutputNode>&)> edit;
        std::function<std::string(const std::vector<OutputNode>&)> text;
        const char* code;
    };
    const Case cases[] = {
        {"parent missing",
         [](std::vector<OutputNode>& nodes) { set_parent(nodes, folder_named(nodes, "Archive"), 0x7FFE2); },
         [](const std::vector<OutputNode>& nodes) {
             return fmt::format("PST-M001: parent folder node 0x7FFE2 not found (in node 0x{:X})",
                                folder_named(nodes, "Archive"));
         },
         "PST-M001"},
        {"parents in a cycle",
         [](std::vector<OutputNode>& nodes) { set_parent(nodes, folder_named(nodes, "Archive"), folder_named(nodes, "Old")); },
         [](const std::vector<OutputNode>& nodes) {
             // Archive and Old are each other's parent here, so either could be named. The scan
             // reports the one with the lower NID, which min() picks without assuming how the NIDs
             // were given out.
             return fmt::format("PST-M006: folder 0x{:X} appears twice in the tree",
                                std::min(folder_named(nodes, "Archive"), folder_named(nodes, "Old")));
         },
         "PST-M006"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        // Both functions run inside the callback, the one place where the node list is at hand;
        // the text is kept outside for the comparisons after the scan.
        std::vector<uint8_t> image = build_store(repair_plan(), [&](std::vector<OutputNode>& nodes) {
            c.edit(nodes);
            text = c.text(nodes);
        });
        TempDir dir;
        const std::string source = dir.file("cut.pst");
        put_file(source, image);
        const RepairOutcome scanned = repair_pst_file(source, std::nullopt, standard_reader_limits());
        ASSERT_TRUE(scanned.has_value());
        EXPECT_EQ(scanned->status, RepairStatus::scan_only);
        // Compares the whole list, so the break must be noted exactly once and not again for the
        // child folder.
        EXPECT_EQ(scanned->structural, (std::vector<Problem>{Problem{c.code, text}}));
        const Envelope e = build_repair_envelope(source, std::nullopt, standard_reader_limits(), scanned);
        EXPECT_EQ(e.status, ReportStatus::passed_with_warnings);
        EXPECT_EQ(report_status_exit_code(e.status), 3);
        ASSERT_EQ(e.warnings.size(), 1u);
        EXPECT_EQ(e.warnings[0].code, c.code);
        // The code is split off into its own member; joined again, the two parts must give the
        // text of the scan.
        EXPECT_EQ(e.warnings[0].code + ": " + e.warnings[0].message, text);

        const std::string output = dir.file("recovered.pst");
        const RepairOutcome recovered = repair_pst_file(source, output, standard_reader_limits());
        ASSERT_TRUE(recovered.has_value()) << recovered.error().to_string();
        // No message was damaged, so the four of the plan are recovered.
        EXPECT_EQ(recovered->counts.messages_recovered, 4u);
        // Archive and Old are both cut off, but one entry is enough: Old stays below Archive and
        // moves with it. The path "Recovered folders/Archive/Old" below shows the same, also for
        // the cycle, where the link from Archive back to Old is dropped.
        EXPECT_EQ(recovered->placement.detached_folders.size(), 1u);
        auto tree = written_tree(output);
        EXPECT_EQ(tree["Recovered folders/Archive/Old"], std::vector<std::string>{"old one"});
    }
}

// Two messages of 60,000 subnodes each: either fits the file's subnode
// entry budget alone, both do not, so a file holding both fails inspection.
// The first is recovered; the second is reported unrecoverable with the
// budget's error, and the recovered file passes inspection.
TEST(RepairRun, MessagesPastTheFileSubnodeBudgetAreNotCopied) {
    NodeId first = 0, second = 0;
    std::vector<uint8_t> image = build_store(repair_plan(), [&](std::vector<OutputNode>& nodes) {
        const std::vector<NodeId> messages = message_nids(nodes);
        // The first and the third message are made large, with the ordinary second one between
        // them. That one must still be recovered.
        first = messages[0];
        second = messages[2];
        for (OutputNode& n : nodes) {
            if (n.nid != first && n.nid != second) continue;
            // Two times 60,000 entries make 120,000, past the budget of 100,000, while 60,000
            // alone fit. The low five bits of a NID hold its type and are the same throughout; the
            // index above them changes with i, so no NID repeats within a message.
            for (uint32_t i = 0; i < 60'000; ++i)
                n.subnodes.emplace_back(NodeId{((0x4000u + i) << 5) | 0x05}, DataChunks{std::vector<uint8_t>(4, 0x44)});
        }
    });
    TempDir dir;
    const std::string source = dir.file("large.pst");
    put_file(source, image);
    {
        auto file = open_input_file(source);
        ASSERT_TRUE(file.has_value());
        // Makes sure that the source really is over the budget; otherwise the rest of the test
        // would prove nothing. The block around it closes the file before the repair starts.
        EXPECT_EQ(inspect_pst(source, *file, standard_reader_limits()).status, InspectStatus::failed);
    }
    const std::string output = dir.file("recovered.pst");
    const RepairOutcome outcome = repair_pst_file(source, output, standard_reader_limits());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_EQ(outcome->status, RepairStatus::recovered);
    // "first", "second" and "old one": running out of budget on one message does not end the run
    // for the small ones.
    EXPECT_EQ(outcome->counts.messages_recovered, 3u);
    ASSERT_EQ(outcome->unrecoverable_messages.size(), 1u);
    // The messages are charged in order, so the later of the two large ones is the one given up.
    EXPECT_EQ(outcome->unrecoverable_messages[0].nid, second);
    const Problem budget{"PST-N011", "PST-N011: more than 100000 subnode entries read in this file"};
    EXPECT_EQ(std::get<Unrecoverable>(outcome->unrecoverable_messages[0].status).problem, budget);

    const Envelope e = build_repair_envelope(source, output, standard_reader_limits(), outcome);
    // A single warning, so the budget error is not noted as a structural problem as well.
    ASSERT_EQ(e.warnings.size(), 1u);
    EXPECT_EQ(e.warnings[0].code, "PST-N011");
    EXPECT_EQ(e.warnings[0].message, "message not recoverable: more than 100000 subnode entries read in this file");
    EXPECT_EQ(e.warnings[0].item, fmt::format("0x{:X} third", second));

    auto written = open_input_file(output);
    ASSERT_TRUE(written.has_value());
    // The reason for leaving the message out: with both copied, the output would fail the same
    // inspection as the source.
    EXPECT_EQ(inspect_pst(output, *written, standard_reader_limits()).status, InspectStatus::passed);
    auto tree = written_tree(output);
    EXPECT_EQ(tree["Inbox"], (std::vector<std::string>{"first", "second"}));
}

// A recovery that cannot be proven: under a table row limit that each of the
// source's folders keeps, the orphans of two unreadable folders gathered in
// "Recovered items" make a contents table past it. The run fails with
// PST-R002 and its text, the envelope with the failed check; the final name
// is never created, the proven-incomplete ".partial" file stays for the user,
// and a later run to the same output is refused until it is removed.
TEST(RepairRun, AVerificationFailureLeavesNothingUnderTheFinalName) {
    // Thirty messages in each of two folders: under the limit of 40 rows set below they fit one by
    // one, but the 60 orphans together do not.
    std::vector<PlanMessage> a, b;
    for (int i = 0; i < 30; ++i) a.push_back(repair_message("a " + std::to_string(i)));
    for (int i = 0; i < 30; ++i) b.push_back(repair_message("b " + std::to_string(i)));
    NodeId first = 0, second = 0;
    // The NIDs of both folders are taken during the build, because the byte changes that follow
    // need them to find the data blocks.
    std::vector<uint8_t> image =
        build_store(viewer_plan({repair_folder("One", std::move(a)), repair_folder("Two", std::move(b))}, "Rows"),
                    [&](std::vector<OutputNode>& nodes) {
                        first = folder_named(nodes, "One");
                        second = folder_named(nodes, "Two");
                    });
    image.at(data_block_offset(image, first) + 5) ^= 0x40;
    image.at(data_block_offset(image, second) + 5) ^= 0x40;
    TempDir dir;
    const std::string source = dir.file("rows.pst");
    put_file(source, image);
    ReaderLimits limits = standard_reader_limits();
    // Changes a local copy of the limits. The same copy goes to the repair, the envelope and the
    // second run, so the source is read and the output verified under one limit.
    limits.max_table_rows = 40;
    const std::string output = dir.file("recovered.pst");
    const RepairOutcome outcome = repair_pst_file(source, output, limits);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_STREQ(outcome.error().code(), "PST-R002");
    // The inner code is the reader's, for the row limit passed in the recovered file; PST-R002 is
    // the code of the repair run itself.
    EXPECT_EQ(outcome.error().to_string(), "verification failed: recovered file fails inspection: Some(\"PST-N011\")");
    EXPECT_FALSE(std::filesystem::exists(output));
    // The file is complete enough to look at but not proven, so it stays under the partial name,
    // where it cannot be taken for a good result.
    EXPECT_TRUE(std::filesystem::exists(output + ".partial"));

    const Envelope e = build_repair_envelope(source, output, limits, outcome);
    EXPECT_EQ(e.status, ReportStatus::failed);
    // Exit code 1 sets a failed run apart from a pass with warnings, which gives 3.
    EXPECT_EQ(report_status_exit_code(e.status), 1);
    ASSERT_EQ(e.checks.size(), 1u);
    EXPECT_EQ(e.checks[0].name, "recovered file verified");
    EXPECT_FALSE(e.checks[0].passed);
    // The failed check and the error entry carry the same text, so a reader of either one sees the
    // reason.
    EXPECT_EQ(e.checks[0].detail, outcome.error().to_string());
    ASSERT_EQ(e.errors.size(), 1u);
    EXPECT_EQ(e.errors[0].code, "PST-R002");
    EXPECT_EQ(e.errors[0].message, outcome.error().to_string());

    const RepairOutcome again = repair_pst_file(source, output, limits);
    ASSERT_FALSE(again.has_value());
    // The name that stands in the way is the partial file the failed run left.
    EXPECT_EQ(again.error().to_string(), output + ".partial: already exists; nothing was written");
    // The refused second run must not turn the leftover partial file into the final one.
    EXPECT_FALSE(std::filesystem::exists(output));
}

// The texts of the refusals that are not covered by a run above.
TEST(RepairRun, RefusalTexts) {
    TempDir dir;
    const std::string not_pst = dir.file("text.pst");
    // The file can be read but holds nothing but the letter x, so the refusal is about the
    // signature and not about opening the file.
    put_file(not_pst, std::vector<uint8_t>(4096, 'x'));
    const RepairOutcome refused = repair_pst_file(not_pst, dir.file("out.pst"), standard_reader_limits());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(),
              "cannot be repaired by this version: PST-H001: not a PST file (signature !BDN missing)");
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.pst")));
    // The refusal comes before the work file is created, so the output name stays usable for
    // another run.
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.pst.partial")));

    const std::string damaged = dir.file("damaged.pst");
    put_file(damaged, damaged_image());
    const std::string same = (dir.path() / "." / "damaged.pst").string();
    const RepairOutcome is_source = repair_pst_file(damaged, same, standard_reader_limits());
    ASSERT_FALSE(is_source.has_value());
    // The text shows the output path as it was given, with the "." in it, not in its resolved
    // form.
    EXPECT_EQ(is_source.error().to_string(), "output " + same + " is the source");
    const Envelope e = build_repair_envelope(damaged, same, standard_reader_limits(), is_source);
    EXPECT_EQ(e.status, ReportStatus::failed);
    // The run ended before there was a recovered file to verify, so no check is listed, not even a
    // failed one.
    EXPECT_TRUE(e.checks.empty());
    ASSERT_EQ(e.errors.size(), 1u);
    EXPECT_EQ(e.errors[0].code, "PST-R003");
}

}  // namespace
}  // namespace kelvane
