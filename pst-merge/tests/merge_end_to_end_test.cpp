// merge and convert from end to end, through kv_run's request worker and the
// command line's runner: the written store passes the structural checker,
// opens in pffinfo, pffexport and readpst with every input item under its
// planned folder, has hierarchy rows that agree with its folders, comes with
// an envelope whose counts match, and repeats byte for byte.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kelvane/pst-cli/args.hpp"
#include "kelvane/pst-cli/command_runner.hpp"
#include "kelvane/pst-cli/command_table.hpp"
#include "kelvane/pst-cli/run_request.hpp"
#include "merge_scenarios.hpp"
#include "reader_views.hpp"
#include "pstcheck.hpp"
#include "samples.hpp"
#include "v36_store.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

using namespace kelvane::testing;
namespace fs = std::filesystem;

struct Input {
    std::string file;                                       // name in the work directory, or a sample path
    std::vector<uint8_t> bytes;                             // written to the file when not empty
    std::function<std::string(const std::string&)> place;  // its folders in the output; none: skipped
};

std::string same(const std::string& path) { return path; }
std::function<std::string(const std::string&)> below(std::string container) {
    return [container](const std::string& path) { return path.empty() ? container : container + "/" + path; };
}
std::function<std::string(const std::string&)> renamed(std::map<std::string, std::string> names) {
    return [names](const std::string& path) {
        const auto slash = path.find('/');
        const std::string top = path.substr(0, slash);
        const auto it = names.find(top);
        if (it == names.end()) return path;
        return slash == std::string::npos ? it->second : it->second + path.substr(slash);
    };
}

// The name of the store's IPM subtree folder, as the store names it.
std::string ipm_folder_name(const fs::path& file) {
    auto opened = open_store_image(read_whole_file(file));
    if (!opened) return {};
    auto mailbox = load_mailbox(opened->file);
    if (!mailbox) return {};
    for (const MailboxFolder& top : mailbox->root_folder.children)
        if (top.nid == mailbox->ipm_subtree_nid) return top.name;
    return {};
}

ReaderView reader_view(const fs::path& file, bool pff) {
    return pff ? pffexport_view(file, ipm_folder_name(file)) : readpst_view(file);
}

enum class Through { kv_run, command_line };

struct Outcome {
    int exit_code = -1;
    nlohmann::json report;
};

