// "kelvane split" end to end: a generated store of a few thousand messages
// over several years, months and top folders split by every policy; each
// part holds the whole folder tree and its planned messages, every message
// of the source is in exactly one part, the parts keep their limits, pass
// the structural checker and open in the independent readers with their
// messages. The sample files that load split by year and by folder the
// same way; kv_run reaches the same command.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "../../pst-split/tests/split_fixtures.hpp"
#include "cli_process.hpp"
#include "kelvane/pst-cli/run_request.hpp"
#include "kelvane/pst-split/mailbox_listing.hpp"
#include "kelvane/pst-split/split_verify.hpp"
#include "samples.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Shell {
    int exit_code = -1;
    std::string out;
};

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

Shell shell(const std::string& command) {
    Shell r;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return r;
    char buf[65536];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
    const int status = ::pclose(pipe);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string subject_of(const std::string& m_line) { return m_line.substr(m_line.rfind(" | ") + 3); }

// What the independent readers and the structural checker say of one file.
struct FileView {
    std::map<std::string, std::string> status;       // reader -> exit status, or "missing"
    std::map<std::string, std::vector<std::string>> folders;   // reader -> F lines
    std::map<std::string, std::vector<std::string>> messages;  // reader -> M lines
    std::string checker;                              // the checker's output
};

const char* const kReaders[] = {"pffinfo", "pffexport", "readpst"};

// Every file through the readers and the checker, in one interpreter.
std::map<std::string, FileView> view_files(const std::vector<fs::path>& files, const fs::path& work) {
    static const fs::path script = fs::path(__FILE__).parent_path() / "../../pst-split/tests/part_readers.py";
    std::string command = "/usr/bin/python3 " + quote(script.string()) + " " + quote(KELVANE_PSTCHECK) + " " +
                          quote((work / "readers").string());
    for (const fs::path& f : files) command += " " + quote(f.string());
    const Shell r = shell(command);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    std::map<std::string, FileView> views;
    FileView* current = nullptr;
    size_t start = 0;
    while (start < r.out.size()) {
        const size_t end = r.out.find('\n', start);
        const std::string line = r.out.substr(start, end - start);
        start = end == std::string::npos ? r.out.size() : end + 1;
        if (line.rfind("== ", 0) == 0) {
            current = &views[line.substr(3)];
            continue;
        }
        if (!current) continue;
        const size_t blank = line.find(' ');
        const std::string tool = line.substr(0, blank);
        const std::string rest = line.substr(blank + 1);
        if (tool == "pstcheck") {
            current->checker += rest + "\n";
        } else if (rest.rfind("status ", 0) == 0) {
            current->status[tool] = rest.substr(7);
        } else if (rest[0] == 'F') {
            current->folders[tool].push_back(rest);
        } else {
            current->messages[tool].push_back(rest);
        }
    }
    return views;
}

#define KV_NEED(condition, what)                                          \
    do {                                                                  \
        if (!(condition)) {                                               \
            if (::kelvane::testing::in_ci()) FAIL() << what << " missing"; \
            GTEST_SKIP() << what << " missing";                           \
        }                                                                 \
    } while (0)

// The structural checker: nothing, or the one warning every built store
// gives (node 0xC01, which its fixed node set does not have).
void expect_checker_clean(const fs::path& file, const std::string& output) {
    const bool clean = output == "0 errors, 0 warnings\n" ||
                       output == "NODE_EXPECTED: warning: node 0xC01 (node 0xC01), present in files written by the mail "
                                 "client, is missing\n0 errors, 1 warnings\n";
    EXPECT_TRUE(clean) << file << ":\n" << output;
}

// Splits `source` with `args`, then proves every part against the source
// with the project's reader, the structural checker and the independent
// readers. `subjects` maps each source message to its subject when subjects
// are unique (the per-part reader check), else it is empty.
void split_and_check(const fs::path& source, const std::vector<std::string>& args, const fs::path& work,
                     const FileView& source_view, const std::map<NodeId, std::string>& subjects,
                     std::optional<uint64_t> max_bytes, std::optional<uint64_t> max_items) {
    const fs::path out = work / "out";
    fs::remove_all(out);
    std::vector<std::string> command = {"split", "--json", "--out", out.string()};
    command.insert(command.end(), args.begin(), args.end());
    command.push_back(source.string());
    const testing::CliRun run = testing::run_kelvane(command);
    ASSERT_TRUE(run.exit_code == 0 || run.exit_code == 3) << run.out << run.err;
    const json report = json::parse(run.out);
    ASSERT_EQ(report["errors"].size(), 0u);
    const json& details = report["details"];
    EXPECT_EQ(details["status"], "complete");

    // The manifest beside the parts: valid JSON, the report's details.
    const std::string base = source.stem().string();
    const json manifest = json::parse(slurp(out / (base + ".split.json")));
    EXPECT_EQ(manifest, details);

    const testing::LoadedStore loaded = testing::load_image(testing::read_whole_file(source));
    const FolderSignature tree = folder_signature(loaded.mailbox.root_folder);
    std::multiset<NodeId> seen;
    std::map<std::string, std::vector<std::string>> union_of;  // reader -> M lines over all parts
    std::vector<fs::path> files;
    for (const json& part : manifest["parts"]) files.push_back(out / std::string(part["file"]));
    const std::map<std::string, FileView> views = view_files(files, work);
    for (const json& part : manifest["parts"]) {
        const fs::path file = out / std::string(part["file"]);
        SCOPED_TRACE(file.string());
        ASSERT_TRUE(fs::exists(file));
        EXPECT_FALSE(fs::exists(file.string() + ".partial"));
        if (max_bytes && part["messages"].get<uint64_t>() > 1) {
            EXPECT_LE(fs::file_size(file), *max_bytes);
        }
        if (max_items) {
            EXPECT_LE(part["messages"].get<uint64_t>(), *max_items);
        }
        const testing::LoadedStore p = testing::load_image(testing::read_whole_file(file));
        EXPECT_EQ(folder_signature(p.mailbox.root_folder), tree);
        std::set<std::string> planned;
        for (const auto& listed : list_mailbox_messages(p.mailbox)) {
            seen.insert(listed.message->nid);
            if (!subjects.empty()) planned.insert(subjects.at(listed.message->nid));
        }
        const FileView& view = views.at(file.string());
        expect_checker_clean(file, view.checker);
        for (const std::string reader : kReaders) {
            EXPECT_EQ(view.status.at(reader), "0") << reader;
            if (reader == "pffinfo") continue;
            if (reader == "pffexport") {
                EXPECT_EQ(view.folders.count(reader) ? view.folders.at(reader) : std::vector<std::string>{},
                          source_view.folders.at(reader));
            }
            const std::vector<std::string> messages =
                view.messages.count(reader) ? view.messages.at(reader) : std::vector<std::string>{};
            union_of[reader].insert(union_of[reader].end(), messages.begin(), messages.end());
            if (!subjects.empty()) {
                std::set<std::string> shown;
                for (const std::string& m : messages) shown.insert(subject_of(m));
                EXPECT_EQ(shown, planned) << reader;
            }
        }
    }
    // Every message of the source in exactly one part, for us and the readers.
    std::multiset<NodeId> expected;
    for (const auto& listed : list_mailbox_messages(loaded.mailbox)) expected.insert(listed.message->nid);
    EXPECT_EQ(seen, expected);
    for (auto& [reader, messages] : union_of) {
        std::sort(messages.begin(), messages.end());
        const auto source_messages = source_view.messages.find(reader);
        EXPECT_EQ(messages, source_messages == source_view.messages.end() ? std::vector<std::string>{}
                                                                          : source_messages->second)
            << reader;
    }
}

// The source's view; the readers and the checker must be there. A reader
// may fail on a file written by the mail client: what it lists still counts.
std::optional<FileView> source_view(const fs::path& source, const fs::path& work) {
    auto views = view_files({source}, work);
    FileView view = views[source.string()];
    for (const std::string reader : kReaders) {
        if (view.status[reader] == "missing") return std::nullopt;
    }
    if (!fs::exists(KELVANE_PSTCHECK)) return std::nullopt;
    return view;
}

class SplitCommand : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir();
        source_ = dir_->path() / "generated.pst";
        const std::vector<uint8_t> image = testing::build_image(testing::generated_split_plan(1500, 3));
        std::ofstream(source_, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
        const testing::LoadedStore loaded = testing::load_image(image);
        subjects_ = new std::map<NodeId, std::string>();
        for (const auto& listed : list_mailbox_messages(loaded.mailbox)) (*subjects_)[listed.message->nid] = listed.message->subject.value();
        view_ = new std::optional<FileView>(source_view(source_, dir_->path()));
    }
    static void TearDownTestSuite() {
        delete view_;
        delete subjects_;
        delete dir_;
    }

    static inline testing::TempDir* dir_ = nullptr;
    static inline fs::path source_;
    static inline std::map<NodeId, std::string>* subjects_ = nullptr;
    static inline std::optional<FileView>* view_ = nullptr;
};

