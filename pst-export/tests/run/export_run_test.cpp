// The export run over stores built by the project's writer: every format
// written, read back and committed; the archive's entries; the refusals and
// what they leave behind; the report.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "export_store_fixture.hpp"
#include "kelvane/pst-export/run/export_report.hpp"
#include "kelvane/pst-export/run/export_run.hpp"
#include "kelvane/pst-export/zip/zip_reader.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-reader/file/file_hash.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "kelvane/pst-reader/report/source_refusal.hpp"
#include "samples.hpp"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TempFile;
using testing::options_for;

// Builds small stores in temporary files, exports them with run_export and checks the outcome from
// several sides: the returned result, the file names left in the output directory, the entries of
// the archive, and the JSON report that build_export_report makes from the same arguments and
// result. The loops take a fresh TempDir for each case, since an archive or a ".partial" file left
// by one run refuses the next one to that name. Two tests interfere with a run, one through the
// progress sink and one through the process's file size limit; both put the old setting back
// before they check the result.
std::vector<uint8_t> read_file(const fs::path& p) { return testing::read_whole_file(p); }

// Gives the names in the order read_zip_archive returns them, with directory entries recognisable
// by their final slash. It throws because the ASSERT macros need a function that returns void; the
// test framework reports the exception as a failure of the calling test.
std::vector<std::string> entry_names(const fs::path& archive) {
    auto file = open_input_file(archive.string());
    if (!file) throw std::runtime_error("cannot open the archive");
    auto entries = read_zip_archive(*file);
    if (!entries) throw std::runtime_error(entries.error().to_string());
    std::vector<std::string> names;
    for (const ZipEntry& e : *entries) names.push_back(e.name);
    return names;
}

// Nothing but the final archive (or nothing at all) in the directory.
std::vector<std::string> directory_listing(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
}

struct FormatCase {
    ExportFormat format;
    // Must be written in byte order, because the test sorts the names it finds. That puts
    // "Inbox.mbox" before "Inbox/Sub.mbox", as '.' is 0x2E and '/' is 0x2F.
    std::vector<std::string> entries;
};

