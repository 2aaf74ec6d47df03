// The MIME writer's messages read back by Python's email package
// (policy.default) with no defects and every field of the record intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelvane/pst-export/common/export_text.hpp"
#include "kelvane/pst-export/mime/header_text.hpp"
#include "kelvane/pst-export/mime/mime_writer.hpp"
#include "kelvane/pst-import/eml_reader.hpp"
#include "report_fixtures.hpp"

namespace kelvane::export_mime {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// FILETIME counts 100-nanosecond ticks from 1601, and 11644473600 is the number of seconds from
// there to 1970. filetime(-11644473600) is therefore 0, and an earlier time would wrap around in
// the unsigned cast.
uint64_t filetime(int64_t unix_seconds) {
    return static_cast<uint64_t>(unix_seconds + 11644473600) * 10000000;
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Filler bytes from a linear congruential generator, where unsigned overflow is well defined. The
// same seed gives the same bytes on every run, so a failure can be repeated.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245 + 12345;
        out[i] = static_cast<uint8_t>(seed >> 16);
    }
    return out;
}

std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Turns CR LF and a lone CR into LF, then drops the line breaks at the end, so "a\r\nb\r\r\n"
// becomes "a\nb". Bodies are thus compared by their lines, not by their kind of line break or how
// many close the text.
std::string normalized(std::string text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += '\n';
        } else {
            out += text[i];
        }
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// An address as it must read back: its name with its Internet address, or
// with the stand-in for one when it has none.
Json address(const ExportAddress& a) { return Json{a.name, std::string(written_mime_address(a))}; }

Json addresses(const std::vector<ExportAddress>& list) {
    // Starts as an array because a default Json is null, and an empty recipient list has to appear
    // as [].
    Json out = Json::array();
    for (const ExportAddress& a : list) out.push_back(address(a));
    return out;
}

// What Python must read back: the record's own fields.
Json expectation(const ExportMessage& m) {
    Json j;
    j["subject"] = m.subject;
    j["from"] = m.sender ? address(*m.sender) : Json(nullptr);
    j["to"] = addresses(m.to);
    j["cc"] = addresses(m.cc);
    j["bcc"] = addresses(m.bcc);
    // Back to Unix seconds. The division comes first, on the unsigned value, and the signed cast
    // then lets dates before 1970 go negative: a FILETIME of 0 gives -11644473600.
    j["date"] = m.date ? Json(static_cast<int64_t>(*m.date / 10000000) - 11644473600) : Json(nullptr);
    j["message_id"] = m.message_id ? Json(*m.message_id) : Json(nullptr);
    if (m.references) {
        Json refs = Json::array();
        std::string id;
        // The added space flushes the last identifier. Runs of spaces add nothing, since an empty
        // id is skipped.
        for (const char c : *m.references + " ") {
            if (c != ' ') {
                id += c;
            } else if (!id.empty()) {
                refs.push_back(id);
                id.clear();
            }
        }
        j["references"] = refs;
    } else {
        j["references"] = nullptr;
    }
    // A message with HTML alone expects no text part, shown as null. A message with neither body
    // expects an empty text, which is the case for "rtf_only" and "bare".
    j["text"] = m.body ? Json(normalized(*m.body)) : (m.html ? Json(nullptr) : Json(""));
    // Stored as a list of numbers because the body is in its own code page. The byte E9 in
    // "html_only" is not valid UTF-8, and dump() would throw on it in a string.
    j["html"] = m.html ? Json(m.html->bytes) : Json(nullptr);
    Json files = Json::array();
    for (const ExportAttachment& a : m.attachments) files.push_back({a.filename, a.data});
    // The RTF body is expected as one more attachment, after the message's own.
    if (m.rtf) files.push_back({"message.rtf", *m.rtf});
    j["attachments"] = files;
    return j;
}

