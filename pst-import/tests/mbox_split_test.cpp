// MBOX splitting: separator lines and their dates, the splitting and
// unquoting rules, independence from how the file is cut into reads, the
// boundaries Python's mailbox.mbox finds, and the limits on one message.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_file_system.hpp"
#include "kelvane/pst-import/eml_reader.hpp"
#include "kelvane/pst-import/mbox_split.hpp"
#include "mime_test_support.hpp"
#include "samples.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

struct Split {
    std::string contents;  // trimmed
    std::string sender;
    uint64_t date;
    bool oversized;
    friend bool operator==(const Split&, const Split&) = default;
};

std::vector<Split> split(std::string_view file, size_t chunk, uint64_t cap = kMboxMessageCap) {
    std::vector<Split> out;
    MboxSplitter s(
        [&](MboxMessage&& m) {
            // The length is found from the last bytes alone, however the file was cut.
            if (!m.oversized) {
                EXPECT_EQ(m.length, trim_mbox_separator(m.contents));
            }
            out.push_back(Split{m.contents.substr(0, trim_mbox_separator(m.contents)), m.envelope_sender,
                                m.envelope_date, m.oversized});
        },
        cap);
    for (size_t i = 0; i < file.size(); i += chunk) s.feed(file.substr(i, chunk));
    s.finish();
    return out;
}

constexpr uint64_t kJan5 = 1420449011;  // 2015-01-05T09:10:11Z

TEST(MboxSplit, SeparatorLinesAndEnvelopeTimes) {
    struct Case {
        std::string line;
        std::string sender;
        uint64_t date;
    };
    const std::vector<Case> cases = {
        {"From someone Mon Jan  5 09:10:11 2015", "someone", kJan5},
        {"From someone Mon Jan  5 09:10:11 2015\r\n", "someone", kJan5},
        {"From someone Mon JAN 5 09:10:11 2015 remote from host", "someone", kJan5},
        {"From - Mon jan  5 09:10:11 2015", "-", kJan5},
        {"From a@b  Thu Jan  1 00:00:01 1970", "a@b", 1},
        {"From a@b Fri Dec 31 23:59:59 3000", "a@b", 32535215999},
        {"From a@b Mon Jan  1 00:00:00 1900", "a@b", static_cast<uint64_t>(-2208988800)},
        {"From someone", "", 0},   // no space after the sender
        {"From someone ", "someone", 0},
        {"From a@b Mon Jan  5 09:10:11 1899", "a@b", 0},
        {"From a@b Mon Jan  5 09:10:11 3001", "a@b", 0},
        {"From a@b Thu, 13 Jun 2002 10:00:00 +0000", "a@b", 0},  // the RFC 5322 layout is not the envelope's
        {"From a@b Jan  5 09:10:11 2015", "a@b", 0},             // no weekday: the month is read as one
        {"From a@b Mon Jan  5 09:10 2015", "a@b", 0},
        {"From a@b Mon Jan 32 09:10:11 2015", "a@b", 0},
        {"From a@b Mon Jan  5 24:10:11 2015", "a@b", 0},
        {"From a@b Mon Jan  5 09:60:11 2015", "a@b", 0},
        {"From a@b Mon Jan  5 +9:10:11 2015", "a@b", 0},
        {"From a@b Mon Janu 5 09:10:11 2015", "a@b", 0},
        {"From \xFF Mon Jan  5 09:10:11 2015", "", 0},  // not UTF-8
    };
    for (const Case& c : cases) {
        const MboxSeparator s = parse_mbox_separator(c.line);
        EXPECT_EQ(s.sender, c.sender) << c.line;
        EXPECT_EQ(s.date, c.date) << c.line;
    }
    // No date (0) gives no envelope time, and neither does a date before 1970.
    EXPECT_EQ(mbox_envelope_time(0), std::nullopt);
    EXPECT_EQ(mbox_envelope_time(static_cast<uint64_t>(-2208988800)), std::nullopt);
    EXPECT_EQ(mbox_envelope_time(kJan5), (kJan5 + 11644473600) * 10'000'000);
    EXPECT_EQ(mbox_envelope_time(uint64_t{1} << 62), std::nullopt);

    EXPECT_EQ(trim_mbox_separator("x\r\n\r\n"), 3u);
    EXPECT_EQ(trim_mbox_separator("x\n\n"), 2u);
    EXPECT_EQ(trim_mbox_separator("x\n\n\n"), 3u);  // one blank line only
    EXPECT_EQ(trim_mbox_separator("x\n"), 2u);
    EXPECT_EQ(trim_mbox_separator("\n"), 1u);
    EXPECT_EQ(trim_mbox_separator("\n\n"), 1u);
    EXPECT_EQ(trim_mbox_separator("\r\n\r\n"), 2u);
    EXPECT_EQ(trim_mbox_separator(""), 0u);
}