Outcome run_through(Through through, const std::string& op, const std::vector<std::string>& inputs,
                    const fs::path& out, const std::map<std::string, std::string>& options) {
    Outcome outcome;
    if (through == Through::kv_run) {
        nlohmann::json request = {{"op", op}, {"out", out.string()}};
        if (op == "convert") {
            request["input"] = inputs.front();
        } else {
            request["inputs"] = inputs;
        }
        for (const auto& [k, v] : options) request[k] = v;
        const CallResult result = run_request(request.dump());
        outcome.exit_code = result.status;
        outcome.report = nlohmann::json::parse(result.text);
        return outcome;
    }
    std::vector<std::string> args = {"--out", out.string()};
    for (const auto& [k, v] : options) {
        std::string name = k;
        std::replace(name.begin(), name.end(), '_', '-');
        args.push_back("--" + name);
        args.push_back(v);
    }
    args.push_back("--");
    args.insert(args.end(), inputs.begin(), inputs.end());
    auto parsed = parse_command_args(*find_command(op), args);
    EXPECT_TRUE(parsed.has_value()) << parsed.error();
    auto ran = run_command(op, *parsed);
    EXPECT_TRUE(ran.has_value()) << ran.error();
    outcome.exit_code = ran->exit_code;
    outcome.report = nlohmann::json::parse(ran->json);
    return outcome;
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        KV_REQUIRE_PSTCHECK();
    }

    std::string place_input(const Input& input) const {
        if (input.bytes.empty()) return input.file;
        const fs::path path = dir_ / input.file;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(input.bytes.data()), static_cast<std::streamsize>(input.bytes.size()));
        return path.string();
    }

    // Runs the operation twice into two outputs and checks the first, which
    // stays in first_; `left_out` messages of the inputs are meant to stay
    // out of the output.
    void check(Through through, const std::string& op, const std::vector<Input>& inputs,
               const std::map<std::string, std::string>& options, int expected_exit, uint64_t left_out = 0) {
        std::vector<std::string> paths;
        for (const Input& i : inputs) paths.push_back(place_input(i));
        const fs::path out = dir_ / "out.pst";
        first_ = run_through(through, op, paths, out, options);
        const Outcome& first = first_;
        ASSERT_EQ(first.exit_code, expected_exit) << first.report.dump(2);
        ASSERT_TRUE(fs::exists(out));
        EXPECT_FALSE(fs::exists(out.string() + ".partial"));

        // The same inputs again give the same bytes.
        fs::create_directory(dir_ / "again");
        const fs::path again = dir_ / "again" / "out.pst";
        EXPECT_EQ(run_through(through, op, paths, again, options).exit_code, expected_exit);
        EXPECT_EQ(read_whole_file(again), read_whole_file(out));

        // The envelope's counts: every loaded input's messages, all in the
        // output but those left out.
        const nlohmann::json& details = first.report["details"];
        uint64_t loaded_messages = 0, skipped = 0;
        for (const auto& line : details["inputs"]) {
            loaded_messages += line["messages"].get<uint64_t>();
            skipped += line["skipped"].is_null() ? 0 : 1;
        }
        EXPECT_EQ(details["output"]["left_out"], left_out);
        loaded_messages -= left_out;
        EXPECT_EQ(details["output"]["messages"], loaded_messages);
        EXPECT_EQ(first.report["counts"]["output_items"], loaded_messages);
        EXPECT_EQ(first.report["counts"]["skipped"], skipped);
        ASSERT_EQ(first.report["outputs"].size(), 1u);
        EXPECT_EQ(first.report["outputs"][0]["message_count"], loaded_messages);
        EXPECT_EQ(first.report["outputs"][0]["sha256"], details["output"]["sha256"]);

        EXPECT_EQ(pstcheck_findings(out), std::vector<std::string>{});
        auto opened = open_store_image(read_whole_file(out));
        ASSERT_TRUE(opened);
        auto mailbox = load_mailbox(opened->file);
        ASSERT_TRUE(mailbox.has_value());
        expect_hierarchy_rows_agree(opened->file, mailbox->root_folder);

        // The independent readers: the base as it was, every later input's
        // items under their planned folders.
        EXPECT_TRUE(pffinfo_opens(out));
        for (bool pff : {true, false}) {
            SCOPED_TRACE(pff ? "pffexport" : "readpst");
            ReaderView expected;
            expected.ran = true;
            bool base = op == "merge";
            for (size_t i = 0; i < inputs.size(); ++i) {
                if (!inputs[i].place) continue;
                const ReaderView input = reader_view(paths[i], pff);
                ASSERT_TRUE(input.ran) << paths[i];
                add_view(expected, base ? input : mapped_view(input, inputs[i].place));
                base = false;
            }
            const ReaderView output = reader_view(out, pff);
            EXPECT_EQ(output.folders, expected.folders);
            EXPECT_TRUE(output.items == expected.items) << "items differ";
        }
    }

    const TempDir temp_;
    const fs::path dir_ = temp_.path();
    Outcome first_;
};

// What pypff shows of every message of a store, one line each
// (pypff_messages.py), sorted.
std::vector<std::string> pypff_messages(const fs::path& file) {
    const fs::path script = fs::path(__FILE__).parent_path() / "pypff_messages.py";
    const fs::path listing = file.string() + ".pypff";
    const std::string command = "timeout 120 /usr/bin/python3 " + shell_quoted(script) + " " + shell_quoted(file) + " >" +
                                shell_quoted(listing) + " 2>&1";
    const int status = std::system(command.c_str());
    std::vector<std::string> lines;
    std::istringstream in(slurp(listing));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    fs::remove(listing);
    if (status != 0) lines.push_back("pypff failed");
    std::sort(lines.begin(), lines.end());
    return lines;
}