// The samples that both tests run. Each name also becomes a file name in the Python test, so it
// must be unique, or one message would overwrite another.
std::vector<std::pair<std::string, ExportMessage>> oracle_messages() {
    std::vector<std::pair<std::string, ExportMessage>> out;
    const auto add = [&](std::string name, ExportMessage m) { out.emplace_back(std::move(name), std::move(m)); };
    const ExportAddress ann{"Ann Example", "ann@example.com"};

    ExportMessage plain;
    plain.date = filetime(1700000000);
    plain.sender = ann;
    plain.to = {{"Bob", "bob@example.com"}, {"", "carol@example.com"}};
    plain.cc = {{"O'Brien, Dan \"D\"", "dan@example.com"}};
    plain.bcc = {{"Eve \\ Back", "eve@example.com"}};
    plain.subject = "Plain text";
    plain.message_id = "<plain.1@example.com>";
    // Mixes CR LF, LF and a lone CR, and has a line starting with "From " and a line with just a
    // dot, two forms that mail storage and transport may alter.
    plain.body = "Line one\r\nFrom here on\nline three\r.\r\n";
    add("plain", plain);

    ExportMessage unicode = plain;
    unicode.subject = "R\xC3\xA9sum\xC3\xA9 \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80";
    unicode.sender = ExportAddress{"Ren\xC3\xA9 M\xC3\xBCller", "rene@example.com"};
    // The literal is split before the "e" because a hex escape takes every hex digit that follows,
    // so \x9Fe would be read as one escape. The 1200 "w" exceed the 998 characters a mail line may
    // have, so the body cannot go out as it stands.
    unicode.body = "Gr\xC3\xBC\xC3\x9F" "e\n" + std::string(1200, 'w') + "\nend";
    unicode.message_id = "<unicode.2@example.com>";
    add("unicode", unicode);

    ExportMessage html;
    html.date = filetime(-86400 * 365);  // 1969
    html.sender = ExportAddress{"", "only-address@example.com"};
    html.to = {{"Room 101", std::nullopt}, {"Ops Team", std::nullopt}, {"", "x@example.com"}};
    html.subject = "";
    html.html = ExportHtmlBody{bytes("<html><body><p>caf\xE9</p></body></html>"), 1252};
    add("html_only", html);

    ExportMessage both;
    both.date = filetime(4102444800 + 12345);  // 2100
    both.sender = ann;
    both.to = {{"Bob", "bob@example.com"}};
    both.subject = std::string(3000, 'S');
    both.body = "See the pictures.";
    both.html = ExportHtmlBody{bytes("<p><img src=\"cid:one\"><img src=\"cid:two@x\"></p>"), 65001};
    // One content id has angle brackets and the other has none, and the HTML refers to both by
    // cid. The text file has no content id and must remain an ordinary attachment.
    both.attachments = {
        {"one.png", pattern(5000, 1), "image/png", "<one>"},
        {"two.jpg", pattern(70, 2), "image/jpeg", "two@x"},
        {"notes.txt", bytes("plain attachment\r\n"), "text/plain", std::nullopt},
    };
    both.message_id = "<both.3@example.com>";
    add("both_related_mixed", both);

    ExportMessage related = both;
    // Removes notes.txt, which has to stay last in the list above, so that just the two pictures
    // used by the HTML remain.
    related.attachments.pop_back();
    related.subject = repeat("\xC3\xA9", 600);
    add("related_only", related);

    ExportMessage files;
    // This is FILETIME 0. It is still a date, since the code tests whether the optional holds a
    // value and not whether the value is nonzero.
    files.date = filetime(-11644473600);  // 1601-01-01
    files.subject = "=?iso-8859-1?Q?Caf=E9?=";
    files.sender = ExportAddress{"=?utf-8?q?Mallory?=", "m@example.com"};
    files.body = "attachments follow";
    // Awkward names (non-ASCII, very long, with quotes, like an encoded word) meet awkward types
    // (absent, padded with spaces, message/rfc822 on bytes that are no message). The expectation
    // holds just name and data, so the bytes must survive whatever type is written.
    files.attachments = {
        {"r\xC3\xA9sum\xC3\xA9.pdf", pattern(1000, 3), "application/pdf", std::nullopt},
        {repeat("\xE6\x96\x87\xE4\xBB\xB6", 120) + ".docx", pattern(300, 4), std::nullopt, std::nullopt},
        {std::string(1500, 'L') + ".bin", pattern(10, 5), "application/x-thing", std::nullopt},
        {"say \"hi\"; back\\slash.txt", bytes("q"), " Text/Plain ", std::nullopt},
        {"=?utf-8?b?ZXZpbA==?=.txt", bytes("encoded-looking"), "message/rfc822", std::nullopt},
        {"empty.dat", {}, std::nullopt, "<unused>"},
    };
    files.message_id = "<files.4@example.com>";
    std::string refs;
    for (int i = 0; i < 60; ++i) refs += (i ? " " : "") + std::string("<ref") + std::to_string(i) + ".abcdefghij@example.org>";
    files.references = refs;
    add("attachments", files);

    ExportMessage rtf;
    // The braces make the sum 64-bit. 2147483647 + 1 as a plain int would overflow.
    rtf.date = filetime(int64_t{2147483647} + 1);  // past 2038
    rtf.subject = "RTF only";
    rtf.message_class = "IPM.Note.Custom";
    rtf.importance = 2;
    rtf.rtf = bytes("{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Arial;}} Hello \\par}");
    rtf.sender = ExportAddress{"Exchange Only", std::nullopt};
    rtf.to = {{"Name Only", std::nullopt}, {"", std::nullopt}};
    rtf.cc = {{"R\xC3\xA9" "ception", std::nullopt}};
    add("rtf_only", rtf);

    // Nothing is set, so the writer has to cope without date, sender, recipients, bodies and
    // Message-ID all at once.
    ExportMessage bare;
    add("bare", bare);

    ExportMessage big;
    big.date = filetime(253402300799);  // 9999-12-31 23:59:59
    big.subject = "Big";
    // One million characters without a single line break, followed by an attachment of 3 << 20
    // bytes, which is 3 MiB.
    big.body = repeat("0123456789", 100000);
    big.attachments = {{"big.bin", pattern(3 << 20, 6), "application/octet-stream", std::nullopt}};
    add("big", big);
    return out;
}