TEST(MboxSplit, SplittingAndUnquotingRules) {
    struct Case {
        std::string file;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"no separator at all\nFrom: header, not a separator\n", {}},
        {"preface is dropped\nFrom a Mon Jan  5 09:10:11 2015\nSubject: 1\n\nbody\n\nFrom b\nSubject: 2\n\nb2\n",
         {"Subject: 1\n\nbody\n", "Subject: 2\n\nb2\n"}},
        {"From a\nx\n\n\nFrom b\ny", {"x\n\n", "y"}},  // two blank lines keep one; no line end kept as is
        {"From a\n>From here\n>>From x\n>from y\n> From z\n>Fromage\nfrom w\n From v\nFrom:u\n",
         {"From here\n>From x\n>from y\n> From z\n>Fromage\nfrom w\n From v\nFrom:u\n"}},
        {"From a\r\nx\r\n\r\nFrom b\r\ny\r\n", {"x\r\n", "y\r\n"}},
        {"From a\n", {""}},
        {"From a\nx\nFrom b", {"x\n", ""}},
        {"From a\n>", {">"}},
        {"From a\n>>>", {">>>"}},
        {"From a\n>Fro", {">Fro"}},
        {"From a\nFrom", {"From"}},
        {">From a\nFrom b\nx\n", {"x\n"}},  // a quoted line before the first separator belongs to nothing
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto got = split(cases[i].file, cases[i].file.size() + 1);
        std::vector<std::string> contents;
        for (const auto& m : got) contents.push_back(m.contents);
        EXPECT_EQ(contents, cases[i].messages) << "case " << i;
        // Cut into reads of every small size, the file splits the same.
        for (size_t chunk = 1; chunk <= 6; ++chunk) EXPECT_EQ(split(cases[i].file, chunk), got) << i << "/" << chunk;
    }
}

// The MBOX of Python's test messages: every date form of separator line,
// ">From" quoting of lines that start with "From " after any ">" marks.
struct CorpusBox {
    std::string file;
    std::vector<std::string> messages;  // as they must come out
};

CorpusBox corpus_box(const std::vector<fs::path>& paths) {
    const std::vector<std::string> separators = {
        "From someone Mon Jan  5 09:10:11 2015", "From MAILER-DAEMON Fri Apr 06 16:46:09 2001",
        "From someone",                          "From a@b  Thu jan 01 00:00:01 1970",
        "From a@b Thu, 13 Jun 2002 10:00:00 +0000", "From - Sat Jan  3 01:05:34 1996 remote from x",
        "From a@b Mon Jan  1 00:00:00 1899",     "From x@y Fri Dec 31 23:59:59 3000",
    };
    CorpusBox box;
    box.file = "text before the first separator\n";
    std::vector<std::string> texts;
    for (const auto& p : paths) {
        std::string t = testing::read_text_file(p);
        t.erase(std::remove(t.begin(), t.end(), '\r'), t.end());  // Python's mbox rules are LF rules
        texts.push_back(std::move(t));
    }
    texts.push_back("Subject: quoting\n\nFrom here\n>From there\n>>From far\n>from low\nFrom\n");
    for (size_t i = 0; i < texts.size(); ++i) {
        std::string msg = texts[i];
        if (msg.empty() || msg.back() != '\n') msg += '\n';
        box.messages.push_back(msg);
        box.file += separators[i % separators.size()] + "\n";
        size_t pos = 0;
        while (pos < msg.size()) {
            const size_t end = msg.find('\n', pos) + 1;
            const std::string_view line(msg.data() + pos, end - pos);
            const size_t marks = line.find_first_not_of('>');
            if (line.substr(marks).starts_with("From ")) box.file += '>';
            box.file += line;
            pos = end;
        }
        box.file += "\n";
    }
    return box;
}