// What pffexport shows of every attached message of a store, one line each,
// sorted: its subject, its body's first line and the files of its
// attachments.
std::vector<std::string> pffexport_attached(const fs::path& file) {
    const TempDir work_dir;
    const fs::path work = work_dir.path();
    const fs::path target = work / "x";
    std::vector<std::string> lines;
    const std::string command = "pffexport -q -t " + shell_quoted(target) + " " + shell_quoted(file) + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) lines.push_back("pffexport failed");
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(target.string() + ".export", ec); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path dir = it->path();
        if (!it->is_directory() || dir.parent_path().filename().string().rfind("Attachment", 0) != 0 ||
            dir.filename().string().rfind("Message", 0) != 0) {
            continue;
        }
        std::string subject, body;
        std::istringstream headers(slurp(dir / "OutlookHeaders.txt"));
        for (std::string line; std::getline(headers, line);)
            if (line.rfind("Subject:", 0) == 0) subject = line.substr(line.find_first_not_of("\t ", 8));
        std::istringstream text(slurp(dir / "Message.txt"));
        std::getline(text, body);
        std::erase_if(body, [](char c) { return c == '\r' || c == '\0'; });
        std::erase_if(subject, [](char c) { return c == '\r' || c == '\0'; });
        std::vector<std::string> files;
        for (const auto& e : fs::directory_iterator(dir / "Attachments", ec)) files.push_back(e.path().filename().string());
        std::sort(files.begin(), files.end());
        std::string line = subject + "|" + body + "|";
        for (const std::string& f : files) line += f + ";";
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

bool have_pypff() { return std::system("/usr/bin/python3 -c 'import pypff' >/dev/null 2>&1") == 0; }

std::vector<uint8_t> garbage() { return std::vector<uint8_t>(5000, 0x42); }

TEST_F(EndToEnd, TwoBuiltStoresMergedThroughKvRun) {
    KV_REQUIRE_READERS();
    check(Through::kv_run, "merge",
          {{"alpha.pst", alpha_store(), same}, {"beta.pst", beta_store(), renamed({{"inbox", "Inbox"}})}},
          {{"folders", "merge"}}, 3);  // one warning: inbox merged into Inbox
}

TEST_F(EndToEnd, ThreeBuiltStoresSeparatelyWithOneSkippedThroughTheCommandLine) {
    KV_REQUIRE_READERS();
    check(Through::command_line, "merge",
          {{"alpha.pst", alpha_store(), same},
           {"broken.pst", garbage(), {}},
           {"beta.pst", beta_store(), below("Beta")},
           {"gamma.pst", gamma_store(), below("Beta (2)")}},
          {{"folders", "separate"}, {"on_error", "skip"}}, 3);
}

TEST_F(EndToEnd, ThreeBuiltStoresMergedThroughTheCommandLine) {
    KV_REQUIRE_READERS();
    check(Through::command_line, "merge",
          {{"alpha.pst", alpha_store(), same},
           {"beta.pst", beta_store(), renamed({{"inbox", "Inbox"}})},
           {"gamma.pst", gamma_store(), renamed({{"ARCHIVE", "Archive"}})}},
          {{"folders", "merge"}, {"on_error", "stop"}, {"name", "Everything"}}, 3);
}

TEST_F(EndToEnd, SamplesMergedBothWays) {
    KV_REQUIRE_READERS();
    if (!have_samples() && in_ci()) FAIL() << "samples missing";
    if (!have_samples()) GTEST_SKIP() << "no samples";
    const std::string base = sample_pst("dist-list.pst").string();
    const std::string one = sample_pst("sample1.pst").string();
    const std::string two = sample_pst("attachAndInline.pst").string();
    const std::string locked = sample_pst("passworded.pst").string();
    check(Through::kv_run, "merge",
          {{base, {}, same}, {locked, {}, {}}, {one, {}, same}, {two, {}, renamed({{"削除済みアイテム", "Deleted Items"}})}},
          {{"folders", "merge"}, {"on_error", "skip"}}, 3);
    fs::remove(dir_ / "out.pst");
    fs::remove_all(dir_ / "again");
    check(Through::command_line, "merge", {{base, {}, same}, {one, {}, below("sample1")}, {two, {}, below("attachAndInline")}},
          {{"folders", "separate"}}, 0);
}

