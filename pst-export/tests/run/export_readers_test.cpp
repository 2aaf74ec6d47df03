// Export archives against independent readers: every sample store that opens
// and the built fixture store, in every format, pass their own read-back,
// and their archives pass unzip -t, bsdtar reading from a pipe, and the
// Python check (zipfile, email, mailbox, olefile, msgconvert) against what
// python3-pypff reads from the source. The same source gives the same bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "export_store_fixture.hpp"
#include "external_tools.hpp"
#include "kelvane/pst-export/run/export_run.hpp"
#include "kelvane/pst-import/import_run.hpp"
#include "kelvane/pst-report/envelope.hpp"
#include "kelvane/pst-reader/report/inspect.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "samples.hpp"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

std::string run_capture(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>&1").c_str(), "r"), ::pclose);
    if (!pipe) throw std::runtime_error("cannot start " + command);
    std::string out;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
    return out;
}

bool have_python_readers() {
    return std::system("/usr/bin/python3 -c 'import pypff, olefile' >/dev/null 2>&1") == 0 &&
           testing::have_command("unzip") && testing::have_command("bsdtar") && testing::have_command("msgconvert");
}

#define KV_REQUIRE_ARCHIVE_READERS()                                                                        \
    do {                                                                                                    \
        if (!have_python_readers() && ::kelvane::testing::in_ci()) FAIL() << "archive readers missing";     \
        if (!have_python_readers()) GTEST_SKIP() << "pypff, olefile, unzip, bsdtar or msgconvert missing"; \
    } while (0)

// The store opens: its inspection finds no error.
bool store_opens(const fs::path& path) {
    auto file = open_input_file(path.string());
    return file && inspect_pst(path.string(), *file, standard_reader_limits()).status != InspectStatus::failed;
}

void check_archives_of(const fs::path& source) {
    for (const ExportFormat format : {ExportFormat::eml, ExportFormat::mbox, ExportFormat::msg}) {
        const std::string name(export_format_name(format));
        SCOPED_TRACE(name);
        const testing::TempDir dir;
        const fs::path out = dir.path() / "archive.zip";
        ExportOptions options;
        options.format = format;
        const ExportResult result = run_export(source.string(), out.string(), options);
        ASSERT_TRUE(result) << result.error().to_string();
        for (const ExportReportNote& n : result->notes) {
            EXPECT_TRUE(n.code >= "PST-W501" && n.code <= "PST-W507") << n.code << " " << n.message;
        }
        const std::string q = testing::shell_quoted(out);
        EXPECT_EQ(std::system(("unzip -tq " + q + " >/dev/null").c_str()), 0);
        EXPECT_EQ(std::system(("bsdtar -tvf - < " + q + " >/dev/null").c_str()), 0);
        const fs::path script = fs::path(__FILE__).parent_path() / "export_archive_check.py";
        EXPECT_EQ(run_capture("/usr/bin/python3 " + testing::shell_quoted(script) + " " + testing::shell_quoted(source) +
                              " " + q + " " + name + " " + std::to_string(result->messages)),
                  "ok\n");
        const fs::path again = dir.path() / "again.zip";
        ASSERT_TRUE(run_export(source.string(), again.string(), options));
        EXPECT_TRUE(testing::read_whole_file(out) == testing::read_whole_file(again));
    }
}

TEST(ExportReaders, SampleStoresExportInEveryFormat) {
    KV_REQUIRE_SAMPLES();
    KV_REQUIRE_ARCHIVE_READERS();
    int exported = 0;
    for (const std::string& name : testing::unicode_pst_samples()) {
        SCOPED_TRACE(name);
        const fs::path path = testing::sample_pst(name);
        if (!store_opens(path)) continue;
        check_archives_of(path);
        ++exported;
    }
    EXPECT_GE(exported, 3);
}

TEST(ExportReaders, BuiltStoreExportsInEveryFormat) {
    KV_REQUIRE_ARCHIVE_READERS();
    const testing::TempFile source(testing::build_store(testing::export_fixture_plan()));
    check_archives_of(source.path());
}

