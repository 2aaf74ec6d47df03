// Random records written by the MIME writer and read back by the import's
// EML reader and by Python's email package: every field the export's
// read-back compares comes back equal.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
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

// Pieces that stress the header rules: quotes, backslashes, encoded-word
// look-alikes, separators, non-ASCII of every length, controls.
const std::vector<std::string> kPieces = {
    "a", "Z", "0", " ", "  ", "\"", "\\", "=?", "?=", "=?utf-8?q?x?=", ";", ",", ":", "<", ">", "(", ")",
    "@", "%", "*", "'", "\t", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE6\x97\xA5", "From ", ".",
    "word", "x=y", "\r\n", "\x01", "\xEF\xBB\xBF",
};

// Draws up to `max_pieces` whole entries of `kPieces`, so the text may be empty and is counted in
// pieces, not bytes. No UTF-8 sequence is ever cut, which keeps the result valid UTF-8; the JSON
// dump in the Python test throws on anything else.
std::string random_text(std::mt19937& rng, size_t max_pieces, bool controls) {
    std::string out;
    const size_t n = std::uniform_int_distribution<size_t>(0, max_pieces)(rng);
    for (size_t i = 0; i < n; ++i) {
        const std::string& p = kPieces[std::uniform_int_distribution<size_t>(0, kPieces.size() - 1)(rng)];
        // A skipped control still uses up its turn, so control-free text can be shorter than `n`
        // pieces.
        if (!controls && (p == "\r\n" || p == "\t" || p == "\x01")) continue;
        out += p;
    }
    return out;
}

ExportMessage random_message(std::mt19937& rng, int index) {
    const auto coin = [&] { return std::uniform_int_distribution<int>(0, 1)(rng) == 1; };
    const auto count = [&](int max) { return std::uniform_int_distribution<int>(0, max)(rng); };
    ExportMessage m;
    // The range starts at 1900-01-01 (9435484800 s after 1601, or -2208988800 in Unix time) and
    // spans 34700000000 s, ending in 2999. Dates before 1970 are therefore drawn too.
    if (coin()) m.date = 94354848000000000 + std::uniform_int_distribution<uint64_t>(0, 347000000000000000)(rng);
    // One subject in four may run to 400 pieces, long enough to need several header lines; the
    // others stay at 12 or fewer.
    m.subject = random_text(rng, count(3) == 0 ? 400 : 12, true);
    const auto address = [&](int k) {
        ExportAddress a;
        // No controls in names: Python refuses an address whose name holds CR or LF.
        a.name = random_text(rng, 6, false);
        // One address in four has no e-mail. The offsets 10 and 20 used for Cc and Bcc below keep
        // addresses distinct within a message, so a recipient that lands in the wrong list shows
        // up.
        if (count(3) > 0) a.email = "user" + std::to_string(index) + "." + std::to_string(k) + "@example.com";
        return a;
    };
    if (coin()) m.sender = address(0);
    for (int k = count(3); k > 0; --k) m.to.push_back(address(k));
    for (int k = count(2); k > 0; --k) m.cc.push_back(address(10 + k));
    for (int k = count(1); k > 0; --k) m.bcc.push_back(address(20 + k));
    if (coin()) m.message_id = "<id" + std::to_string(index) + "." + std::to_string(rng()) + "@example.com>";
    if (coin()) m.body = random_text(rng, 200, true);
    if (count(2) == 0) {
        const std::string html = "<p>" + random_text(rng, 30, false) + "</p>";
        m.html = ExportHtmlBody{std::vector<uint8_t>(html.begin(), html.end()), 65001};
    }
    for (int k = count(3); k > 0; --k) {
        ExportAttachment a;
        a.filename = random_text(rng, count(4) == 0 ? 300 : 8, false);
        // The import's reader gives names trimmed, so a name of white space alone would come back
        // empty. The fallback leaves each attachment a name that can be compared.
        if (trim_white_space(a.filename).empty()) a.filename = "file" + std::to_string(k);
        a.data.resize(static_cast<size_t>(count(300)));
        for (auto& b : a.data) b = static_cast<uint8_t>(rng());
        if (coin()) a.content_id = "cid" + std::to_string(k);
        // Half the attachments have no type, and the random ones are mostly not valid types.
        // Neither test compares the type; it only has to leave name and data intact.
        if (coin()) a.mime = coin() ? "image/png" : random_text(rng, 3, false);
        m.attachments.push_back(std::move(a));
    }
    // RTF is set only when there is neither text nor HTML. `files_of` then expects it back as an
    // attachment.
    if (!m.body && !m.html && coin()) m.rtf = std::vector<uint8_t>{'{', '\\', 'r', 't', 'f', '1', '}'};
    return m;
}