TEST(MboxSplit, PythonTestMessagesSplitWherePythonSplitsThem) {
    const std::vector<fs::path> paths = testing::python_email_messages();
    if (paths.empty()) {
        if (testing::in_ci()) FAIL() << "libpython3.11-testsuite or /usr/bin/python3 missing";
        GTEST_SKIP() << "Python's email test messages are not installed";
    }
    const CorpusBox box = corpus_box(paths);

    // Every read size gives the same messages: lines and separators that
    // cross the 8192-byte buffer change nothing.
    const auto whole = split(box.file, box.file.size());
    ASSERT_EQ(whole.size(), box.messages.size());
    for (size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(whole[i].contents, box.messages[i]) << i;
    for (const size_t chunk : {1, 2, 3, 5, 7, 61, 4096, 8191, 8192, 8193}) EXPECT_EQ(split(box.file, chunk), whole) << chunk;

    const testing::TempDir dir;
    const fs::path tmp = dir / "corpus.mbox";
    {
        std::ofstream out(tmp, std::ios::binary);
        out << box.file;
    }
    const auto lines = testing::run_lines("/usr/bin/python3 " +
                                          (fs::path(__FILE__).parent_path() / "mbox_oracle.py").string() + " " +
                                          tmp.string());
    ASSERT_EQ(lines.size(), whole.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto t = nlohmann::json::parse(lines[i]);
        std::string theirs = testing::json_bytes(t["bytes"]);
        // Python keeps ">From" quoting: unquote it the way the splitter does.
        std::string unquoted;
        size_t pos = 0;
        while (pos < theirs.size()) {
            size_t end = theirs.find('\n', pos);
            end = end == std::string::npos ? theirs.size() : end + 1;
            std::string_view line(theirs.data() + pos, end - pos);
            const size_t marks = line.find_first_not_of('>');
            if (marks > 0 && marks != std::string_view::npos && line.substr(marks).starts_with("From ")) {
                line.remove_prefix(1);
            }
            unquoted += line;
            pos = end;
        }
        EXPECT_EQ(whole[i].contents, unquoted) << "message " << i + 1;
        // The sender is the text up to the first space; a line without one
        // ("From someone") has an empty sender here, and Python's "someone".
        const std::string from = t["from"].get<std::string>();
        const size_t space = from.find(' ');
        EXPECT_EQ(whole[i].sender, space == std::string::npos ? std::string() : from.substr(0, space))
            << "message " << i + 1;
    }

    // Imported through the walk's file interface with short reads of every
    // size, the folder holds the readable messages in file order.
    testing::FakeFileSystem fsys;
    fsys.files["/in/archive.2019.mbox"] = box.file;
    std::optional<ImportDetails> first;
    for (const size_t step : {1, 13, 8192}) {
        fsys.read_step = step;
        ImportDetails lists;
        const auto folder = import_mbox_file(fsys, lists, "/in/archive.2019.mbox", "");
        ASSERT_TRUE(folder);
        EXPECT_EQ(folder->name, "archive.2019");
        EXPECT_EQ(folder->messages.size(), lists.imported.size());
        EXPECT_EQ(lists.imported.size() + lists.skipped.size(), box.messages.size());
        ASSERT_EQ(lists.skipped.size(), 1u);  // the prose of msg_19
        EXPECT_EQ(lists.skipped[0].code, "PST-E003");
        for (size_t i = 0; i < lists.imported.size(); ++i) {
            EXPECT_EQ(lists.imported[i].folder, "/archive.2019");
            EXPECT_EQ(lists.imported[i].origin.path, "/in/archive.2019.mbox");
        }
        if (!first) {
            first = lists;
        } else {
            EXPECT_EQ(lists.imported, first->imported);
            EXPECT_EQ(lists.skipped, first->skipped);
        }
    }
}

TEST(MboxSplit, EnvelopeTimesIndexesAndReadErrors) {
    testing::FakeFileSystem fsys;
    fsys.files["a.mbox"] =
        "From x Mon Jan  5 09:10:11 2015\nFrom: a@b\nSubject: one\n\n1\n\n"
        "From x\nFrom: a@b\nSubject: two, no date anywhere\n\n2\n\n"
        "From x\nFrom: a@b\nSubject: three\nDate: Tue, 1 Mar 2016 10:00:00 +0200\n\n3\n\n"
        "From x Mon Jan  5 09:10:11 2015\nno header here\n\n"
        "From x Mon Jan  5 09:10:11 2015\n\n";
    ImportDetails lists;
    const auto folder = import_mbox_file(fsys, lists, "a.mbox", "/top");
    ASSERT_TRUE(folder);
    ASSERT_EQ(folder->messages.size(), 3u);
    EXPECT_EQ(folder->messages[0].delivery_time, (kJan5 + 11644473600) * 10'000'000);
    // A separator without a readable date: no delivery time, not 1970.
    EXPECT_EQ(folder->messages[1].delivery_time, std::nullopt);
    EXPECT_EQ(folder->messages[1].sent_time, std::nullopt);
    // ... and the Date header gives it when there is one.
    EXPECT_EQ(folder->messages[2].delivery_time, folder->messages[2].sent_time);
    EXPECT_EQ(folder->messages[2].sent_time, (uint64_t{1456819200} + 11644473600) * 10'000'000);
    ASSERT_EQ(lists.imported.size(), 3u);
    for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(lists.imported[i].origin, (InputOrigin{"a.mbox", i + 1}));
    EXPECT_EQ(lists.imported[0].folder, "/top/a");
    ASSERT_EQ(lists.skipped.size(), 2u);
    EXPECT_EQ(lists.skipped[0], (SkippedEntry{{"a.mbox", 4}, "PST-E003", "no header block: not an RFC 5322 message"}));
    EXPECT_EQ(lists.skipped[1], (SkippedEntry{{"a.mbox", 5}, "PST-E002", "empty input"}));

    // A read failure after two complete messages: those two, one skip at 3.
    const std::string two = "From x\nSubject: 1\n\n1\n\nFrom x\nSubject: 2\n\n2\n\nFrom x\nSubject: 3\n\n";
    fsys.files["b.mbox"] = two + "3 and more";
    fsys.fail_at = two.size() + 3;
    ImportDetails failed;
    const auto partial = import_mbox_file(fsys, failed, "b.mbox", "");
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->messages.size(), 2u);
    ASSERT_EQ(failed.skipped.size(), 1u);
    EXPECT_EQ(failed.skipped[0].code, "PST-E001");
    EXPECT_EQ(failed.skipped[0].origin, (InputOrigin{"b.mbox", 3}));
    EXPECT_TRUE(failed.skipped[0].reason.starts_with("read error inside mbox; rest of file not imported: "))
        << failed.skipped[0].reason;

    // A file that cannot be opened gives no folder and one skip.
    ImportDetails missing;
    EXPECT_FALSE(import_mbox_file(fsys, missing, "gone.mbox", ""));
    ASSERT_EQ(missing.skipped.size(), 1u);
    EXPECT_EQ(missing.skipped[0].code, "PST-E001");
    EXPECT_TRUE(missing.skipped[0].reason.starts_with("cannot read: "));
    EXPECT_EQ(missing.skipped[0].origin.index, std::nullopt);
    // An MBOX without messages still gives its folder; a name without a stem gives "mbox".
    fsys.fail_at = std::string::npos;
    fsys.files[".."] = "nothing here\n";
    ImportDetails empty;
    const auto nameless = import_mbox_file(fsys, empty, "..", "");
    ASSERT_TRUE(nameless);
    EXPECT_EQ(nameless->name, "mbox");
    EXPECT_TRUE(nameless->messages.empty());
    EXPECT_TRUE(empty.skipped.empty());
}

