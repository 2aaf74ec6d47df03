// The real messages of Python's email test suite, read by the EML reader and
// the MIME parser and compared with Python's email package (policy.default)
// as the reference: decoded subject, addresses with groups (every To, Cc and
// Bcc field), the reader's recipients, date in UTC, message identifiers, and
// the RFC 8621 body lists with decoded payloads.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kelvane/pst-import/eml_reader.hpp"
#include "kelvane/pst-import/mime/message_headers.hpp"
#include "kelvane/pst-import/mime/mime_message.hpp"
#include "mime_test_support.hpp"
#include "samples.hpp"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs each message file through the EML reader and the MIME parser, and all of them through one
// call of mime_oracle.py, which prints a JSON line per file. The helpers turn our results into the
// JSON shapes the oracle uses, with null for an absent value, so fields compare with plain
// inequality. Differences gather as text lines whose first word names the field, and the test
// accepts only those listed as known for that file.
json mailbox_json(const mime::Mailbox& m) {
    return json{{"name", m.display_name ? json(*m.display_name) : json(nullptr)},
                {"address", m.address ? json(*m.address) : json(nullptr)}};
}

// An absent field gives null while a present but empty list gives [], so the two never compare
// equal. A group becomes an object with "group" and "members", a mailbox one with "name" and
// "address".
json addresses_json(const std::optional<std::vector<mime::AddressEntry>>& list) {
    if (!list) return nullptr;
    json out = json::array();
    for (const auto& e : *list) {
        if (const auto* m = std::get_if<mime::Mailbox>(&e)) {
            out.push_back(mailbox_json(*m));
        } else {
            const auto& g = std::get<mime::AddressGroup>(e);
            json members = json::array();
            for (const auto& m2 : g.members) members.push_back(mailbox_json(m2));
            out.push_back(json{{"group", g.name}, {"members", members}});
        }
    }
    return out;
}

json ids_json(const std::optional<std::vector<std::string>>& ids) {
    if (!ids) return nullptr;
    return json(*ids);
}

// Drops a CR only when an LF follows directly: "a\r\nb\rc" becomes "a\nb\rc", with the lone CR
// kept.
std::string lf_only(std::string s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
        out.push_back(s[i]);
    }
    return out;
}

// One list of parts compared with Python's; each difference as a line.
void compare_list(const std::string& list_name, const mime::MimeMessage& msg, const std::vector<uint32_t>& ours,
                  const json& theirs, std::vector<std::string>& diffs) {
    // Parts are paired by position, so lists of different length are not compared further. This
    // line starts with the list name and a colon, as in "text:", which matches no entry of the
    // known differences such as "text[0]", so a wrong part count fails for every file.
    if (ours.size() != theirs.size()) {
        diffs.push_back(list_name + ": " + std::to_string(ours.size()) + " parts, Python " +
                        std::to_string(theirs.size()));
        return;
    }
    for (size_t k = 0; k < ours.size(); ++k) {
        // The body lists hold indexes into msg.parts, not the parts themselves.
        const mime::MimePart& p = msg.parts[ours[k]];
        const json& t = theirs[k];
        // The trailing space matters: the caller takes the text before the first space, here
        // "text[0]", as the field name.
        const std::string where = list_name + "[" + std::to_string(k) + "] ";
        // After a type mismatch the part's other checks are left out, as they would compare unlike
        // parts.
        if (p.mime_type() != t["type"].get<std::string>()) {
            diffs.push_back(where + "type " + p.mime_type() + ", Python " + t["type"].get<std::string>());
            continue;
        }
        const json name = p.name() ? json(*p.name()) : json(nullptr);
        if (name != t["name"]) diffs.push_back(where + "name " + name.dump() + ", Python " + t["name"].dump());
        if (p.copy_marker != t["copy"].get<bool>()) diffs.push_back(where + "copy marker differs");
        if (p.type == "message") {
            if (p.kind == mime::PartKind::message) {
                const json subject = p.attached_subject ? json(*p.attached_subject) : json(nullptr);
                if (subject != t["attached_subject"]) {
                    diffs.push_back(where + "attached subject " + subject.dump() + ", Python " +
                                    t["attached_subject"].dump());
                }
            }
            continue;
        }
        // Line ends are evened out for quoted-printable parts alone, on both sides; parts in other
        // encodings must match byte for byte.
        const bool qp = p.transfer_encoding == mime::TransferEncoding::quoted_printable;
        std::string payload = mime::decode_part_body(p).bytes;
        std::string expected = testing::json_bytes(t["payload"]);
        // Python's quoted-printable decoder turns CR LF into LF.
        if (qp) payload = lf_only(payload), expected = lf_only(expected);
        if (payload != expected) {
            diffs.push_back(where + "payload of " + std::to_string(payload.size()) + " bytes differs from Python's " +
                            std::to_string(expected.size()));
        }
        // Decoded text is compared only where the oracle supplies one; other parts rest on the
        // payload check.
        if (t.contains("text") && !t["text"].is_null()) {
            std::string text = mime::decode_part_text(p).text;
            std::string python_text = t["text"].get<std::string>();
            if (qp) text = lf_only(text), python_text = lf_only(python_text);
            if (text != python_text) diffs.push_back(where + "decoded text differs");
        }
    }
}