TEST(ExportRun, EveryFormatIsReadBackAndCommitted) {
    const TempFile source(testing::build_store(testing::export_fixture_plan()));
    // The empty folders have directory entries in the eml and msg archives but leave no trace in
    // the mbox one. The counts checked below are the same for the three formats all the same: they
    // count folders and messages of the store, not entries of the archive.
    const std::vector<FormatCase> cases = {
        {ExportFormat::eml,
         {"Deleted Items/", "Empty/", "Inbox/0001 Plan_Budget_.eml", "Inbox/0002 HTML only.eml", "Inbox/0003 Text with an HTML file.eml",
          "Inbox/0004 Dated 1601.eml", "Inbox/0005 Dated 4501.eml", "Inbox/Sub/0001 In the subfolder.eml"}},
        {ExportFormat::mbox, {"Inbox.mbox", "Inbox/Sub.mbox"}},
        {ExportFormat::msg,
         {"Deleted Items/", "Empty/", "Inbox/0001 Plan_Budget_.msg", "Inbox/0002 HTML only.msg", "Inbox/0003 Text with an HTML file.msg",
          "Inbox/0004 Dated 1601.msg", "Inbox/0005 Dated 4501.msg", "Inbox/Sub/0001 In the subfolder.msg"}},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(std::string(export_format_name(c.format)));
        const TempDir dir;
        const std::string out = dir.file("archive.zip");
        const ExportOptions options = options_for(c.format);
        const ExportResult result = run_export(source.str(), out, options);
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(result->messages, 6u);
        EXPECT_EQ(result->skipped, 0u);
        EXPECT_EQ(result->folders, 4u);  // Inbox, Inbox/Sub, Empty, Deleted Items
        // Also shows that the ".partial" file the run writes to is gone once the archive has its
        // final name.
        EXPECT_EQ(directory_listing(dir.path()), std::vector<std::string>{"archive.zip"});
        std::vector<std::string> names = entry_names(out);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.entries);
        EXPECT_EQ(result->output.size_bytes, fs::file_size(out));

        // The report of the same run.
        const Envelope envelope = build_export_report(source.str(), out, options, result);
        // Parsed back from the written text, so the checks cover the JSON a reader gets and not
        // just the envelope in memory.
        const nlohmann::json j = nlohmann::json::parse(write_report_json(envelope));
        EXPECT_EQ(j["status"], "passed") << j.dump(2);
        EXPECT_EQ(j["counts"]["input_items"], 6);
        EXPECT_EQ(j["counts"]["output_items"], 6);
        EXPECT_EQ(j["counts"]["skipped"], 0);
        // An ASSERT, because indexing a const JSON array past its end is undefined; the size must
        // hold before element 2 is read.
        ASSERT_EQ(j["checks"].size(), 4u);
        EXPECT_EQ(j["checks"][2]["detail"], "6 messages");
        EXPECT_EQ(j["configuration"]["format"], std::string(export_format_name(c.format)));
        EXPECT_EQ(j["details"]["output"]["path"], out);
        EXPECT_EQ(j["details"]["folders"], 4);
        // The archive is listed as its output, with the size and SHA-256
        // of the committed bytes.
        ASSERT_EQ(j["outputs"].size(), 1u);
        const nlohmann::json& archive = j["outputs"][0];
        EXPECT_EQ(archive["path"], out);
        EXPECT_EQ(archive["size_bytes"], fs::file_size(out));
        auto committed = open_input_file(out);
        ASSERT_TRUE(committed);
        // Hashed afresh from the file on disk, so the report's value is compared with the
        // committed bytes and not with the run's own figure. The two places where the report gives
        // the hash must then agree as well.
        auto digest = hash_file_sha256(*committed);
        ASSERT_TRUE(digest);
        EXPECT_EQ(archive["sha256"], *digest);
        EXPECT_EQ(archive["sha256"], j["details"]["output"]["sha256"]);
        EXPECT_EQ(archive["readable"], true);
        EXPECT_EQ(archive["message_count"], 6);
        EXPECT_EQ(archive["folder_count"], 4);
    }
}

// The two runs differ in output name and in time, so neither may find its way into the archive.
TEST(ExportRun, TheSameSourceGivesTheSameArchiveBytes) {
    const TempFile source(testing::build_store(testing::export_fixture_plan()));
    for (const ExportFormat format : {ExportFormat::eml, ExportFormat::mbox, ExportFormat::msg}) {
        SCOPED_TRACE(std::string(export_format_name(format)));
        const TempDir dir;
        ASSERT_TRUE(run_export(source.str(), dir.file("a.zip"), options_for(format)));
        ASSERT_TRUE(run_export(source.str(), dir.file("b.zip"), options_for(format)));
        // Compared inside EXPECT_TRUE so that a difference does not print both archives byte by
        // byte.
        EXPECT_TRUE(read_file(dir.file("a.zip")) == read_file(dir.file("b.zip")));
    }
}