std::string id_core(std::string_view id) {
    id = trim_white_space(id);
    while (!id.empty() && id.front() == '<') id.remove_prefix(1);
    while (!id.empty() && id.back() == '>') id.remove_suffix(1);
    return std::string(id);
}

// The attachments by name; `trim`: names without white space at their ends,
// as the import's reader gives them.
std::vector<std::pair<std::string, std::vector<uint8_t>>> files_of(const ExportMessage& m, bool trim = false) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    for (const ExportAttachment& a : m.attachments) {
        out.emplace_back(trim ? std::string(trim_white_space(a.filename)) : a.filename, a.data);
    }
    if (m.rtf) out.emplace_back("message.rtf", *m.rtf);
    // Pairs sort by name and then by data, so two attachments that share a name still line up with
    // what was read, whatever order they came in.
    std::sort(out.begin(), out.end());
    return out;
}

// The fixed seed gives both tests the same 400 records, so an index reported by one can be looked
// up in the other. A single generator runs through them all: adding or removing a draw in
// `random_message` changes every record after it.
std::vector<ExportMessage> messages() {
    std::mt19937 rng(20240229);
    std::vector<ExportMessage> out;
    for (int i = 0; i < 400; ++i) out.push_back(random_message(rng, i));
    return out;
}

TEST(MimeRoundTrip, ImportReaderReadsRandomRecordsBack) {
    const auto all = messages();
    for (size_t i = 0; i < all.size(); ++i) {
        const ExportMessage& m = all[i];
        SCOPED_TRACE(i);
        const std::string text = write_mime_message(m);
        const auto read = read_eml_message(text, std::nullopt);
        ASSERT_TRUE(read);
        const PlanMessage& p = read->message;
        EXPECT_EQ(trim_white_space(p.subject), trim_white_space(m.subject));
        // The expected value is the address as the writer puts it, because an entry without an
        // e-mail gets a substitute such as no-address@invalid. A missing sender must read back as
        // an empty string.
        EXPECT_EQ(p.sender_address, m.sender ? std::string(written_mime_address(*m.sender)) : "");
        std::vector<std::pair<uint8_t, std::string>> want, got;
        // Neither side is sorted, so the reader has to return To, Cc and Bcc in that sequence,
        // each in its written order.
        const std::pair<uint8_t, const std::vector<ExportAddress>*> lists[] = {{1, &m.to}, {2, &m.cc}, {3, &m.bcc}};
        for (const auto& [type, list] : lists) {
            for (const ExportAddress& a : *list) want.emplace_back(type, written_mime_address(a));
        }
        for (const auto& r : p.recipients) got.emplace_back(r.recipient_type, r.address);
        EXPECT_EQ(got, want);
        EXPECT_EQ(normalize_line_breaks(p.text_body), normalize_line_breaks(m.body.value_or("")));
        if (m.html) {
            EXPECT_EQ(p.html_body, m.html->bytes);
        }
        std::vector<std::pair<std::string, std::vector<uint8_t>>> got_files;
        for (const auto& a : p.attachments) got_files.emplace_back(a.file_name, a.data);
        std::sort(got_files.begin(), got_files.end());
        const auto want_files = files_of(m, true);
        ASSERT_EQ(got_files.size(), want_files.size());
        for (size_t k = 0; k < got_files.size(); ++k) {
            EXPECT_EQ(got_files[k].first, want_files[k].first);
            // Comparing inside EXPECT_TRUE keeps up to 300 bytes of data out of the failure
            // message; the file name is printed instead.
            EXPECT_TRUE(got_files[k].second == want_files[k].second) << got_files[k].first;
        }
        EXPECT_EQ(p.internet_message_id ? std::optional(id_core(*p.internet_message_id)) : std::nullopt,
                  m.message_id ? std::optional(id_core(*m.message_id)) : std::nullopt);
        // A Date header holds whole seconds while the record holds 100 ns ticks, so both sides are
        // divided by 10000000 before comparing. An absent date must stay absent.
        const auto seconds = [](std::optional<uint64_t> ft) { return ft ? std::optional(*ft / 10000000) : std::nullopt; };
        EXPECT_EQ(seconds(p.sent_time), seconds(m.date));
        size_t start = 0;
        // Walks the whole text, bodies included: each line must end in CR LF and hold at most 998
        // characters before it, the limit for mail lines.
        while (start < text.size()) {
            const size_t end = text.find("\r\n", start);
            ASSERT_NE(end, std::string::npos);
            ASSERT_LE(end - start, 998u);
            start = end + 2;
        }
    }
}

