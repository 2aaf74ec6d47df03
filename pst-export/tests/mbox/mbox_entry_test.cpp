/*
 * Checks the mbox framing in both directions. Messages rendered by write_mime_message are framed
 * into one string by write_mbox_message, split again by split_mbox_entry through a reader with a
 * chosen chunk size, and must come back byte for byte. The round trip, the read failure and the
 * comparison with Python's mailbox module share the same three messages, so a change to those
 * messages shifts what all of them expect. The remaining tests pin dates, envelope lines, quoting
 * and the accepted time range on fixed values.
 */
#include "kelvane/pst-export/mbox/mbox_entry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelvane/pst-export/mime/mime_writer.hpp"
#include "report_fixtures.hpp"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// Turns Unix seconds into 100-nanosecond ticks since 1601. The offset is added while the value is
// still signed, so times before 1970 work too: filetime(0) is 116444736000000000 and filetime(-1)
// lies ten million ticks below it.
uint64_t filetime(int64_t unix_seconds) {
    return static_cast<uint64_t>(unix_seconds + 11644473600) * 10000000;
}

// A reader over `data` handing out at most `chunk` bytes a call, failing
// with `error` once `fail_at` bytes have been read.
MboxEntryRead reader_over(std::string data, size_t chunk, size_t fail_at = SIZE_MAX, std::string error = {}) {
    // The position is shared because the lambda is not mutable and a copy of it has to continue at
    // the same place.
    auto pos = std::make_shared<size_t>(0);
    return [data = std::move(data), chunk, fail_at, error, pos](std::span<uint8_t> buf) -> std::expected<size_t, std::string> {
        if (*pos >= fail_at) return std::unexpected(error);
        // The last term lets the bytes before the failure through first: with chunk 100 and
        // fail_at 250 the calls give 100, 100 and 50 bytes, then the error. At the end of the data
        // the result is 0.
        const size_t n = std::min({buf.size(), chunk, data.size() - *pos, fail_at - *pos});
        std::memcpy(buf.data(), data.data() + *pos, n);
        *pos += n;
        return n;
    };
}

std::vector<std::expected<MboxTakenMessage, std::string>> read_back(std::string entry, size_t chunk,
                                                                    size_t fail_at = SIZE_MAX) {
    // Each item is drained by take_mbox_message before the next one is asked for. A failed item is
    // kept in the vector, so a test can see where the error stands.
    auto split = split_mbox_entry(reader_over(std::move(entry), chunk, fail_at, "input/output error"));
    std::vector<std::expected<MboxTakenMessage, std::string>> out;
    while (auto item = split->next()) out.push_back(take_mbox_message(std::move(*item)));
    return out;
}

TEST(MboxEntry, EnvelopeDates) {
    // The day is padded with a space to two places, and the year is not held to four digits: the
    // largest tick count falls in 60056.
    const std::pair<uint64_t, std::string> cases[] = {
        {filetime(0), "Thu Jan  1 00:00:00 1970"},
        {filetime(1709211909), "Thu Feb 29 13:05:09 2024"},
        {filetime(-1), "Wed Dec 31 23:59:59 1969"},
        {filetime(1000000000), "Sun Sep  9 01:46:40 2001"},
        {0, "Mon Jan  1 00:00:00 1601"},
        {UINT64_MAX, "Sun May 28 05:36:10 60056"},
    };
    for (const auto& [ft, want] : cases) EXPECT_EQ(format_mbox_date(ft), want) << ft;
}

TEST(MboxEntry, EnvelopeLines) {
    ExportMessage m;
    // With neither a sender nor a date the line falls back to MAILER-DAEMON and the Unix epoch.
    EXPECT_EQ(write_mbox_from_line(m), "From MAILER-DAEMON Thu Jan  1 00:00:00 1970\r\n");
    m.date = filetime(86400);
    EXPECT_EQ(write_mbox_from_line(m), "From MAILER-DAEMON Fri Jan  2 00:00:00 1970\r\n");
    // The delivery time wins over the date set above.
    m.delivery_time = filetime(1709211909);
    m.sender = ExportAddress{"Ann", "ann@example.com"};
    EXPECT_EQ(write_mbox_from_line(m), "From ann@example.com Thu Feb 29 13:05:09 2024\r\n");
    // Spaces separate the fields of a From line, so an address holding white space, also U+00A0 or
    // U+3000 in UTF-8, is replaced as an empty one is. The literals are split before "b@c" because
    // b would otherwise be read as another hex digit of the escape.
    for (const char* bad : {"a b@c", "a\tb@c", "a\xC2\xA0" "b@c", "a\xE3\x80\x80" "b@c", ""}) {
        m.sender->email = bad;
        EXPECT_TRUE(write_mbox_from_line(m).starts_with("From MAILER-DAEMON Thu Feb 29")) << bad;
    }
    m.sender->email = std::nullopt;
    EXPECT_TRUE(write_mbox_from_line(m).starts_with("From MAILER-DAEMON "));
}