// Attached messages numbered as the mail client numbers them, from the
// counter of top-level messages: the base's at the NID the merge hands out
// first, a later input's at the NID its own second message would take. The
// readers find every attached message with its own subject, body and
// attachments, and every message as it was.
TEST_F(EndToEnd, AttachedMessagesKeepTheirContentWhereTheirNidsMeetTheCounter) {
    KV_REQUIRE_READERS();
    if (!have_pypff() && in_ci()) FAIL() << "python3-pypff missing";
    if (!have_pypff()) GTEST_SKIP() << "python3-pypff missing";
    // Host's messages take the counter's first two NIDs, Beta's five the next
    // ones after Host's attached message, Guest's the two after those.
    const std::vector<Input> inputs = {{"host.pst", attached_message_store("Host", plan_message_nid(2)), same},
                                       {"beta.pst", beta_store(), renamed({{"inbox", "Inbox"}})},
                                       {"guest.pst", attached_message_store("Guest", plan_message_nid(8)), same}};
    check(Through::kv_run, "merge", inputs, {{"folders", "merge"}}, 3);
    const fs::path out = dir_ / "out.pst";
    EXPECT_EQ(pffexport_attached(out), (std::vector<std::string>{
                                           "Guest attached|Written inside Guest|1_inside.txt;",
                                           "Host attached|Written inside Host|1_inside.txt;",
                                       }));
    std::vector<std::string> expected;
    for (const char* name : {"host.pst", "beta.pst", "guest.pst"}) {
        const std::vector<std::string> lines = pypff_messages(dir_ / name);
        expected.insert(expected.end(), lines.begin(), lines.end());
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected.size(), 9u);
    EXPECT_EQ(pypff_messages(out), expected);
}

