// Plans that keep where their messages came from: the written file and the
// report are the same whether messages are kept whole or read again, and on
// one thread or eight; a message whose input changed before it was read
// again fails the run with that input's name; the verification from digests
// names the first differing field as the value-by-value one does.
// Runs under ThreadSanitizer (scripts/tsan.sh).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_file_system.hpp"
#include "import_fixtures.hpp"
#include "kelvane/pst-import/import_message_source.hpp"
#include "kelvane/pst-import/import_plan.hpp"
#include "kelvane/pst-import/import_run.hpp"
#include "kelvane/pst-import/import_sources.hpp"
#include "kelvane/pst-import/import_verify.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

using namespace kelvane::testing;
namespace fs = std::filesystem;

ImportOptions options() {
    ImportOptions o;
    o.store_name = "Sourced";
    o.import_time = 133000000000000000;
    return o;
}

// Message n: plain, with a quoted separator line, or with an attachment;
// CR LF line ends on every fifth.
std::string message(int n) {
    std::string m = "From: \"S " + std::to_string(n) + "\" <s" + std::to_string(n) +
                    "@example.com>\nTo: a@example.com, b@example.com\nSubject: number " + std::to_string(n) +
                    "\nDate: Tue, 1 Mar 2016 10:00:00 +0200\nMessage-ID: <" + std::to_string(n) + "@x>\n";
    if (n % 3 == 2) {
        m += "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nsee\n--b\n"
             "Content-Type: application/octet-stream; name=d.bin\nContent-Transfer-Encoding: base64\n\n"
             "AAECAwQFBgcICQ==\n--b--\n";
    } else {
        m += "\nline one\n>From the quoted line\n>>From twice quoted\nlast line " + std::to_string(n) + "\n";
    }
    if (n % 5 == 0) {
        std::string crlf;
        for (const char c : m) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        m = crlf;
    }
    return m;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An MBOX of 300 messages (one refused), loose .eml files, directories of
// them and a .msg file.
class SourcedImport : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        std::string box = "preamble dropped\n";
        for (int n = 0; n < 300; ++n) box += "From s" + std::to_string(n) + " Mon Jan  5 09:10:11 2015\n" + message(n) + "\n";
        box += "From refused\n\n\n";
        write_file(*dir_ / "in/box.mbox", box);
        write_file(*dir_ / "in/a.eml", message(1000));
        write_file(*dir_ / "in/sub/b.eml", message(1001));
        MsgMessage msg;
        msg.properties = {msg_text(kPidTagMessageClass, "IPM.Note"), msg_text(kPidTagSubject, "from msg")};
        msg.attachments = {msg_file_attachment("x.txt", "attached")};
        write_file(*dir_ / "in/sub/c.msg", msg_file_bytes(msg));
        // A directory of .eml files, one of them empty (skipped), with a file
        // of another kind among them.
        for (int n = 0; n < 20; ++n) {
            const std::string name = fmt::format("in/many/m{:02}.eml", n);
            write_file(*dir_ / name, n == 5 ? std::string("  \n") : message(2000 + n));
        }
        write_file(*dir_ / "in/many/m10.txt", "not mail");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static TempDir* dir_;
};
TempDir* SourcedImport::dir_ = nullptr;