// Each refusal with its code and exact text; nothing is written, and what
// stood at the output before stands there unchanged.
TEST(ExportRun, RefusalsLeaveNothingBehind) {
    const TempFile source(testing::build_store(testing::export_fixture_plan()));
    const TempFile garbage(std::vector<uint8_t>(4096, 0x5A));
    // The paths lie in a directory that exists only once the loop runs, so prepare fills that
    // directory and returns the output path, and text builds the expected message from that path.
    struct Case {
        std::string name;
        std::function<std::string(const TempDir&)> prepare;  // gives the output path
        std::string source;
        std::string code;
        std::function<std::string(const std::string& out)> text;
    };
    const std::vector<Case> cases = {
        {"existing output",
         [](const TempDir& d) {
             // The final name is taken here and the ".partial" name in the next case; either one
             // alone is enough for a refusal.
             std::ofstream(d.file("a.zip")) << "keep";
             return d.file("a.zip");
         },
         source.str(), "PST-T002", [](const std::string& out) { return out + ": already exists; nothing was written"; }},
        {"existing partial file",
         [](const TempDir& d) {
             std::ofstream(d.file("a.zip.partial")) << "keep";
             return d.file("a.zip");
         },
         source.str(), "PST-T002",
         [](const std::string& out) { return out + ".partial: already exists; nothing was written"; }},
        {"dangling link at the output",
         [](const TempDir& d) {
             // The target is never created, so a check that follows the link finds no file. The
             // refusal depends on looking at the link itself.
             fs::create_symlink(d.file("nowhere"), d.file("a.zip"));
             return d.file("a.zip");
         },
         source.str(), "PST-T002", [](const std::string& out) { return out + ": already exists; nothing was written"; }},
        {"output is the source", [&](const TempDir&) { return source.str(); }, source.str(), "PST-T004",
         [](const std::string& out) { return out + " is the source file"; }},
        {"output is the source through a link",
         [&](const TempDir& d) {
             // The output path runs through a link to the source's directory, so it differs from
             // the source path as text while naming the same file; comparing the two strings would
             // miss it.
             fs::create_symlink(source.path().parent_path(), d.file("via"));
             return d.file("via") + "/" + source.path().filename().string();
         },
         source.str(), "PST-T004", [](const std::string& out) { return out + " is the source file"; }},
        {"no file name", [](const TempDir& d) { return d.file("sub/.."); }, source.str(), "PST-T002",
         [](const std::string& out) { return out + ": no file name"; }},
        {"source missing", [](const TempDir& d) { return d.file("a.zip"); }, "/nonexistent/kelvane/s.pst", "PST-T001",
         [](const std::string&) { return std::string("source rejected: /nonexistent/kelvane/s.pst: No such file or directory (os error 2)"); }},
        {"source fails inspection", [](const TempDir& d) { return d.file("a.zip"); }, garbage.str(), "PST-T001",
         [](const std::string&) { return std::string("source rejected: fails inspection ("); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const std::string out = c.prepare(dir);
        // Taken after prepare, so that files and links set up for the case count as already
        // present and only what the run adds or removes shows up.
        const std::vector<std::string> before = directory_listing(dir.path());
        const ExportOptions options = options_for(ExportFormat::eml);
        const ExportResult result = run_export(c.source, out, options);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), c.code);
        const std::string want = c.text(out);
        // The reason in the brackets is not pinned down: the text is checked at its start and for
        // the advice at its end, while the other cases compare the whole message.
        if (c.name == "source fails inspection") {
            EXPECT_TRUE(result.error().to_string().starts_with(want)) << result.error().to_string();
            // Not a PST at all: repair cannot help, import can.
            EXPECT_TRUE(result.error().to_string().ends_with("); " + std::string(kAdviceImportMail)))
                << result.error().to_string();
        } else {
            EXPECT_EQ(result.error().to_string(), want);
        }
        EXPECT_EQ(directory_listing(dir.path()), before);

        const Envelope envelope = build_export_report(c.source, out, options, result);
        const nlohmann::json j = nlohmann::json::parse(write_report_json(envelope));
        EXPECT_EQ(j["status"], "failed");
        // A refused run never reaches verification, so the report lists no check at all rather
        // than a failed one. The output count is null, not 0, and details are null too.
        EXPECT_TRUE(j["checks"].empty());
        ASSERT_EQ(j["errors"].size(), 1u);
        EXPECT_EQ(j["errors"][0]["code"], c.code);
        EXPECT_TRUE(j["details"].is_null());
        EXPECT_TRUE(j["counts"]["output_items"].is_null());
        EXPECT_TRUE(j["outputs"].empty());
    }
}