TEST(MimeOracle, PythonEmailReadsEveryFieldBack) {
    KV_REQUIRE_PYTHON();
    testing::ScratchDir dir;
    for (const auto& [name, message] : oracle_messages()) {
        // Each message becomes a pair of files with the same stem, the mail and the JSON it must
        // match.
        testing::put_text(dir.path() / (name + ".eml"), write_mime_message(message));
        testing::put_text(dir.path() / (name + ".json"), expectation(message).dump());
    }
    const std::string script = (fs::path(__FILE__).parent_path() / "mime_oracle.py").string();
    // Standard error is merged into the output, so a Python traceback appears in the failed
    // comparison. The output must be exactly "ok\n", so a stray warning fails the test too.
    const std::string out =
        testing::command_output("/usr/bin/python3 '" + script + "' '" + dir.path().string() + "' 2>&1");
    EXPECT_EQ(out, "ok\n");
}

// Applied to both sides of the comparison, so it does not matter whether the reader keeps the
// angle brackets: " <a@b> " and "a@b" both give "a@b".
std::string id_without_brackets(std::string_view id) {
    id = trim_white_space(id);
    while (!id.empty() && id.front() == '<') id.remove_prefix(1);
    while (!id.empty() && id.back() == '>') id.remove_suffix(1);
    return std::string(id);
}