TEST_F(SourcedImport, TheSameFileAndReportWhateverIsKeptAndOnAnyNumberOfWorkers) {
    struct Case {
        unsigned workers;
        uint64_t held;
        size_t batch = kImportBatchMessages;  // small: batches parsed while the file is split further
    };
    const std::vector<Case> cases = {{0, UINT64_MAX}, {0, 0},      {8, 0},    {8, 3000},
                                     {8, 0, 7},       {0, 0, 7},   {1, kImportHeldMessageBytes, 100},
                                     {8, 0, 1},       {1, 0, 2},   {8, 0, 150}};
    const std::string out = (*dir_ / "out.pst").string();
    std::string first_bytes;
    std::string first_report;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.workers) + " workers, " + std::to_string(c.held) + " bytes held, batches of " +
                     std::to_string(c.batch));
        PosixImportFileSystem fsys;
        const Envelope e = run_import_with(fsys, {(*dir_ / "in").string()}, out, options(), standard_reader_limits(),
                                           ImportRunSettings{c.workers, c.held, c.batch});
        ASSERT_EQ(e.status, ReportStatus::passed_with_warnings) << write_report_json(e);
        EXPECT_EQ(e.counts.output_items, 322u);
        const std::string bytes = read_all(out);
        const std::string report = write_report_json(e);
        fs::remove(out);
        if (first_bytes.empty()) {
            first_bytes = bytes;
            first_report = report;
            continue;
        }
        EXPECT_TRUE(bytes == first_bytes);
        EXPECT_EQ(report, first_report);
    }
    // The dry run verifies the same store.
    PosixImportFileSystem fsys;
    const Envelope dry = run_import_in_memory(fsys, {(*dir_ / "in").string()}, out, false, options(),
                                              standard_reader_limits(), ImportRunSettings{8, 0});
    ASSERT_EQ(dry.checks.size(), 1u);
    EXPECT_EQ(dry.checks[0].detail, "322 messages");
}

// The real file system, reading files on the workers or not, where reading
// one file fails as on a failing device.
class ReadFailingFileSystem final : public ImportFileSystem {
public:
    ReadFailingFileSystem(bool concurrent, std::string failing) : concurrent_(concurrent), failing_(std::move(failing)) {}
    std::expected<InputKind, std::error_code> stat_input_path(const fs::path& path) override {
        return real_.stat_input_path(path);
    }
    std::expected<InputStat, std::error_code> stat_input_entry(const fs::path& path) override {
        return real_.stat_input_entry(path);
    }
    std::expected<std::vector<fs::path>, std::error_code> list_input_directory(const fs::path& path) override {
        return real_.list_input_directory(path);
    }
    std::expected<std::vector<uint8_t>, std::error_code> read_input_file(const fs::path& path, uint64_t limit) override {
        if (path.filename() == failing_) return std::unexpected(std::make_error_code(std::errc::io_error));
        return real_.read_input_file(path, limit);
    }
    std::expected<std::unique_ptr<InputReader>, std::error_code> open_input_reader(const fs::path& path) override {
        if (path.filename() == failing_) return std::unexpected(std::make_error_code(std::errc::io_error));
        return real_.open_input_reader(path);
    }
    std::expected<std::vector<uint8_t>, std::error_code> reread_input_range(const fs::path& path, uint64_t offset,
                                                                            uint64_t length) override {
        return real_.reread_input_range(path, offset, length);
    }
    bool rereads_concurrently() const override { return real_.rereads_concurrently(); }
    bool reads_files_concurrently() const override { return concurrent_; }

private:
    PosixImportFileSystem real_;
    bool concurrent_;
    std::string failing_;
};

// A directory's .eml files read on the workers give the lists of files read
// on the walk's thread: the empty file, the file that cannot be read and the
// file of another kind are skipped in the order of the walk, whatever the
// batches and the workers.
TEST_F(SourcedImport, EmlFilesReadOnTheWorkersGiveTheListsOfFilesReadInTheWalk) {
    const std::string out = (*dir_ / "out-many.pst").string();
    std::string first_bytes;
    std::string first_report;
    for (const bool concurrent : {false, true}) {
        for (const unsigned workers : {0u, 8u}) {
            for (const size_t batch : {kImportBatchMessages, size_t{3}}) {
                SCOPED_TRACE(fmt::format("read on the workers {}, {} workers, batches of {}", concurrent, workers, batch));
                ReadFailingFileSystem fsys(concurrent, "m07.eml");
                const Envelope e = run_import_with(fsys, {(*dir_ / "in/many").string()}, out, options(),
                                                   standard_reader_limits(), ImportRunSettings{workers, 0, batch});
                ASSERT_EQ(e.status, ReportStatus::passed_with_warnings) << write_report_json(e);
                EXPECT_EQ(e.counts.output_items, 18u);
                const std::string bytes = read_all(out);
                const std::string report = write_report_json(e);
                fs::remove(out);
                if (first_bytes.empty()) {
                    const size_t empty = report.find("m05.eml");
                    const size_t unread = report.find("m07.eml");
                    const size_t other = report.find("m10.txt");
                    ASSERT_NE(other, std::string::npos) << report;
                    EXPECT_LT(empty, unread);
                    EXPECT_LT(unread, other);
                    EXPECT_NE(report.find("cannot read: "), std::string::npos) << report;
                    first_bytes = bytes;
                    first_report = report;
                    continue;
                }
                EXPECT_TRUE(bytes == first_bytes);
                EXPECT_EQ(report, first_report);
            }
        }
    }
}