TEST(MboxSplit, NoMessageOrLineIsHeldBeyondTheCap) {
    const uint64_t cap = 1000;
    struct Case {
        std::string name;
        std::string file;
        uint64_t length;  // of the message without the separator blank line
    };
    const std::vector<Case> cases = {
        {"a line without a line feed", "From a\n" + std::string(1 << 20, 'x'), (1 << 20) + 1},
        {"one huge message", "From a\nSubject: big\n\n" + [] {
             std::string s;
             for (int i = 0; i < 20000; ++i) s += "line of text\n";
             return s;
         }(), 14 + 20000 * 13},
        // One quote mark fewer: the line is >...>From x unquoted once.
        {"a run of quote marks", "From a\n" + std::string(1 << 20, '>') + "From x\n", (1 << 20) - 1 + 7},
    };
    for (const Case& c : cases) {
        const std::string file = c.file + "\nFrom b\nSubject: after\n\nfine\n";
        for (const size_t chunk : {size_t{1} << 20, size_t{8192}, size_t{7}}) {
            const auto got = split(file, chunk, cap);
            ASSERT_EQ(got.size(), 2u) << c.name;
            EXPECT_TRUE(got[0].oversized) << c.name;
            EXPECT_TRUE(got[0].contents.empty()) << c.name;
            EXPECT_FALSE(got[1].oversized) << c.name;
            EXPECT_EQ(got[1].contents, "Subject: after\n\nfine\n") << c.name;
        }
        testing::FakeFileSystem fsys;
        fsys.files["big.mbox"] = file;
        ImportDetails lists;
        const auto folder = import_mbox_file(fsys, lists, "big.mbox", "", cap);
        ASSERT_TRUE(folder);
        ASSERT_EQ(folder->messages.size(), 1u) << c.name;
        EXPECT_EQ(folder->messages[0].subject, "after");
        EXPECT_EQ(lists.imported[0].origin.index, 2u);
        ASSERT_EQ(lists.skipped.size(), 1u);
        EXPECT_EQ(lists.skipped[0], (SkippedEntry{{"big.mbox", 1}, "PST-E003", mbox_message_too_large_text(c.length, cap)}))
            << c.name;
    }
    EXPECT_EQ(mbox_message_too_large_text(4294967296, 4294967295),
              "message of 4294967296 bytes is larger than the 4294967295 bytes a message may have; not imported");
    // A message of exactly the cap is kept.
    const std::string exact = "From a\n" + std::string(cap, 'y');
    const auto kept = split(exact, 8192, cap);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_FALSE(kept[0].oversized);
    EXPECT_EQ(kept[0].contents.size(), cap);
}