// Turns 100-nanosecond ticks since 1601 into seconds since 1970, dropping the fraction:
// 116444736000000000 / 10000000 is 11644473600, less the offset gives 0, the start of 1970. The
// cast to a signed type comes before the subtraction, so earlier dates turn negative instead of
// wrapping.
std::string date_text(const std::optional<uint64_t>& filetime) {
    if (!filetime) return {};
    const int64_t seconds = static_cast<int64_t>(*filetime / 10'000'000) - 11644473600;
    return testing::iso_utc(seconds);
}

TEST(MimeCorpus, PythonEmailTestMessagesReadAsPythonReadsThem) {
    const std::vector<fs::path> files = testing::python_email_messages();
    if (files.empty()) {
        if (testing::in_ci()) FAIL() << "libpython3.11-testsuite or /usr/bin/python3 missing";
        GTEST_SKIP() << "Python's email test messages are not installed";
    }
    // Keeps the test from passing on a handful of files when the suite is only partly found.
    ASSERT_GE(files.size(), 45u);

    std::string command = "/usr/bin/python3 " + (fs::path(__FILE__).parent_path() / "mime_oracle.py").string();
    for (const auto& f : files) command += " " + f.string();
    const std::vector<std::string> lines = testing::run_lines(command);
    // Line i is taken as the answer for file i, so the counts must agree before any indexing.
    ASSERT_EQ(lines.size(), files.size());

    // Messages refused as not being messages, with their reason.
    const std::map<std::string, EmlRefusal> refused = {
        {"msg_19.txt", EmlRefusal::no_header_block},  // a mailing-list digest text without any header line
    };
    // Where this parser and Python's go different ways on purpose, by field.
    const std::map<std::string, std::set<std::string>> known = {
        // Python keeps white space at the end of quoted-printable lines,
        // which RFC 2045 section 6.7 says a decoder must delete; and for a
        // multipart that could not be opened Python keeps the line end that
        // RFC 2046 section 5.1.1 gives to the next delimiter line.
        {"msg_15.txt", {"text[0]", "html[0]", "attachments[0]"}},
    };

    size_t read = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const json t = json::parse(lines[i]);
        const std::string name = files[i].filename().string();
        SCOPED_TRACE(name);
        ASSERT_FALSE(t.contains("error")) << t.dump();
        const std::string bytes = testing::read_text_file(files[i]);
        const auto eml = read_eml_message(bytes, std::nullopt);
        // Expected refusals are settled before the assertion below, which would end the whole test
        // for them.
        if (auto it = refused.find(name); it != refused.end()) {
            ASSERT_FALSE(eml.has_value());
            EXPECT_EQ(eml.error(), it->second);
            continue;
        }
        ASSERT_TRUE(eml.has_value()) << eml_refusal_text(eml.error());
        ++read;
        // Parsed again with the EML limits, because the checks below need the header fields and
        // part lists besides the reader's message.
        const auto msg = mime::parse_mime_message(bytes, kEmlMimeLimits);
        ASSERT_TRUE(msg.has_value());
        const mime::MessageHeaders h = mime::read_message_headers(msg->root().header);

        std::vector<std::string> diffs;
        const json subject = h.subject ? json(*h.subject) : json(nullptr);
        if (subject != t["subject"]) diffs.push_back("subject " + subject.dump() + ", Python " + t["subject"].dump());
        // The key serves twice, as the oracle's field name and as the first word of the difference
        // line.
        for (const auto& [key, list] : {std::pair{"from", &h.from}, std::pair{"to", &h.to}, std::pair{"cc", &h.cc},
                                        std::pair{"bcc", &h.bcc}}) {
            const json ours = addresses_json(*list);
            if (ours != t[key]) diffs.push_back(std::string(key) + " " + ours.dump() + ", Python " + t[key].dump());
        }
        // The reader's recipients: every addressed mailbox of every To, Cc
        // and Bcc field (groups' members included), in order.
        json python_recipients = json::array();
        for (const char* key : {"to", "cc", "bcc"}) {
            if (t[key].is_null()) continue;
            for (const json& e : t[key]) {
                // A lone mailbox is wrapped in a one-element array so that it runs through the
                // same loop as a group's members. With To "g: a@x, b@y;" and Cc "c@z" the expected
                // list is a@x, b@y, c@z.
                for (const json& m : e.contains("group") ? e["members"] : json::array({e})) {
                    if (!m["address"].is_null()) python_recipients.push_back(m["address"]);
                }
            }
        }
        json recipients = json::array();
        for (const PlanRecipient& r : eml->message.recipients) recipients.push_back(r.address);
        if (recipients != python_recipients) {
            diffs.push_back("recipients " + recipients.dump() + ", Python " + python_recipients.dump());
        }
        // The null case is decided here, since date_text gives an empty string for a missing time
        // and that would not equal the oracle's null.
        const json date = eml->message.sent_time ? json(date_text(eml->message.sent_time)) : json(nullptr);
        if (date != t["date"]) diffs.push_back("date " + date.dump() + ", Python " + t["date"].dump());
        for (const auto& [key, list] : {std::pair{"message_id", &h.message_id}, std::pair{"in_reply_to", &h.in_reply_to},
                                        std::pair{"references", &h.references}}) {
            const json ours = ids_json(*list);
            if (ours != t[key]) diffs.push_back(std::string(key) + " " + ours.dump() + ", Python " + t[key].dump());
        }
        compare_list("text", *msg, msg->text_body, t["text"], diffs);
        compare_list("html", *msg, msg->html_body, t["html"], diffs);
        compare_list("attachments", *msg, msg->attachments, t["attachments"], diffs);

        std::set<std::string> expected_diffs;
        if (auto it = known.find(name); it != known.end()) expected_diffs = it->second;
        for (const std::string& d : diffs) {
            // "text[0] payload of ..." yields "text[0]", and "subject ..." yields "subject". For a
            // file without a known entry the set is empty, so any difference fails.
            const std::string field = d.substr(0, d.find(' '));
            EXPECT_TRUE(expected_diffs.count(field)) << d;
        }
    }
    // Each file must be either read or refused as listed; a name in the refused map that is not
    // among the files breaks the sum.
    EXPECT_EQ(read + refused.size(), files.size());
}

}  // namespace
}  // namespace kelvane