// Names that unpack as one file, or not at all, where the archive does not
// keep them apart: siblings that differ only in normalisation or letter case,
// names of 63 four-byte characters (past 255 bytes once ".mbox" or a number
// is added), invisible format characters. unzip and bsdtar unpack every
// entry of every format to a file of its own.
TEST(ExportReaders, EveryEntryUnpacksToAFileOfItsOwn) {
    KV_REQUIRE_ARCHIVE_READERS();
    std::string emoji;
    for (int i = 0; i < 63; ++i) emoji += "\xF0\x9F\x98\x80";
    const std::vector<std::string> names = {
        "caf\xC3\xA9", "cafe\xCC\x81", "CAF\xC3\x89", emoji, emoji, emoji + "x",
        "zero\xE2\x80\x8Bwidth", "zero\xE2\x80\x8Cwidth", "\xEF\xBB\xBF", "Stra\xC3\x9F" "e", "STRASSE",
    };
    std::vector<PlanFolder> folders;
    for (size_t i = 0; i < names.size(); ++i) {
        PlanMessage m = testing::dated_message(emoji.substr(0, 60 * 4), 1700000000 + static_cast<int64_t>(i));
        m.text_body = "message in folder " + std::to_string(i);
        folders.push_back(PlanFolder{names[i], "IPF.Note", {m}, {}});
    }
    folders.push_back(PlanFolder{emoji, "IPF.Note", {}, {}});  // an empty one: a directory entry
    const testing::TempFile source(testing::build_store(testing::viewer_plan(folders, "Names")));
    for (const ExportFormat format : {ExportFormat::eml, ExportFormat::mbox, ExportFormat::msg}) {
        SCOPED_TRACE(std::string(export_format_name(format)));
        const testing::TempDir dir;
        const fs::path archive = dir.path() / "archive.zip";
        ExportOptions options;
        options.format = format;
        const ExportResult result = run_export(source.str(), archive.string(), options);
        ASSERT_TRUE(result) << result.error().to_string();
        ASSERT_EQ(result->messages, names.size());
        // One file per message (per folder for "mbox", one message each).
        const size_t files = names.size();
        for (const std::string& tool : {std::string("unzip -q"), std::string("bsdtar -xf")}) {
            SCOPED_TRACE(tool);
            const fs::path tree = dir.path() / (tool.substr(0, 5) + "-tree");
            fs::create_directory(tree);
            const std::string out = run_capture("cd " + testing::shell_quoted(tree) + " && " + tool + " " +
                                                testing::shell_quoted(archive));
            EXPECT_EQ(out, "");
            size_t found = 0;
            for (const auto& e : fs::recursive_directory_iterator(tree)) {
                if (e.is_regular_file()) ++found;
                EXPECT_LE(e.path().filename().string().size(), 255u) << e.path();
            }
            EXPECT_EQ(found, files);
        }
    }
}

// Export, unpack with unzip, import the tree: the new store holds the same
// messages (subject, display lists, bodies, attachment bytes) in the same
// folders, as pypff reads both.
TEST(ExportReaders, ExportedArchivesImportBackToTheSameMessages) {
    KV_REQUIRE_ARCHIVE_READERS();
    const testing::TempFile source(testing::build_store(testing::export_fixture_plan()));
    const fs::path listing = fs::path(__FILE__).parent_path() / "store_listing.py";
    const auto list = [&](const fs::path& pst) {
        return run_capture("/usr/bin/python3 " + testing::shell_quoted(listing) + " " + testing::shell_quoted(pst));
    };
    const std::string want = list(source.path());
    ASSERT_NE(want.find("Inbox/Sub\tIn the subfolder"), std::string::npos) << want;
    for (const ExportFormat format : {ExportFormat::eml, ExportFormat::mbox}) {
        SCOPED_TRACE(std::string(export_format_name(format)));
        const testing::TempDir dir;
        const fs::path archive = dir.path() / "archive.zip";
        ExportOptions options;
        options.format = format;
        ASSERT_TRUE(run_export(source.str(), archive.string(), options));
        const fs::path tree = dir.path() / "tree";
        fs::create_directory(tree);
        ASSERT_EQ(std::system(("cd " + testing::shell_quoted(tree) + " && unzip -q " + testing::shell_quoted(archive))
                                  .c_str()),
                  0);
        std::vector<std::string> inputs;
        for (const auto& e : fs::directory_iterator(tree)) inputs.push_back(e.path().string());
        std::sort(inputs.begin(), inputs.end());
        const fs::path back = dir.path() / "back.pst";
        ImportOptions import_options;
        import_options.store_name = "Imported";
        const Envelope imported = run_import(inputs, back.string(), import_options, standard_reader_limits());
        ASSERT_NE(imported.status, ReportStatus::failed) << write_report_json(imported);
        EXPECT_EQ(list(back), want);
    }
}

}  // namespace
}  // namespace kelvane
