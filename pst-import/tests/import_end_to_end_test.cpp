// kelvane import from end to end, through kv_run's request worker: a
// directory tree of .eml, .mbox and .msg files with links, a FIFO, an
// unreadable file, empty and broken files, a top-level "Deleted Items" and a
// path that does not exist. The report's folders, imported and skipped
// entries and counts; the store as pffinfo, pffexport and readpst show it
// and as the structural checker finds it; a second run with the same import
// time writing the same bytes; the .msg samples against what python3-olefile
// reads of them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "import_fixtures.hpp"
#include "kelvane/pst-cli/run_request.hpp"
#include "samples.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

using namespace kelvane::testing;
using nlohmann::json;
namespace fs = std::filesystem;

// Unix seconds, 2023-11-14T22:13:20Z, sent as import_time. Fixing it keeps the clock out of the
// output, so runs can be compared byte for byte. The report gives it back as 100-nanosecond units
// since 1601; see the configuration check in the first test.
constexpr int64_t kImportSeconds = 1700000000;

// A nested multipart with CRLF line ends: text and HTML alternatives inside a mixed part that also
// holds a base64 attachment. The encoded subject must come out with a real en dash (E2 80 93), and
// the attachment as 14 bytes that include NUL and 0xFF, so text handling of binary data would show
// up in the comparison.
const std::string kQuarterly =
    "From: \"Alice Example\" <alice@example.com>\r\n"
    "To: Bob <bob@example.com>\r\n"
    "Cc: Carol <carol@example.com>\r\n"
    "Subject: =?utf-8?q?Quarterly_report_=E2=80=93_Q1?=\r\n"
    "Date: Tue, 03 Mar 2020 10:00:00 +0100\r\n"
    "Message-ID: <q1@example.com>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b0\"\r\n"
    "\r\n"
    "--b0\r\n"
    "Content-Type: multipart/alternative; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "The numbers are in.\r\n"
    "--b1\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<p>The numbers are in.</p>\r\n"
    "--b1--\r\n"
    "--b0\r\n"
    "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "JVBERi0xLjQKAAECA/8=\r\n"
    "--b0--\r\n";

// Builds a plain-text message with bare LF line ends, in contrast to the CRLF of kQuarterly. The
// arguments go in unescaped, so a newline in a header argument would start a new header or end the
// header block. The newline added after the body does not appear in the expected bodies.
std::string simple_eml(const std::string& from, const std::string& to, const std::string& subject,
                       const std::string& body) {
    return "From: " + from + "\nTo: " + to + "\nSubject: " + subject +
           "\nDate: Wed, 01 Jan 2020 12:00:00 +0000\nContent-Type: text/plain; charset=utf-8\n\n" + body + "\n";
}

// Two messages in one mbox. The first separator says 1996 while its Date header says 2020, so the
// delivery time reveals which one was used. The line ">From the start" is quoted so that it is not
// taken for a separator, and must reach the store without its ">".
const std::string kListsMbox =
    "From alice@example.com Sat Jan  3 01:05:34 1996\n"
    "From: alice@example.com\n"
    "To: bob@example.com\n"
    "Subject: First of the list\n"
    "Date: Wed, 01 Jan 2020 12:00:00 +0000\n"
    "\n"
    ">From the start\n"
    "line two\n"
    "\n"
    // A separator without a readable date: the Date header gives the
    // delivery time, not 1970.
    "From bob@example.com\n"
    "From: bob@example.com\n"
    "To: alice@example.com\n"
    "Subject: Second of the list\n"
    "Date: Thu, 02 Jan 2020 12:00:00 +0000\n"
    "\n"
    "No date on the separator.\n";