// The inputs hashed again after the run, on the workers or not: the ones
// changed, shortened, removed or no longer readable, in the order read.
TEST(SourcedImportRehash, TheChangedInputsAreListedInOrderOnAnyNumberOfWorkers) {
    TempDir dir;
    PosixImportFileSystem real;
    std::vector<ImportSource> sources;
    for (int n = 0; n < 100; ++n) {
        const fs::path path = dir / fmt::format("m{:03}.eml", n);
        write_file(path, message(n));
        sources.push_back(ImportSource{path, *hash_import_file(real, path)});
    }
    write_file(dir / "m003.eml", message(3) + " ");
    write_file(dir / "m040.eml", message(41));
    write_file(dir / "m041.eml", message(41).substr(1));
    fs::remove(dir / "m077.eml");
    write_file(dir / "m099.eml", "");
    const std::vector<size_t> expected = {3, 40, 41, 77, 98, 99};
    for (const bool concurrent : {false, true}) {
        for (const unsigned workers : {0u, 1u, 8u}) {
            SCOPED_TRACE(fmt::format("read on the workers {}, {} workers", concurrent, workers));
            ReadFailingFileSystem fsys(concurrent, "m098.eml");
            std::vector<size_t> changed;
            for (const ImportSource* s : changed_import_sources(fsys, sources, workers)) {
                changed.push_back(static_cast<size_t>(s - sources.data()));
            }
            EXPECT_EQ(changed, expected);
        }
    }
}

// Nothing is kept whole, so every message is read again: an input whose
// bytes changed after the plan read them fails the build with that input's
// name; nothing is left at the output.
TEST(SourcedImportChange, AMessageReadAgainFromAChangedInputFailsTheRun) {
    const std::string mbox = "From x\n" + message(1) + "\nFrom y\n" + message(2);
    MsgMessage msg;
    msg.properties = {msg_text(kPidTagMessageClass, "IPM.Note"), msg_text(kPidTagSubject, "from msg")};
    const std::vector<uint8_t> msg_bytes = msg_file_bytes(msg);
    struct Case {
        const char* what;
        std::function<void(std::map<std::string, std::string>&)> change;
        std::string changed;
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases = {
        {"a message of an MBOX rewritten, same size", [](auto& f) { f["a.mbox"][12] ^= 1; }, "a.mbox",
         {"PST-E001 input a.mbox changed during the import"}},
        {"an MBOX cut short", [](auto& f) { f["a.mbox"].resize(20); }, "a.mbox",
         {"PST-E001 input a.mbox changed during the import"}},
        {"an .eml rewritten", [](auto& f) { f["b.eml"].back() = '!'; }, "b.eml",
         {"PST-E001 input b.eml changed during the import"}},
        {"a .msg removed", [](auto& f) { f.erase("c.msg"); }, "c.msg",
         {"PST-E001 input c.msg changed during the import"}},
    };
    for (const bool dry_run : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (dry_run ? " (dry run)" : ""));
            FakeFileSystem fsys;
            fsys.files = {{"a.mbox", mbox}, {"b.eml", message(3)}, {"c.msg", std::string(msg_bytes.begin(), msg_bytes.end())}};
            bool done = false;
            fsys.after_open = [&](const std::string& path) {
                if (done || path != c.changed) return;
                done = true;
                c.change(fsys.files);
            };
            TempDir dir;
            const std::string o = (dir.path() / "store.pst").string();
            const std::vector<std::string> inputs = {"a.mbox", "b.eml", "c.msg"};
            const ImportRunSettings settings{0, 0};
            const Envelope e = dry_run ? run_import_in_memory(fsys, inputs, o, false, options(), standard_reader_limits(),
                                                              settings)
                                       : run_import_with(fsys, inputs, o, options(), standard_reader_limits(), settings);
            std::vector<std::string> errors;
            for (const ReportMessage& m : e.errors) errors.push_back(m.code + " " + m.message);
            EXPECT_EQ(errors, c.errors);
            EXPECT_EQ(e.status, ReportStatus::failed);
            EXPECT_FALSE(e.counts.output_items.has_value());
            EXPECT_FALSE(fs::exists(o));
            EXPECT_FALSE(fs::exists(o + ".partial"));
        }
    }
}