// A message whose recipient table is no table cannot be read: it is
// skipped with a note naming it by the entry it would have had, and the
// next message keeps its own number.
TEST(ExportRun, AnUnreadableMessageIsSkippedWithANote) {
    // Five messages with the third one damaged leave neighbours on both sides, so a number that
    // moved up to fill the gap would show.
    PlanFolder folder{"Damaged", "IPF.Note", {}, {}};
    for (int i = 1; i <= 5; ++i) {
        PlanMessage m = testing::dated_message("message " + std::to_string(i), 1700000000 + i);
        m.text_body = "body";
        m.recipients = {{"Ann", "ann@example.com", 1}};
        folder.messages.push_back(std::move(m));
    }
    // Set by the callback while build_store runs, and read again below for the text of the note;
    // it has to be declared before the source for that.
    NodeId damaged = 0;
    const TempFile source(testing::build_store(testing::viewer_plan({folder}), [&](std::vector<OutputNode>& nodes) {
        // Position 2 is the third message. at() throws if the store holds fewer, instead of
        // damaging some other node.
        damaged = testing::message_nids(nodes).at(2);
        for (OutputNode& n : nodes) {
            if (n.nid != damaged) continue;
            for (SubnodeSpec& sub : n.subnodes) {
                // Only the data of this one subnode is replaced. The message stays listed in its
                // folder, so the export still comes to it and fails on reading it.
                if (sub.nid == 0x692) sub.data = DataChunks{std::vector<uint8_t>(64, 0xEE)};
            }
        }
    }));
    struct Case {
        ExportFormat format;
        // The plan gave the message the subject "message 3", but as it could not be read its
        // would-be entry name says "(no subject)". In mbox, where messages share one file, the
        // item is the file and the position in it.
        std::string item;
        // Compared without sorting, so these stand in the order of the archive. The numbers go
        // from 0002 to 0004, and mbox keeps its single file with four messages in it.
        std::vector<std::string> entries;
    };
    const std::vector<Case> cases = {
        {ExportFormat::eml, "Damaged/0003 (no subject).eml",
         {"Damaged/0001 message 1.eml", "Damaged/0002 message 2.eml", "Damaged/0004 message 4.eml",
          "Damaged/0005 message 5.eml", "Deleted Items/"}},
        {ExportFormat::mbox, "Damaged.mbox #3", {"Damaged.mbox"}},
        {ExportFormat::msg, "Damaged/0003 (no subject).msg",
         {"Damaged/0001 message 1.msg", "Damaged/0002 message 2.msg", "Damaged/0004 message 4.msg",
          "Damaged/0005 message 5.msg", "Deleted Items/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(export_format_name(c.format)));
        const TempDir dir;
        const std::string out = dir.file("a.zip");
        const ExportResult result = run_export(source.str(), out, options_for(c.format));
        // One lost message does not fail the run: 4 exported and 1 skipped account for the 5 in
        // the folder, and the report passes with a warning.
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(result->messages, 4u);
        EXPECT_EQ(result->skipped, 1u);
        ASSERT_EQ(result->notes.size(), 1u);
        EXPECT_EQ(result->notes[0].code, "PST-W505");
        EXPECT_EQ(result->notes[0].item, c.item);
        // The identifier is written in upper-case hex, and the reason after the colon is left
        // open.
        EXPECT_TRUE(result->notes[0].message.starts_with(fmt::format("message 0x{:X} not exported: ", damaged)))
            << result->notes[0].message;
        EXPECT_EQ(entry_names(out), c.entries);
        const Envelope envelope = build_export_report(source.str(), out, options_for(c.format), result);
        EXPECT_EQ(envelope.status, ReportStatus::passed_with_warnings);
        ASSERT_EQ(envelope.warnings.size(), 1u);
        EXPECT_EQ(envelope.warnings[0].item, std::optional<std::string>(c.item));
    }
}

// Changes made while the archive is read back (through the progress sink,
// at the first entry verified): the run fails its verification, leaves the
// complete archive under its ".partial" name and nothing under the final one.
TEST(ExportRun, ChangesDuringTheReadBackFailVerification) {
    // change gets both paths and uses one of them; text_start is only the start of the message, as
    // the detail after it may vary.
    struct Case {
        std::string name;
        std::function<void(const fs::path& partial, const fs::path& source)> change;
        std::string text_start;
    };
    // An offset of 0 or more counts from the start of the file, a negative one from its end: -1 in
    // a file of 1000 bytes is byte 999.
    const auto flip = [](const fs::path& file, int64_t offset_from_end_or_start) {
        // Opened for reading and writing together, which keeps the content; opening for output
        // alone would empty the file.
        std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
        const auto size = static_cast<int64_t>(fs::file_size(file));
        const int64_t at = offset_from_end_or_start >= 0 ? offset_from_end_or_start : size + offset_from_end_or_start;
        f.seekg(at);
        char c = 0;
        f.read(&c, 1);
        // XOR with a value other than 0 changes the byte whatever it was. Done twice it would
        // restore the byte, so a case must flip only once.
        c = static_cast<char>(c ^ 0x5A);
        // The read moved the position on by one, so it is set back to hit the same byte; a file
        // stream also needs a seek between reading and writing.
        f.seekp(at);
        f.write(&c, 1);
    };
    // Three different checks must catch these. The byte at 200 is blamed on the first entry by
    // name, the last byte belongs to a record already read and shows only when the archive is
    // compared again, and the source is merely made one byte longer.
    const std::vector<Case> cases = {
        {"an entry's bytes changed", [&](const fs::path& partial, const fs::path&) { flip(partial, 200); },
         "verification failed: Inbox/0001 Plan_Budget_.eml: "},
        {"the end record changed after it was read", [&](const fs::path& partial, const fs::path&) { flip(partial, -1); },
         "verification failed: the archive changed in storage during verification"},
        {"the source changed",
         [&](const fs::path&, const fs::path& source) { std::ofstream(source, std::ios::binary | std::ios::app) << "x"; },
         "verification failed: the source changed during the export"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, because the last one appends to the source.
        const TempFile source(testing::build_store(testing::export_fixture_plan()));
        const TempDir dir;
        const std::string out = dir.file("a.zip");
        bool changed = false;
        const auto previous = set_thread_progress_sink([&](const ProgressReport& r) {
            // Reports from other stages are passed over, and so is each one after the first from
            // the verify stage. A second call would flip the same byte back and hide the change.
            if (r.label != kStageVerify || changed) return;
            changed = true;
            c.change(dir.file("a.zip.partial"), source.path());
        });
        const ExportResult result = run_export(source.str(), out, options_for(ExportFormat::eml));
        // Has to come before the assertions: a failed ASSERT leaves the function, and the sink
        // would then still refer to local variables that are gone.
        set_thread_progress_sink(previous);
        // Shows that the verify stage was reported and the change really made, so the failure
        // below has the intended cause.
        ASSERT_TRUE(changed);
        ASSERT_FALSE(result);
        // The code is a C string, so EXPECT_EQ with a literal would compare two addresses instead
        // of the text.
        EXPECT_STREQ(result.error().code(), "PST-T003");
        EXPECT_TRUE(result.error().to_string().starts_with(c.text_start)) << result.error().to_string();
        EXPECT_EQ(directory_listing(dir.path()), std::vector<std::string>{"a.zip.partial"});
        const Envelope envelope = build_export_report(source.str(), out, options_for(ExportFormat::eml), result);
        // The run got as far as verification, so the report holds one failed check with the error
        // as its detail. A refusal or a write failure leaves this list empty.
        ASSERT_EQ(envelope.checks.size(), 1u);
        EXPECT_EQ(envelope.checks[0].name, "every message parsed back and equal to the PST");
        EXPECT_FALSE(envelope.checks[0].passed);
        EXPECT_EQ(envelope.checks[0].detail, std::optional<std::string>(result.error().to_string()));

        // The partial file left behind refuses the next run.
        const ExportResult again = run_export(source.str(), out, options_for(ExportFormat::eml));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().to_string(), out + ".partial: already exists; nothing was written");
    }
}

// An output name that is not UTF-8 is created with its own bytes; the
// report shows it with the invalid byte replaced.
TEST(ExportRun, AnOutputNameThatIsNotUtf8KeepsItsBytes) {
    const TempFile source(testing::build_store(testing::export_fixture_plan()));
    const TempDir dir;
    // The byte E9 starts a three-byte sequence in UTF-8, but a dot follows where a continuation
    // byte is needed, so the name is invalid there.
    const std::string out = dir.file("caf\xE9.zip");
    const ExportResult result = run_export(source.str(), out, options_for(ExportFormat::eml));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(directory_listing(dir.path()), std::vector<std::string>{"caf\xE9.zip"});
    // EF BF BD is U+FFFD, the replacement character. This path is for display: it does not name
    // the file on disk, as the listing above shows.
    EXPECT_EQ(result->output.path, dir.file("caf\xEF\xBF\xBD.zip"));
}

// A write failure (the file size limit stands in for a full disk) is the
// output's I/O error, without a failed verification check, and the partial
// file is removed.
TEST(ExportRun, AWriteFailureIsAnIoErrorAndRemovesThePartialFile) {
    PlanFolder big{"Big", "IPF.Note", {}, {}};
    for (int i = 0; i < 4; ++i) {
        PlanMessage m = testing::dated_message("big " + std::to_string(i), 1700000000 + i);
        // Each attachment alone is larger than the 200000-byte limit set below, so a single
        // message is enough to reach it.
        std::vector<uint8_t> noise(300000);
        uint32_t x = 0x12345678u + static_cast<uint32_t>(i);
        for (uint8_t& b : noise) {
            // The noise must not compress, or the archive could stay under the limit; a block of
            // equal bytes would shrink to almost nothing. Arithmetic on uint32_t wraps by
            // definition, so the bytes are the same on each run, and the start value differs per
            // message.
            x = x * 1664525u + 1013904223u;
            // The top byte is used because the low bits of such a generator repeat after short
            // periods, the lowest one after two steps.
            b = static_cast<uint8_t>(x >> 24);
        }
        m.attachments = {{"noise.bin", noise, std::nullopt, std::nullopt, false}};
        big.messages.push_back(std::move(m));
    }
    // Built before the limit is lowered, since the store itself holds 1200000 bytes of attachments
    // and could not be written under it.
    const TempFile source(testing::build_store(testing::viewer_plan({big})));
    for (const ExportFormat format : {ExportFormat::eml, ExportFormat::mbox, ExportFormat::msg}) {
        SCOPED_TRACE(std::string(export_format_name(format)));
        const TempDir dir;
        const std::string out = dir.file("a.zip");
        rlimit old{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        // By default this signal ends the process. When it is ignored, the write that passes the
        // limit fails with an error, which the run can then report.
        const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old;
        // Only the soft limit is lowered; the hard one stays, so the old value can be set again
        // without special rights.
        small.rlim_cur = 200000;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        // No assertion stands between lowering the limit and restoring it. The limit holds for the
        // whole process, so leaving early would make later tests fail as well.
        const ExportResult result = run_export(source.str(), out, options_for(format));
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, old_handler);
        ASSERT_FALSE(result);
        EXPECT_STREQ(result.error().code(), "PST-T002") << result.error().to_string();
        EXPECT_TRUE(result.error().to_string().starts_with(out + ": ")) << result.error().to_string();
        // Unlike after a failed verification, nothing stays behind, so the same output name can be
        // used again at once.
        EXPECT_TRUE(directory_listing(dir.path()).empty());
        const Envelope envelope = build_export_report(source.str(), out, options_for(format), result);
        EXPECT_TRUE(envelope.checks.empty());
    }
}

}  // namespace
}  // namespace kelvane