// Around the size limit: a message is imported up to the limit, its
// separator blank line not counted, and skipped with its size and the limit
// above it, whether or not the splitter still held it.
TEST(MboxSplit, MessagesOverTheLimitAreSkippedWithTheirSize) {
    const uint64_t limit = 200;
    const std::string head = "Subject: s\n\n";
    const auto message = [&](uint64_t length) { return head + std::string(length - head.size() - 1, 'x') + "\n"; };
    struct Case {
        std::string name;
        std::string contents;  // after the separator line
        std::optional<uint64_t> too_large;  // the size in the skip; none: imported
    };
    const std::vector<Case> cases = {
        {"exactly the limit", message(limit), std::nullopt},
        {"the limit and a separator blank line", message(limit) + "\n", std::nullopt},
        {"the limit and a CR LF blank line", head + std::string(limit - head.size() - 2, 'x') + "\r\n\r\n",
         std::nullopt},
        {"one byte over, still held", message(limit + 1), limit + 1},
        {"one byte over with its blank line", message(limit + 1) + "\n", limit + 1},
        {"two blank lines: one is the message's", message(limit) + "\n\n", limit + 1},
        {"far over, not held", message(10 * limit), 10 * limit},
        {"far over with its blank line", message(10 * limit) + "\n", 10 * limit},
        {"far over with a CR LF blank line", head + std::string(10 * limit - head.size() - 2, 'x') + "\r\n\r\n",
         10 * limit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeFileSystem fsys;
        fsys.read_step = 3;
        fsys.files["a.mbox"] = "From a\n" + c.contents + "From b\nSubject: after\n\nfine\n";
        ImportDetails lists;
        const auto folder = import_mbox_file(fsys, lists, "a.mbox", "", limit);
        ASSERT_TRUE(folder);
        if (!c.too_large) {
            ASSERT_EQ(folder->messages.size(), 2u);
            EXPECT_TRUE(lists.skipped.empty());
            continue;
        }
        ASSERT_EQ(folder->messages.size(), 1u);
        EXPECT_EQ(folder->messages[0].subject, "after");
        ASSERT_EQ(lists.skipped.size(), 1u);
        EXPECT_EQ(lists.skipped[0],
                  (SkippedEntry{{"a.mbox", 1}, "PST-E003", mbox_message_too_large_text(*c.too_large, limit)}));
    }
}

}  // namespace
}  // namespace kelvane