// A store built from one set of files, verified against a plan of another
// that keeps only digests: the first differing field is named, as when the
// plan holds the messages, whether the messages are compared in order or on
// a pool.
TEST(SourcedImportVerify, ADigestDifferenceNamesTheFirstDifferingField) {
    std::string box;
    for (int n = 1; n <= 200; ++n) box += "From x\n" + message(n) + "\n";
    const std::map<std::string, std::string> written = {{"a.mbox", box}};
    struct Case {
        const char* what;
        std::function<void(std::string&)> change;  // of the MBOX the plan reads
        std::string expected;                     // empty: verifies
    };
    const std::string differs = " differs from what was imported";
    const auto replace = [](std::string from, std::string to) {
        return [from, to](std::string& s) { s.replace(s.find(from), from.size(), to); };
    };
    const std::vector<Case> cases = {
        {"the same files", [](std::string&) {}, ""},
        {"a subject", replace("number 2\n", "number 9\n"), "/a message 2: subject" + differs},
        {"a subject further on", replace("number 151\n", "number 999\n"), "/a message 151: subject" + differs},
        {"a sender", replace("s1@example.com", "t1@example.com"), "/a message 1: sender address" + differs},
        {"a body", replace("last line 1", "last line 7"), "/a message 1: body" + differs},
        {"a recipient (its header is one of the transport headers)", replace("b@example.com", "c@example.com"),
         "/a message 1: transport headers" + differs},
        {"attachment bytes", replace("AAECAwQFBgcICQ==", "AAECAwQFBgcICA=="),
         "/a message 2: attachments (names or bytes)" + differs},
    };
    FakeFileSystem built_from;
    built_from.files = written;
    const ImportPlan built = gather_import_plan(built_from, {"a.mbox"}, options());
    const auto image = build_store_image(built.store);
    ASSERT_TRUE(image.has_value());
    OrderedPool pool(8);
    for (const Case& c : cases) {
      for (OrderedPool* on : {static_cast<OrderedPool*>(nullptr), &pool}) {
        SCOPED_TRACE(std::string(c.what) + (on ? " (on the pool)" : ""));
        FakeFileSystem fsys;
        fsys.files = written;
        c.change(fsys.files["a.mbox"]);
        const auto files = std::make_shared<ImportMessageFiles>(fsys, 0, nullptr);
        const ImportPlan plan = gather_import_plan(fsys, {"a.mbox"}, options(), ImportKeeping{files});
        ASSERT_EQ(plan.store.top_folders.size(), 1u);
        ASSERT_TRUE(plan.store.top_folders[0].messages.empty());
        ASSERT_EQ(plan.store.top_folders[0].message_source->size(), 200u);
        const auto got = verify_import(plan, PstSource(std::span<const uint8_t>(*image)), standard_reader_limits(), on);
        if (c.expected.empty()) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, 200u);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.expected);
        }
        EXPECT_FALSE(files->changed_input().has_value());
      }
    }
}

}  // namespace
}  // namespace kelvane