TEST_F(SplitCommand, EveryPolicy) {
    KV_NEED(view_->has_value(), "an independent reader or the structural checker");
    struct Case {
        std::vector<std::string> args;
        std::optional<uint64_t> max_bytes;
        std::optional<uint64_t> max_items;
    };
    const std::vector<Case> cases = {
        {{"--by", "year"}, {}, {}},
        {{"--by", "month"}, {}, {}},
        {{"--by", "folder"}, {}, {}},
        {{"--max-size", "1M"}, 1u << 20, {}},
        {{"--max-items", "400"}, {}, 400},
        {{"--by", "year", "--max-items", "300"}, {}, 300},
        {{"--by", "year", "--utc-offset", "-08:00"}, {}, {}},
        {{"--by", "folder", "--max-size", "600K"}, 600u << 10, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        split_and_check(source_, c.args, dir_->path() / "work", **view_, *subjects_, c.max_bytes, c.max_items);
    }
}

TEST_F(SplitCommand, KvRunAndDryRun) {
    const fs::path out = dir_->path() / "dry";
    const json request = {{"op", "split"}, {"input", source_.string()}, {"out", out.string()}, {"by", "month"},
                          {"max_items", 100}, {"dry_run", true}};
    const CallResult result = run_request(request.dump());
    ASSERT_EQ(result.status, 3) << result.text;  // undated messages: a warning
    const json report = json::parse(result.text);
    EXPECT_EQ(report["operation"], "split");
    EXPECT_EQ(report["details"]["status"], "planned");
    EXPECT_EQ(report["counts"]["output_items"], 1500);
    EXPECT_EQ(report["warnings"][0]["code"], "PST-W202");
    EXPECT_FALSE(fs::exists(out));
    // A policy the planner refuses is the report's one error.
    const CallResult refused = run_request(json{{"op", "split"}, {"input", source_.string()}, {"out", out.string()}}.dump());
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(json::parse(refused.text)["errors"][0]["message"],
              "invalid split policy: no grouping and no limit: the result would be a copy");
    EXPECT_FALSE(fs::exists(out));
}

TEST(SplitSamples, LoadableSamplesSplitByYearAndFolder) {
    if (!testing::have_samples() && testing::in_ci()) FAIL() << "samples missing";
    KV_REQUIRE_SAMPLES();
    testing::TempDir dir;
    for (const std::string name : {"sample1.pst", "dist-list.pst", "attachAndInline.pst"}) {
        const fs::path source = testing::sample_pst(name);
        const auto view = source_view(source, dir.path());
        KV_NEED(view.has_value(), "an independent reader or the structural checker");
        for (const std::string by : {"year", "folder"}) {
            SCOPED_TRACE(name + " by " + by);
            split_and_check(source, {"--by", by}, dir.path() / "work", *view, {}, {}, {});
        }
    }
}

}  // namespace
}  // namespace kelvane