// Attached messages of copied messages whose NIDs the output uses already:
// one at the NID of a base message ("Alpha archived"), and one whose NID an
// earlier input's attached message holds, with an attached message of its
// own at the NID of another base message ("Alpha child"). The merge gives
// them fresh NIDs, and the readers find every attached message with its own
// subject, body and attachments, and every message as it was.
TEST_F(EndToEnd, AttachedMessagesAtNidsTheOutputUsesElsewhereKeepTheirContent) {
    KV_REQUIRE_READERS();
    if (!have_pypff() && in_ci()) FAIL() << "python3-pypff missing";
    struct Case {
        std::string name;
        std::vector<Input> inputs;
        std::vector<std::string> attached;  // what pffexport shows of the output's attached messages
    };
    const std::vector<Case> cases = {
        {"at the NID of a base message",
         {{"alpha.pst", alpha_store(), same},
          {"guest.pst", attached_message_store("Guest", plan_message_nid(2)), same}},
         {"Guest attached|Written inside Guest|1_inside.txt;"}},
        {"nested, at the NIDs of an earlier attached message and of a base message",
         {{"alpha.pst", alpha_store(), same},
          {"guest.pst", attached_message_store("Guest", plan_message_nid(9)), same},
          {"deep.pst", attached_message_store("Deep", plan_message_nid(9), "", plan_message_nid(3)), same}},
         {"Deep attached|Written inside Deep|1_inside.txt;Attachment00002;", "Deep nested|Nested in Deep|1_deep.txt;",
          "Guest attached|Written inside Guest|1_inside.txt;"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        check(Through::kv_run, "merge", c.inputs, {{"folders", "merge"}}, 0);
        EXPECT_EQ(pffexport_attached(dir_ / "out.pst"), c.attached);
        if (!have_pypff()) continue;
        std::vector<std::string> expected;
        for (const Input& input : c.inputs) {
            const std::vector<std::string> lines = pypff_messages(dir_ / input.file);
            expected.insert(expected.end(), lines.begin(), lines.end());
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(pypff_messages(dir_ / "out.pst"), expected);
    }
}

// A store the mail client wrote keeps an item beside its mailbox folders
// (free/busy data): convert leaves it out with a warning that names it and
// its folder, and passes with every message of the mailbox folders in the
// output.
TEST_F(EndToEnd, ConvertOfAMailClientStoreLeavesOutTheItemsBesideTheMailbox) {
    KV_REQUIRE_READERS();
    KV_REQUIRE_SAMPLES();
    const std::string source = sample_pst("dist-list.pst").string();
    check(Through::kv_run, "convert", {{source, {}, same}}, {}, 3, 1);
    const nlohmann::json& report = first_.report;
    EXPECT_EQ(report["status"], "passed_with_warnings");
    ASSERT_EQ(report["warnings"].size(), 1u) << report.dump(2);
    EXPECT_EQ(report["warnings"][0]["code"], "PST-W307");
    EXPECT_EQ(report["warnings"][0]["message"],
              "message 0x200044 \"LocalFreebusy\" in folder \"Freebusy Data\" left out: it lies outside the mailbox "
              "folder tree (IPM subtree)");
    EXPECT_EQ(report["details"]["output"]["messages"], 3);
    EXPECT_EQ(report["counts"]["input_items"], 4);
    EXPECT_EQ(report["counts"]["output_items"], 3);

    // Merged as a later input, the same.
    fs::remove(dir_ / "out.pst");
    fs::remove_all(dir_ / "again");
    check(Through::command_line, "merge", {{"alpha.pst", alpha_store(), same}, {source, {}, same}},
          {{"folders", "merge"}}, 3, 1);
    ASSERT_EQ(first_.report["warnings"].size(), 1u) << first_.report.dump(2);
    EXPECT_EQ(first_.report["warnings"][0]["code"], "PST-W307");
}

TEST_F(EndToEnd, ConvertOfAnOstLayoutStoreAndOfAPst) {
    KV_REQUIRE_READERS();
    const std::vector<uint8_t> beta = beta_store();
    const std::vector<uint8_t> ost = as_v36_ost(beta);
    ASSERT_FALSE(ost.empty());
    {
        auto opened = open_store_image(ost);
        ASSERT_TRUE(opened);
        ASSERT_TRUE(opened->file.header.is_ost);
        ASSERT_EQ(opened->file.header.version, 36);
    }
    // The readers' view of the OST's content is taken from the PST it was
    // made from.
    const fs::path twin = dir_ / "twin.pst";
    std::ofstream(twin, std::ios::binary).write(reinterpret_cast<const char*>(beta.data()), std::streamsize(beta.size()));
    const std::string source = place_input({"beta.ost", ost, {}});
    const fs::path out = dir_ / "out.pst";
    const Outcome converted = run_through(Through::kv_run, "convert", {source}, out, {});
    ASSERT_EQ(converted.exit_code, 0) << converted.report.dump(2);
    EXPECT_EQ(converted.report["operation"], "convert");
    EXPECT_EQ(converted.report["counts"]["input_items"], 5);
    EXPECT_EQ(pstcheck_findings(out), std::vector<std::string>{});
    for (bool pff : {true, false}) {
        const ReaderView from = reader_view(twin, pff);
        const ReaderView to = reader_view(out, pff);
        ASSERT_TRUE(from.ran && to.ran);
        EXPECT_EQ(to.folders, mapped_view(from, same).folders);
        EXPECT_TRUE(to.items == mapped_view(from, same).items) << (pff ? "pffexport" : "readpst");
    }
    fs::remove(out);
    fs::remove(twin);

    check(Through::command_line, "convert", {{"gamma.pst", gamma_store(), same}}, {}, 0);
}

}  // namespace
}  // namespace kelvane