// An Outlook message held as properties, with no transport headers among them; that is why readpst
// is expected to show its recipients by name only. The CRLF in the body is expected as a plain LF
// from the readers.
MsgMessage meeting_notes() {
    MsgMessage m;
    m.properties = {
        msg_text(kPidTagMessageClass, "IPM.Note"),
        msg_text(kPidTagSubject, "Meeting notes"),
        msg_text(kPidTagBody, "Notes of the meeting.\r\nSecond line."),
        msg_text(kPidTagSenderName, "Frank Sender"),
        msg_text(kPidTagSenderAddressType, "SMTP"),
        msg_text(kPidTagSenderEmailAddress, "frank@example.com"),
        msg_time(kPidTagClientSubmitTime, 132223104000000000),  // 2020-01-01T00:00:00Z
    };
    // Cc with a flag bit above the type: still Cc, not To.
    m.recipients = {msg_recipient("Dave", "dave@example.com", 1),
                    msg_recipient("Erin", "erin@example.com", 0x10000002)};
    // The explicit length keeps the bytes after the embedded NUL, which a plain C-string
    // constructor would cut off. Eleven covers seven letters, 00, 01, FF and the literal's own
    // terminating NUL; the expected attachment in the first test is built the same way and has to
    // change along with it.
    m.attachments = {msg_file_attachment("minutes.txt", std::string("minutes\0\x01\xFF", 11))};
    return m;
}

// One entry of details.skipped. A skip concerns a whole path, so the test expects a null index for
// each and this type has no field for one.
struct ExpectedSkip {
    std::string path;  // below the test directory
    std::string code;
    std::string reason;
};

// One entry of details.imported. The index is empty for a file that holds a single message and
// counts from 1 for the messages of an mbox. The folder is written with a leading slash, as in the
// report.
struct ExpectedImport {
    std::string path;
    std::optional<uint64_t> index;
    std::string folder;
    std::string subject;
};

// What both readers must show of one message.
struct ExpectedMessage {
    // Written without the leading slash that the report uses: "in/Inbox" here, "/in/Inbox" in
    // ExpectedImport.
    std::string folder;
    std::string subject;
    std::string sender;
    std::vector<std::string> recipients;
    std::string body;
    std::vector<std::pair<std::string, std::string>> attachments;  // name, bytes
    // readpst writes the recipients of a message without transport headers
    // (a .msg input) by their display names alone.
    std::optional<std::vector<std::string>> readpst_recipients = std::nullopt;
};

// Attachment bytes are turned into hex because JSON strings must be valid UTF-8: a raw 0xFF would
// make dump() throw as soon as a failed comparison is printed.
std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // Unsigned, so that both indexes stay within 0 to 15: FF gives digits 15 and 15, "ff". A
    // signed char would make c >> 4 negative for bytes from 80 up.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Puts an expected message into the same six-key shape as common_view, so that whole arrays can be
// compared with ==. The readpst flag matters only for a message that sets readpst_recipients;
// others use the same recipients for both readers.
json expected_json(const ExpectedMessage& m, bool readpst) {
    json attachments = json::array();
    for (const auto& [name, bytes] : m.attachments) attachments.push_back(json::array({name, hex(bytes)}));
    const auto& recipients = readpst && m.readpst_recipients ? *m.readpst_recipients : m.recipients;
    return {{"folder", m.folder}, {"subject", m.subject}, {"sender", m.sender}, {"recipients", recipients},
            {"body", m.body}, {"attachments", attachments}};
}

// The reader's messages, reduced to the keys every reader has.
json common_view(const json& messages) {
    json out = json::array();
    for (const json& m : messages) {
        out.push_back({{"folder", m["folder"]}, {"subject", m["subject"]}, {"sender", m["sender"]},
                       {"recipients", m["recipients"]}, {"body", m["body"]}, {"attachments", m["attachments"]}});
    }
    return out;
}

class ImportEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        KV_REQUIRE_PSTCHECK();
        // The child that runs the import gives up root: it must be able to
        // enter the test directory and write its output.
        ::chmod(dir_.path().c_str(), 0777);
    }

    // The argument must be relative: with an absolute one, operator/ would discard the test
    // directory.
    fs::path path(const std::string& rel) const { return dir_.path() / rel; }

    // Lays out one file per case the walk has to handle. Files are written into in/Inbox before
    // the FIFOs and links are made there, since mkfifo and symlink do not create parent
    // directories. Each new entry also needs its line in the expected skips or imports, at the
    // place where the walk meets it.
    void build_tree() {
        write_file(path("top.eml"), simple_eml("Top <top@example.com>", "x@example.com", "Loose at the top", "Top."));
        write_file(path("in/Inbox/a.eml"), kQuarterly);
        // The capital letter tests the walk's order, which goes by byte value: B (42) and Sub (53)
        // come before a.eml (61), so the imports run B.eml, Sub/note.msg, a.eml.
        write_file(path("in/Inbox/B.eml"),
                   simple_eml("Bea <bea@example.com>", "Al <al@example.com>", "Upper case first", "Bytes order."));
        write_file(path("in/Inbox/Sub/note.msg"), msg_file_bytes(meeting_notes()));
        write_file(path("in/Inbox/empty.eml"), "");
        // Empty like empty.eml, but reported differently: the .msg reader misses its compound-file
        // header (PST-Q001), while an empty .eml is PST-E002.
        write_file(path("in/Inbox/blank.msg"), "");
        write_file(path("in/Inbox/noheader.eml"), "This is not a message at all.\n");
        // Starts with "From " as an mbox separator does, but the .txt extension rules it out, so
        // it is skipped as an unsupported type.
        write_file(path("in/Inbox/notes.txt"), "From the desk of nobody\n");
        write_file(path("in/Inbox/locked.eml"), simple_eml("a@b.c", "d@e.f", "Locked", "Never read."));
        ::chmod(path("in/Inbox/locked.eml").c_str(), 0);
        // Opening a FIFO for reading blocks until a writer appears, so an import that opened one
        // of these would hang instead of failing. The two with a known extension are reported as
        // not regular files, the bare name as an unsupported type.
        ASSERT_EQ(::mkfifo(path("in/Inbox/fifo.eml").c_str(), 0644), 0);
        ASSERT_EQ(::mkfifo(path("in/Inbox/fifo.mbox").c_str(), 0644), 0);
        ASSERT_EQ(::mkfifo(path("in/Inbox/fifo").c_str(), 0644), 0);
        // Link targets are resolved from the link's own directory: this one names in/Inbox/a.eml,
        // and "../../elsewhere" below leads back to the test directory. Both targets exist, so the
        // skip is due to the link itself and not to a dangling target.
        fs::create_symlink("a.eml", path("in/Inbox/link.eml"));
        fs::create_directories(path("elsewhere"));
        // Outside every input path, so "Hidden" could get into the store only through linkdir.
        write_file(path("elsewhere/hidden.eml"), simple_eml("h@example.com", "i@example.com", "Hidden", "No."));
        fs::create_directory_symlink("../../elsewhere", path("in/Inbox/linkdir"));
        // Holds no message, yet counts as one of the seven folders in the report.
        fs::create_directories(path("in/Empty"));
        write_file(path("in/lists.mbox"), kListsMbox);
        write_file(path("Deleted Items/gone.eml"),
                   simple_eml("Gail <gail@example.com>", "hal@example.com", "Thrown away", "Into the bin."));
        // create_directories is subject to the umask, so the mode is set in a separate chmod to
        // let the unprivileged child create the output here.
        fs::create_directories(path("out"));
        ::chmod(path("out").c_str(), 0777);
    }

    // The order shows in the report: imports and skips follow it, so top.eml comes first and
    // missing.eml, which is never created, is the last skip.
    std::vector<std::string> inputs() const {
        return {path("top.eml").string(), path("in").string(), path("Deleted Items").string(),
                path("missing.eml").string()};
    }

    // One run through kv_run's request worker, made without root's rights.
    std::pair<int, json> run(const fs::path& out, int64_t seconds = kImportSeconds) const {
        // Root can read a file of mode 0, so locked.eml gives "Permission denied" only because the
        // request runs without root's rights.
        const json request = {{"op", "import"}, {"inputs", inputs()}, {"out", out.string()}, {"import_time", seconds}};
        // The callback can hand back only one string, so the status goes on the first line and the
        // report after it, as in "3\n{...}". Splitting at the first newline leaves line breaks
        // inside the report untouched.
        const std::string text = run_unprivileged([&] {
            const CallResult result = run_request(request.dump());
            return std::to_string(result.status) + "\n" + result.text;
        });
        const size_t nl = text.find('\n');
        // A missing newline gives -1 and a null json; a report that does not parse gives a
        // discarded value, because exceptions are turned off. Neither is an object, so the
        // caller's is_object check stops the test.
        if (nl == std::string::npos) return {-1, json()};
        return {std::stoi(text.substr(0, nl)), json::parse(text.substr(nl + 1), nullptr, false)};
    }

    // GoogleTest makes a new fixture object for each test, so each starts with its own directory
    // and calls build_tree itself if it needs the tree.
    TempDir dir_;
};