TEST(MboxEntry, QuotingOfFromLines) {
    // A line is quoted when any number of '>' is followed by "From " with its space, and it gains
    // exactly one mark. Quoting lines that already have marks is what lets the reader undo it
    // without guessing.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"From x\r\n", ">From x\r\n"},
        {">From x\r\n", ">>From x\r\n"},
        {">>From x", ">>>From x"},
        {"From\r\n", "From\r\n"},
        {"Fromage\r\n", "Fromage\r\n"},
        {">> From x\r\n", ">> From x\r\n"},
        {"from x\r\n", "from x\r\n"},
        {" From x\r\n", " From x\r\n"},
        {"a\rFrom x\n", "a\rFrom x\n"},  // CR does not end a line here
        {"a\nFrom \nb\n>From\n", "a\n>From \nb\n>From\n"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(quote_mbox_from_lines(in), want) << in;
}

TEST(MboxEntry, EnvelopeTimesOfItems) {
    EXPECT_EQ(mbox_item_envelope_time(0), 116444736000000000u);
    // A time before 1970 gives no value, although filetime could express it.
    EXPECT_EQ(mbox_item_envelope_time(-1), std::nullopt);
    EXPECT_EQ(mbox_item_envelope_time(kMboxMaxEnvelopeSeconds),
              (static_cast<uint64_t>(kMboxMaxEnvelopeSeconds) + 11644473600u) * 10000000u);
    EXPECT_EQ(mbox_item_envelope_time(kMboxMaxEnvelopeSeconds + 1), std::nullopt);
}

// A folder of messages whose bodies hold every kind of From line.
std::vector<ExportMessage> folder_messages() {
    std::vector<ExportMessage> out;
    ExportMessage a;
    a.sender = ExportAddress{"Ann", "ann@example.com"};
    a.delivery_time = filetime(1709211909);
    a.subject = "first";
    a.body = "From the start\r\n>From one\r\n>>From two\r\nFrom\r\nFromage\r\n";
    out.push_back(a);
    ExportMessage b;
    b.subject = "second, with an attachment";
    // The body starts with an empty line and ends with one, so the splitter must tell these from
    // the separator it removes.
    b.body = "\r\nFrom \r\n\r\n";
    b.attachments = {{"x.txt", {'F', 'r', 'o', 'm', ' ', 'x'}, "text/plain", std::nullopt}};
    out.push_back(b);
    ExportMessage c;
    // This date falls at 23:43:20 on 31 December 1969. The body below mixes in bare LF and ends
    // without a line break.
    c.date = filetime(-1000);
    c.subject = "From the subject";
    c.body = ">>>From three\n\n\nFrom last";
    out.push_back(c);
    return out;
}

// Returns the framed entry and appends the unframed text of each message to `texts`, the reference
// for what splitting must give back.
std::string frame(const std::vector<ExportMessage>& messages, std::vector<std::string>* texts) {
    std::string entry;
    for (const ExportMessage& m : messages) {
        const std::string text = export_mime::write_mime_message(m);
        texts->push_back(text);
        const auto r = write_mbox_message(
            [&](std::string_view piece) -> std::expected<void, int> {
                entry += piece;
                return {};
            },
            m, text);
        EXPECT_TRUE(r);
    }
    return entry;
}

TEST(MboxEntry, FolderSplitsBackIntoTheSameMessages) {
    std::vector<std::string> texts;
    const auto messages = folder_messages();
    const std::string entry = frame(messages, &texts);
    EXPECT_TRUE(entry.find("\r\n>From the start\r\n>>From one\r\n>>>From two\r\nFrom\r\nFromage\r\n") !=
                std::string::npos);

    // With one byte a call every From line, quote mark and CRLF is cut by a read; SIZE_MAX leaves
    // the size to the splitter's own buffer.
    for (const size_t chunk : {size_t{1}, size_t{2}, size_t{5}, size_t{77}, size_t{8191}, size_t{8192}, SIZE_MAX}) {
        const auto back = read_back(entry, chunk);
        ASSERT_EQ(back.size(), messages.size()) << chunk;
        for (size_t i = 0; i < back.size(); ++i) {
            ASSERT_TRUE(back[i]) << back[i].error();
            EXPECT_EQ(back[i]->bytes, texts[i]) << chunk << " message " << i;
        }
        EXPECT_EQ(back[0]->envelope_time, filetime(1709211909));
        // The second message has no date, so its line carries the epoch, which is still a valid
        // time.
        EXPECT_EQ(back[1]->envelope_time, filetime(0));
        // 1969: the splitter reads the date, but a time before 1970 is none.
        EXPECT_EQ(back[2]->envelope_time, std::nullopt);
    }
}

TEST(MboxEntry, ReadErrorIsTheLastItem) {
    std::vector<std::string> texts;
    const std::string entry = frame(folder_messages(), &texts);
    const size_t third = entry.find("From MAILER-DAEMON Wed Dec 31");
    ASSERT_NE(third, std::string::npos);
    // The failure falls ten bytes into the third From line, so two messages are complete and the
    // error takes the place of the third.
    const auto back = read_back(entry, 100, third + 10);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0]->bytes, texts[0]);
    EXPECT_EQ(back[1]->bytes, texts[1]);
    ASSERT_FALSE(back[2]);
    EXPECT_EQ(back[2].error(), "input/output error");
    // An empty entry has no items.
    EXPECT_TRUE(read_back("", 10).empty());
}