// Each entry becomes a two-element array of name and written address. Starting from
// `Json::array()` makes an empty list come out as [] and not null.
Json address_list(const std::vector<ExportAddress>& list) {
    Json out = Json::array();
    for (const ExportAddress& a : list) out.push_back({a.name, std::string(written_mime_address(a))});
    return out;
}

std::string normalized(std::string_view text) { return normalize_line_breaks(text); }

TEST(MimeRoundTrip, PythonEmailReadsRandomRecordsBack) {
    KV_REQUIRE_PYTHON();
    testing::ScratchDir dir;
    const auto all = messages();
    for (size_t i = 0; i < all.size(); ++i) {
        const ExportMessage& m = all[i];
        Json j;
        j["subject"] = m.subject;
        j["from"] = m.sender ? Json{m.sender->name, std::string(written_mime_address(*m.sender))} : Json(nullptr);
        j["to"] = address_list(m.to);
        j["cc"] = address_list(m.cc);
        j["bcc"] = address_list(m.bcc);
        // Turns ticks since 1601 into Unix seconds. The cast to a signed type comes before the
        // subtraction, so 1900-01-01 gives 9435484800 - 11644473600 = -2208988800 and does not
        // wrap.
        j["date"] = m.date ? Json(static_cast<int64_t>(*m.date / 10000000) - 11644473600) : Json(nullptr);
        j["message_id"] = m.message_id ? Json(*m.message_id) : Json(nullptr);
        j["references"] = nullptr;
        // With neither text nor HTML an empty text is expected; null, for no text part, is
        // expected only beside an HTML body.
        j["text"] = m.body ? Json(normalized(*m.body)) : (m.html ? Json(nullptr) : Json(""));
        j["html"] = m.html ? Json(m.html->bytes) : Json(nullptr);
        Json files = Json::array();
        // Names go out untrimmed here, unlike in the import test.
        for (const auto& [name, data] : files_of(m)) files.push_back({name, data});
        j["attachments"] = files;
        // Three digits cover the 400 records, and the shared stem pairs each message with its
        // expectation: 007.eml with 007.json.
        const std::string stem = fmt::format("{:03}", i);
        testing::put_text(dir / (stem + ".eml"), write_mime_message(m));
        testing::put_text(dir / (stem + ".json"), j.dump());
    }
    const std::string script = (fs::path(__FILE__).parent_path() / "mime_oracle.py").string();
    // Error output is merged in, so a Python traceback breaks the comparison with "ok\n" and
    // appears in the failure message.
    const std::string out = testing::command_output("/usr/bin/python3 '" + script + "' '" + dir.path().string() + "' 2>&1");
    EXPECT_EQ(out, "ok\n");
}

}  // namespace
}  // namespace kelvane::export_mime
