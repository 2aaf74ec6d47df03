#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "cli_process.hpp"
#include "kelvane/pst-cli/call_result.hpp"
#include "kelvane/pst-cli/run_request.hpp"
#include "kelvane/pst-reader/report/inspect.hpp"
#include "kelvane/pst-reader/report/json_writer.hpp"
#include "kelvane/pst-reader/report/source_refusal.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "kelvane/pst-writer/store/store_plan.hpp"
#include "samples.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A small store by the project's own builder: two folders, three messages,
// one attachment; and a copy of it cut short, which inspects as failed.
std::vector<std::string> built_stores(const testing::TempDir& dir) {
    StorePlan plan;
    plan.name = "CLI store";
    plan.record_key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    plan.crypt_method = 1;
    PlanFolder inbox{"Inbox", "IPF.Note", {}, {}};
    for (int i = 0; i < 3; ++i) {
        PlanMessage m;
        m.message_class = "IPM.Note";
        m.subject = "message " + std::to_string(i);
        m.text_body = "body";
        m.read = i == 0;
        if (i == 1) m.attachments.push_back(PlanAttachment{"a.bin", std::vector<uint8_t>(5000, 7), {}, {}, false});
        inbox.messages.push_back(std::move(m));
    }
    inbox.children.push_back(PlanFolder{"Sub", "IPF.Note", {}, {}});
    plan.top_folders.push_back(std::move(inbox));
    auto image = build_store_image(plan);
    if (!image) throw std::runtime_error(image.error().to_string());
    const std::string whole = dir.file("built.pst");
    const std::string cut = dir.file("cut.pst");
    write_file(whole, *image);
    write_file(cut, std::vector<uint8_t>(image->begin(), image->begin() + static_cast<long>(image->size() / 2)));
    return {whole, cut, dir.file("missing.pst")};
}

std::vector<std::string> inspected_paths(const testing::TempDir& dir) {
    std::vector<std::string> paths = built_stores(dir);
    if (testing::have_samples()) {
        for (const char* name : {"sample1.pst", "dist-list.pst", "passworded.pst", "attachAndInline.pst",
                                 "test_unicode.pst", "test_ansi.pst"}) {
            paths.push_back(testing::sample_pst(name).string());
        }
    } else if (testing::in_ci()) {
        ADD_FAILURE() << "samples missing in CI";
    }
    return paths;
}

std::string inspect_request(const std::string& path) {
    JsonWriter w(JsonStyle::compact);
    w.begin_object().member_string("op", "inspect").member_string("input", path).end_object();
    return w.take();
}

// The run request and the executable give one report, byte for byte, with
// one exit code; the text form is the inspect report's own.
TEST(InspectCommand, RunRequestAndExecutableAgree) {
    testing::TempDir dir;
    for (const std::string& path : inspected_paths(dir)) {
        SCOPED_TRACE(path);
        const InspectReport report = inspect_pst(path, standard_reader_limits());
        const int expected_exit = report.status == InspectStatus::passed                 ? 0
                                  : report.status == InspectStatus::passed_with_warnings ? 3
                                                                                         : 1;
        const CallResult through_request = run_request(inspect_request(path));
        EXPECT_EQ(through_request.status, expected_exit);
        EXPECT_EQ(through_request.text, write_inspect_json(report));

        // stderr repeats each error of the report, one line each, in both forms.
        std::string error_lines;
        for (const Finding& error : report.errors) error_lines += "kelvane: inspect: " + finding_with_code(error) + "\n";
        EXPECT_EQ(report.errors.empty(), expected_exit != 1);

        const testing::CliRun json = testing::run_kelvane({"inspect", "--json", path});
        EXPECT_EQ(json.exit_code, expected_exit);
        EXPECT_EQ(json.out, through_request.text);
        EXPECT_EQ(json.err, error_lines);

        const testing::CliRun text = testing::run_kelvane({"inspect", path});
        EXPECT_EQ(text.exit_code, expected_exit);
        EXPECT_EQ(text.out, write_inspect_text(report));
        EXPECT_EQ(text.err, error_lines);
    }
    const std::string built = dir.file("built.pst");
    EXPECT_EQ(run_request(inspect_request(built)).status, 0);
    EXPECT_EQ(run_request(inspect_request(dir.file("cut.pst"))).status, 1);
    EXPECT_EQ(run_request(inspect_request(dir.file("missing.pst"))).status, 1);
}

// --progress prints the kit's progress reports on stderr as bounded lines and
// leaves stdout to the report.
TEST(InspectCommand, ProgressLinesGoToStderr) {
    testing::TempDir dir;
    const std::string path = built_stores(dir).front();
    const testing::CliRun plain = testing::run_kelvane({"inspect", "--json", path});
    const testing::CliRun run = testing::run_kelvane({"inspect", "--progress", "--json", path});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, plain.out);

    const std::regex line(R"(progress: (hash|check blocks|check nodes) \d+(/\d+)?)");
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = run.err.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(run.err.substr(start, end - start));
    }
    EXPECT_EQ(start, run.err.size()) << "the last line ends with a line feed";
    for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
    for (const char* stage : {"progress: hash ", "progress: check blocks ", "progress: check nodes "}) {
        EXPECT_NE(run.err.find(stage), std::string::npos) << stage;
    }
    // One line per stage start and stage end, and few in between: far fewer
    // than the reports the inspection makes (one per block and per node).
    EXPECT_LE(lines.size(), 12u) << run.err;
}

}  // namespace
}  // namespace kelvane