// The project's own reader, which the export's read-back uses, finds what
// the read-back compares: subject, addresses, bodies, attachments,
// Message-ID and date.
TEST(MimeOracle, ProjectReaderReadsTheRecordBack) {
    for (const auto& [name, m] : oracle_messages()) {
        SCOPED_TRACE(name);
        const auto read = read_eml_message(write_mime_message(m), std::nullopt);
        ASSERT_TRUE(read);
        const PlanMessage& p = read->message;
        EXPECT_EQ(trim_white_space(p.subject), trim_white_space(m.subject));
        // Every address comes back with its name (the address stands in
        // for an empty one), those without an Internet address included.
        const auto name_of = [](const ExportAddress& a) {
            return a.name.empty() ? std::string(written_mime_address(a)) : a.name;
        };
        EXPECT_EQ(p.sender_address, m.sender ? std::string(written_mime_address(*m.sender)) : "");
        EXPECT_EQ(p.sender_name, m.sender ? name_of(*m.sender) : "");
        std::vector<std::tuple<uint8_t, std::string, std::string>> want_recipients;
        // The vectors are compared in order, so the reader must return To, then Cc, then Bcc, each
        // in the order of the message.
        const std::pair<uint8_t, const std::vector<ExportAddress>*> lists[] = {{1, &m.to}, {2, &m.cc}, {3, &m.bcc}};
        for (const auto& [type, list] : lists) {
            for (const ExportAddress& a : *list) want_recipients.emplace_back(type, name_of(a), written_mime_address(a));
        }
        std::vector<std::tuple<uint8_t, std::string, std::string>> got_recipients;
        for (const PlanRecipient& r : p.recipients) got_recipients.emplace_back(r.recipient_type, r.display_name, r.address);
        EXPECT_EQ(got_recipients, want_recipients);
        EXPECT_EQ(normalize_line_breaks(p.text_body), normalize_line_breaks(m.body.value_or("")));
        // The windows-1252 body of "html_only" is not compared here. Its bytes are part of what
        // expectation() gives to the Python test.
        if (m.html && m.html->codepage == 65001) {
            EXPECT_EQ(p.html_body, m.html->bytes);
        }
        std::vector<std::pair<std::string, std::vector<uint8_t>>> want_files;
        for (const ExportAttachment& a : m.attachments) want_files.emplace_back(a.filename, a.data);
        if (m.rtf) want_files.emplace_back("message.rtf", *m.rtf);
        std::vector<std::pair<std::string, std::vector<uint8_t>>> got_files;
        for (const PlanAttachment& a : p.attachments) got_files.emplace_back(a.file_name, a.data);
        // Sorting both lists takes the order of the attachments out of the comparison.
        std::sort(want_files.begin(), want_files.end());
        std::sort(got_files.begin(), got_files.end());
        EXPECT_EQ(got_files.size(), want_files.size());
        // EXPECT_EQ on the sizes does not stop the test, so the loop ends at the shorter list and
        // cannot read past either one.
        for (size_t i = 0; i < std::min(got_files.size(), want_files.size()); ++i) {
            EXPECT_EQ(got_files[i].first, want_files[i].first);
            EXPECT_TRUE(got_files[i].second == want_files[i].second) << got_files[i].first;
        }
        EXPECT_EQ(p.internet_message_id ? std::optional(id_without_brackets(*p.internet_message_id)) : std::nullopt,
                  m.message_id ? std::optional(id_without_brackets(*m.message_id)) : std::nullopt);
        // A Date header holds whole seconds, so both times are cut to seconds before they are
        // compared.
        const auto seconds = [](std::optional<uint64_t> ft) {
            return ft ? std::optional<uint64_t>(*ft / 10000000) : std::nullopt;
        };
        // The reader takes Date years 1900 to 3000 only; the writer writes
        // any year (1601 and 9999 among these messages).
        constexpr uint64_t k1900 = 94354848000000000, k3001 = 441796896000000000;
        // A message without a date is compared as well and must come back without one. The upper
        // bound is the first tick of 3001, so all of the year 3000 is included.
        if (!m.date || (*m.date >= k1900 && *m.date < k3001)) {
            EXPECT_EQ(seconds(p.sent_time), seconds(m.date));
        }
    }
}

}  // namespace
}  // namespace kelvane::export_mime