TEST_F(ImportEndToEnd, DirectoryTreeImportsIntoFoldersWithItsSkipsAndOpensInEveryReader) {
    build_tree();
    const fs::path out = path("out/mail.pst");
    const auto [exit_code, report] = run(out);
    ASSERT_TRUE(report.is_object()) << report;

    // The walk: the skips in the order met, with their exact texts.
    const std::vector<ExpectedSkip> skips = {
        {"in/Inbox/blank.msg", "PST-Q001", "PST-Q001: not a readable .msg file: 0 bytes, too short for a compound-file header"},
        {"in/Inbox/empty.eml", "PST-E002", "empty input"},
        {"in/Inbox/fifo", "PST-E004",
         "unsupported file type (expected .eml, .msg, .mbox, or an mbox without extension)"},
        {"in/Inbox/fifo.eml", "PST-E001", "cannot read: not a regular file"},
        {"in/Inbox/fifo.mbox", "PST-E001", "cannot read: not a regular file"},
        {"in/Inbox/link.eml", "PST-E005", "symbolic link not followed"},
        {"in/Inbox/linkdir", "PST-E005", "symbolic link not followed"},
        {"in/Inbox/locked.eml", "PST-E001", "cannot read: Permission denied (os error 13)"},
        {"in/Inbox/noheader.eml", "PST-E003", "no header block: not an RFC 5322 message"},
        {"in/Inbox/notes.txt", "PST-E004",
         "unsupported file type (expected .eml, .msg, .mbox, or an mbox without extension)"},
        {"missing.eml", "PST-E001", "cannot access: No such file or directory (os error 2)"},
    };
    const json& details = report["details"];
    // Stops the test on a wrong count, because the loop indexes both lists by position.
    ASSERT_EQ(details["skipped"].size(), skips.size()) << details["skipped"].dump(1);
    for (size_t i = 0; i < skips.size(); ++i) {
        const json& s = details["skipped"][i];
        SCOPED_TRACE(skips[i].path);
        EXPECT_EQ(s["origin"]["path"], path(skips[i].path).string());
        EXPECT_TRUE(s["origin"]["index"].is_null());
        EXPECT_EQ(s["code"], skips[i].code);
        EXPECT_EQ(s["reason"], skips[i].reason);
    }

    const std::vector<ExpectedImport> imports = {
        {"top.eml", std::nullopt, "/Imported", "Loose at the top"},
        {"in/Inbox/B.eml", std::nullopt, "/in/Inbox", "Upper case first"},
        {"in/Inbox/Sub/note.msg", std::nullopt, "/in/Inbox/Sub", "Meeting notes"},
        {"in/Inbox/a.eml", std::nullopt, "/in/Inbox", "Quarterly report \xE2\x80\x93 Q1"},
        {"in/lists.mbox", 1, "/in/lists", "First of the list"},
        {"in/lists.mbox", 2, "/in/lists", "Second of the list"},
        // A top folder named like the store's own Deleted Items is renamed.
        {"Deleted Items/gone.eml", std::nullopt, "/Deleted Items (2)", "Thrown away"},
    };
    ASSERT_EQ(details["imported"].size(), imports.size()) << details["imported"].dump(1);
    // Sums the notes of all imports; the warnings count below has to equal the skips plus this
    // sum.
    size_t notes = 0;
    for (size_t i = 0; i < imports.size(); ++i) {
        const json& e = details["imported"][i];
        SCOPED_TRACE(imports[i].path);
        EXPECT_EQ(e["origin"]["path"], path(imports[i].path).string());
        if (imports[i].index) {
            EXPECT_EQ(e["origin"]["index"], *imports[i].index);
        } else {
            EXPECT_TRUE(e["origin"]["index"].is_null());
        }
        EXPECT_EQ(e["folder"], imports[i].folder);
        EXPECT_EQ(e["subject"], imports[i].subject);
        notes += e["notes"].size();
    }
    // in, Inbox, Sub, Empty, lists, Deleted Items (2), Imported.
    EXPECT_EQ(details["folders"], 7);

    // The report: warnings for every skip (first) and every note, counts,
    // both checks, the committed output.
    EXPECT_EQ(exit_code, 3);
    EXPECT_EQ(report["status"], "passed_with_warnings");
    // 7 imports and 11 skips make 18 input items: each mbox message counts as one item, and so
    // does a skipped path.
    EXPECT_EQ(report["counts"]["input_items"], imports.size() + skips.size());
    EXPECT_EQ(report["counts"]["skipped"], skips.size());
    EXPECT_EQ(report["counts"]["output_items"], imports.size());
    ASSERT_EQ(report["warnings"].size(), skips.size() + notes);
    for (size_t i = 0; i < skips.size(); ++i) {
        const json& w = report["warnings"][i];
        EXPECT_EQ(w["code"], details["skipped"][i]["code"]);
        EXPECT_EQ(w["message"], "skipped: " + details["skipped"][i]["reason"].get<std::string>());
        EXPECT_EQ(w["item"], details["skipped"][i]["origin"]["path"]);
    }
    ASSERT_EQ(report["checks"].size(), 2u) << report["checks"].dump(1);
    EXPECT_EQ(report["checks"][0]["name"], "output inspected from disk");
    EXPECT_EQ(report["checks"][0]["passed"], true);
    EXPECT_EQ(report["checks"][1]["name"], "every message, recipient and attachment equals what was imported");
    EXPECT_EQ(report["checks"][1]["passed"], true);
    EXPECT_EQ(report["checks"][1]["detail"], "7 messages");
    EXPECT_TRUE(report["errors"].empty()) << report["errors"].dump(1);
    ASSERT_EQ(report["outputs"].size(), 1u);
    // Seconds are moved from 1970 to 1601 and scaled to 100-nanosecond units: (1700000000 +
    // 11644473600) * 10000000 = 133444736000000000, which fits easily in 64 bits.
    EXPECT_EQ(report["configuration"]["import_time"], (uint64_t(kImportSeconds) + 11644473600u) * 10000000u);
    EXPECT_EQ(report["configuration"]["store_name"], "mail");
    EXPECT_FALSE(report["configuration"].contains("dry_run"));
    ASSERT_TRUE(fs::is_regular_file(out));
    EXPECT_FALSE(fs::exists(out.string() + ".partial"));

    // The store as the independent readers show it.
    EXPECT_EQ(pstcheck_findings(out), std::vector<std::string>{});
    // Placed after the report and structure checks, so that those run whether or not the external
    // readers are installed.
    KV_REQUIRE_READERS();
    // Sorted by folder and then by subject, not in import order: "Quarterly report" stands before
    // "Upper case first" although B.eml was imported earlier. The arrays are compared with their
    // order, so a new message must be put in at its sorted place.
    const std::vector<ExpectedMessage> messages = {
        {"Deleted Items (2)", "Thrown away", "gail@example.com", {"hal@example.com"}, "Into the bin.", {}},
        {"Imported", "Loose at the top", "top@example.com", {"x@example.com"}, "Top.", {}},
        {"in/Inbox", "Quarterly report \xE2\x80\x93 Q1", "alice@example.com", {"bob@example.com", "carol@example.com"},
         "The numbers are in.", {{"report.pdf", std::string("%PDF-1.4\n\0\x01\x02\x03\xFF", 14)}}},
        {"in/Inbox", "Upper case first", "bea@example.com", {"al@example.com"}, "Bytes order.", {}},
        {"in/Inbox/Sub", "Meeting notes", "frank@example.com", {"dave@example.com", "erin@example.com"},
         "Notes of the meeting.\nSecond line.", {{"minutes.txt", std::string("minutes\0\x01\xFF", 11)}},
         std::vector<std::string>{"Dave", "Erin"}},
        {"in/lists", "First of the list", "alice@example.com", {"bob@example.com"}, "From the start\nline two", {}},
        {"in/lists", "Second of the list", "bob@example.com", {"alice@example.com"}, "No date on the separator.", {}},
    };
    const json view = reader_messages(out, path("readers"));
    ASSERT_TRUE(view.is_object());
    EXPECT_EQ(view["pffinfo"], 0);
    for (const std::string reader : {"pffexport", "readpst"}) {
        SCOPED_TRACE(reader);
        json expected = json::array();
        for (const ExpectedMessage& m : messages) expected.push_back(expected_json(m, reader == "readpst"));
        EXPECT_EQ(view[reader]["status"], 0);
        EXPECT_EQ(common_view(view[reader]["messages"]), expected);
    }
    // pffexport's recipient types and delivery times: the Cc recipient whose
    // type has a flag bit set stays Cc; the MBOX envelope date is the first
    // message's delivery time, and a separator without a date leaves the
    // Date header's time, not 1970.
    std::map<std::string, json> by_subject;
    // Works as a key because the seven subjects differ. A subject that is absent yields a null
    // json from the map, so the checks below fail without a crash.
    for (const json& m : view["pffexport"]["messages"]) by_subject[m["subject"]] = m;
    EXPECT_EQ(by_subject["Meeting notes"]["recipient_types"], json({"dave@example.com To", "erin@example.com CC"}));
    EXPECT_EQ(by_subject["First of the list"]["delivery"], "Jan 03, 1996 01:05:34.000000000 UTC");
    EXPECT_EQ(by_subject["Second of the list"]["delivery"], "Jan 02, 2020 12:00:00.000000000 UTC");
}