TEST(MboxEntry, PythonMailboxSplitsTheEntryAlike) {
    KV_REQUIRE_PYTHON();
    std::vector<std::string> texts;
    const std::string entry = frame(folder_messages(), &texts);
    testing::ScratchDir dir;
    testing::put_text(dir / "folder.mbox", entry);
    const std::string script = (fs::path(__FILE__).parent_path() / "mbox_oracle.py").string();
    const std::string out = testing::command_output("/usr/bin/python3 '" + script + "' '" + (dir / "folder.mbox").string() + "'");
    std::vector<nlohmann::json> items;
    size_t pos = 0;
    // The script prints one JSON object a line; the last line may lack its line feed.
    while (pos < out.size()) {
        const size_t end = out.find('\n', pos);
        items.push_back(nlohmann::json::parse(out.substr(pos, end - pos)));
        pos = end == std::string::npos ? out.size() : end + 1;
    }
    ASSERT_EQ(items.size(), texts.size()) << out;
    for (size_t i = 0; i < items.size(); ++i) {
        const auto raw = items[i]["bytes"].get<std::vector<uint8_t>>();
        const std::string theirs(raw.begin(), raw.end());
        // mboxrd unquoting of Python's bytes, then the separator blank line.
        std::string unquoted;
        size_t p = 0;
        while (p < theirs.size()) {
            size_t end = theirs.find('\n', p);
            end = end == std::string::npos ? theirs.size() : end + 1;
            std::string_view line(theirs.data() + p, end - p);
            // Counts the leading marks. A line of nothing but marks gives npos and stays as it is,
            // while ">>From two" loses one mark and becomes ">From two".
            const size_t marks = line.find_first_not_of('>');
            if (marks > 0 && marks != std::string_view::npos && line.substr(marks).starts_with("From ")) {
                line.remove_prefix(1);
            }
            unquoted += line;
            p = end;
        }
        unquoted.resize(trim_mbox_separator(unquoted));
        EXPECT_EQ(unquoted, texts[i]) << "message " << i;
        EXPECT_EQ(items[i]["subject"].get<std::string>(), folder_messages()[i].subject);
        std::string body = folder_messages()[i].body.value_or("");
        std::string want;
        // The expected body has CRLF and a lone CR turned into LF and its trailing line feeds
        // dropped: "\r\nFrom \r\n\r\n" becomes "\nFrom ".
        for (size_t k = 0; k < body.size(); ++k) {
            if (body[k] == '\r' && k + 1 < body.size() && body[k + 1] == '\n') continue;
            want += body[k] == '\r' ? '\n' : body[k];
        }
        while (!want.empty() && want.back() == '\n') want.pop_back();
        EXPECT_EQ(items[i]["body"].get<std::string>(), want) << "message " << i;
        EXPECT_TRUE(items[i]["defects"].empty()) << items[i]["defects"].dump();
    }
}

}  // namespace
}  // namespace kelvane