TEST_F(ImportEndToEnd, TheSameImportTimeWritesTheSameBytes) {
    build_tree();
    const fs::path out = path("out/mail.pst");
    const fs::path first = path("first.pst");
    ASSERT_EQ(run(out).first, 3);
    // Moves the first store aside so that the second run can use the same output path. The
    // report's store name, "mail", matches that file name, so a different path could change more
    // than the run itself.
    fs::rename(out, first);
    ASSERT_EQ(run(out).first, 3);
    const std::vector<uint8_t> a = read_whole_file(first);
    // Two empty files would also compare equal.
    EXPECT_FALSE(a.empty());
    EXPECT_TRUE(a == read_whole_file(out));
    // Another import time is stamped on every message: other bytes.
    fs::remove(out);
    // One second more is 10000000 units in the stored time. This shows that the equality above is
    // not just a comparison that cannot fail.
    ASSERT_EQ(run(out, kImportSeconds + 1).first, 3);
    EXPECT_FALSE(a == read_whole_file(out));
}

TEST_F(ImportEndToEnd, MsgSamplesImportWithWhatTheirCompoundFilesHold) {
    KV_REQUIRE_SAMPLES();
    const fs::path samples = samples_dir() / "msg";
    if (!fs::is_directory(samples)) {
        // Missing samples fail the test in CI, where a skip could go unnoticed, and only skip it
        // elsewhere.
        if (in_ci()) FAIL() << "no .msg samples";
        GTEST_SKIP() << "no .msg samples";
    }
    std::vector<fs::path> files;
    // Directory iteration has no fixed order, so everything below is matched by file name or
    // sorted first.
    for (const auto& e : fs::directory_iterator(samples))
        if (e.path().extension() == ".msg") files.push_back(e.path());
    ASSERT_FALSE(files.empty());
    fs::create_directories(path("msgs"));
    for (const fs::path& f : files) fs::copy_file(f, path("msgs") / f.filename());

    // What python3-olefile reads of each file: subject, body, recipients.
    const fs::path oracle = fs::path(__FILE__).parent_path() / "msg_oracle.py";
    std::string command = "/usr/bin/python3 " + shell_quoted(oracle);
    // The script gets the copies in msgs, whose file names are the same as in the report's
    // origins; the two results are joined on those names.
    for (const fs::path& f : files) command += " " + shell_quoted(path("msgs") / f.filename());
    command += " > " + shell_quoted(path("oracle.json"));
    ASSERT_EQ(std::system(command.c_str()), 0) << "python3-olefile missing?";
    const json oracle_view = json::parse(read_whole_file(path("oracle.json")));

    fs::create_directories(path("out"));
    const fs::path out = path("out/samples.pst");
    const json request = {{"op", "import"}, {"inputs", {path("msgs").string()}}, {"out", out.string()},
                          {"import_time", kImportSeconds}};
    // Called directly in this process, not through run(): the copied samples need no loss of
    // rights, and the output directory needs no wider mode.
    const CallResult result = run_request(request.dump());
    const json report = json::parse(result.text);
    EXPECT_TRUE(report["details"]["skipped"].empty()) << report["details"]["skipped"].dump(1);
    ASSERT_EQ(report["details"]["imported"].size(), files.size());
    EXPECT_EQ(report["checks"][1]["detail"], fmt::format("{} messages", files.size()));
    // The contact and the sticky note are imported as messages, with a note;
    // every message's last note counts the properties not carried, of as
    // many properties and named properties as olefile finds in the file.
    std::map<std::string, std::vector<std::string>> notes;
    std::map<std::string, std::string> left_out;
    for (const json& e : report["details"]["imported"]) {
        const std::string file = fs::path(e["origin"]["path"].get<std::string>()).filename();
        for (const json& n : e["notes"]) notes[file].push_back(n["code"]);
        // Keeps the last note's message, since the count of properties left out comes at the end
        // of an import's notes.
        if (!e["notes"].empty()) left_out[file] = e["notes"].back()["message"];
    }
    EXPECT_EQ(notes["contact-unicode.msg"], (std::vector<std::string>{"PST-W108", "PST-W104", "PST-W114"}));
    EXPECT_EQ(notes["note.msg"], (std::vector<std::string>{"PST-W108", "PST-W114"}));
    EXPECT_EQ(notes["qwerty_1-orig.msg"], std::vector<std::string>{"PST-W114"});
    EXPECT_EQ(notes["test_Blammo.msg"], std::vector<std::string>{"PST-W114"});
    EXPECT_EQ(left_out["qwerty_2-with_custom_properties.msg"],
              "IPM.Note message: 40 of its 51 properties are not carried into the store (10 of them named properties)");
    for (const json& m : oracle_view) {
        const std::string file = fs::path(m["file"].get<std::string>()).filename();
        SCOPED_TRACE(file);
        // A file without notes gets an empty string here, so the search for its property count
        // fails and names the file through the trace.
        const std::string& text = left_out[file];
        EXPECT_NE(text.find(fmt::format(" of its {} properties ", m["properties"].get<int>())), std::string::npos) << text;
        // The phrase must be there exactly when the file has named properties. With a count of 10
        // it has to read "(10 of them named properties)"; with 0 it must be absent.
        EXPECT_EQ(text.find(fmt::format("({} of them named properties)", m["named"].get<int>())) != std::string::npos,
                  m["named"].get<int>() > 0)
            << text;
    }
    EXPECT_EQ(pstcheck_findings(out), std::vector<std::string>{});

    KV_REQUIRE_READERS();
    const json view = reader_messages(out, path("readers"));
    ASSERT_TRUE(view.is_object());
    EXPECT_EQ(view["pffinfo"], 0);
    // Any consistent order will do, since both lists are sorted with it before they are compared.
    // Object keys are kept sorted, so equal messages give equal text.
    const auto by_text = [](const json& a, const json& b) { return a.dump() < b.dump(); };
    // pffexport exports every item but a post (it logs "Skipped export of
    // item ... of type: IPM.Post"); readpst writes the mail messages alone,
    // and their recipients by display name (no transport headers), so its
    // recipients are not compared.
    for (const std::string reader : {"pffexport", "readpst"}) {
        SCOPED_TRACE(reader);
        const bool readpst = reader == "readpst";
        json expected = json::array();
        for (const json& m : oracle_view) {
            const std::string cls = m["class"];
            // Leaves out what the reader does not export: for readpst any class but IPM.Note, for
            // pffexport only IPM.Post. A contact is thus expected from pffexport alone.
            if (readpst ? cls != "IPM.Note" : cls == "IPM.Post") continue;
            json e = {{"folder", "msgs"}, {"subject", m["subject"]}, {"body", m["body"]}};
            // The key has to be left out on both sides for readpst, as objects with different keys
            // are never equal.
            if (!readpst) e["recipients"] = m["recipients"];
            expected.push_back(e);
        }
        std::sort(expected.begin(), expected.end(), by_text);
        json got = json::array();
        for (const json& m : view[reader]["messages"]) {
            json g = {{"folder", m["folder"]}, {"subject", m["subject"]}, {"body", m["body"]}};
            if (!readpst) {
                // A recipient without an Internet address shows an empty one.
                json addresses = json::array();
                // The empty addresses are dropped from the reader's list only; the list from the
                // script is used as it stands.
                for (const json& a : m["recipients"])
                    if (a != "") addresses.push_back(a);
                g["recipients"] = addresses;
            }
            got.push_back(g);
        }
        std::sort(got.begin(), got.end(), by_text);
        EXPECT_EQ(view[reader]["status"], 0);
        EXPECT_EQ(got, expected);
    }
}

}  // namespace
}  // namespace kelvane
