#include "kelvane/pst-export/run/read_back.hpp"

#include <algorithm>

#include "kelvane/pst-export/mime/header_text.hpp"
#include "kelvane/pst-export/mime/mime_date.hpp"
#include "kelvane/pst-format/le/line_breaks.hpp"
#include "kelvane/pst-format/le/white_space.hpp"
#include "kelvane/pst-import/eml_reader.hpp"
#include "kelvane/pst-import/mime/message_ids.hpp"
#include "kelvane/pst-import/mime/mime_message.hpp"
#include "kelvane/pst-reader/file/sha256.hpp"

namespace kelvane {
namespace {

constexpr uint64_t kFiletimeTicksPerSecond = 10000000;

std::span<const uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

ReadBackDigest sha256_of(std::span<const uint8_t> bytes) {
    Sha256 sha;
    return sha.digest(bytes);
}

int64_t unix_seconds_of(uint64_t filetime) {
    return static_cast<int64_t>(filetime / kFiletimeTicksPerSecond) - export_mime::kFiletimeUnixEpochSeconds;
}

// The import's reader trims white space around attachment names, so both
// sides compare the trimmed name.
std::string attachment_name(std::string_view name) { return std::string(trim_white_space(name)); }

void sort_attachments(std::vector<std::pair<std::string, ReadBackDigest>>& attachments) {
    std::sort(attachments.begin(), attachments.end());
}

std::string strip_message_id(std::string_view id) {
    std::string_view v = trim_white_space(id);
    while (!v.empty() && v.front() == '<') v.remove_prefix(1);
    while (!v.empty() && v.back() == '>') v.remove_suffix(1);
    return std::string(v);
}

bool printable_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<uint8_t>(c);
        return b >= 0x20 && b <= 0x7E;
    });
}

// The identifier a stored Message-ID reads back as: the writer puts a
// printable value into the header as it is, and the EML reader keeps the
// first identifier it finds there (inside the first "<" ">", white space
// inside removed; or the first word of a value without "<"). A value with
// several identifiers, a comment, blanks inside or nothing between its
// brackets is thus expected as the reader will see it; one that holds no
// identifier at all is expected to read back without a Message-ID.
std::optional<std::string> expected_message_id(std::string_view stored) {
    if (!printable_ascii(stored)) return std::nullopt;
    std::vector<std::string> ids = mime::parse_message_ids(stored);
    if (ids.empty()) return std::nullopt;
    return strip_message_id(ids.front());
}

// The HTML body as the import's reader chooses it (the first text/html part
// of the message's body lists), transfer-decoded and not converted from its
// charset, so it compares with the bytes the PST stored.
std::optional<ReadBackDigest> read_back_html_digest(std::string_view bytes) {
    const auto parsed = mime::parse_mime_message(bytes, kEmlMimeLimits);
    if (!parsed) return std::nullopt;
    for (const mime::MimePart& p : parsed->parts) {
        if (!(p.in_text_body || p.in_html_body) || p.kind != mime::PartKind::html) continue;
        const mime::DecodedBody body = mime::decode_part_body(p);
        return hash_read_back_text(as_bytes(body.bytes));
    }
    return std::nullopt;
}

}  // namespace

ReadBackDigest digest_normalized_body(std::string_view text) {
    return sha256_of(as_bytes(normalize_line_breaks(text)));
}

ReadBackDigest hash_read_back_text(std::span<const uint8_t> bytes) { return sha256_of(bytes); }

ReadBackRecord build_read_back_record(const ExportMessage& message) {
    ReadBackRecord r;
    for (const ExportAttachment& a : message.attachments) {
        r.attachments.emplace_back(attachment_name(a.filename), sha256_of(a.data));
    }
    if (message.rtf) r.attachments.emplace_back(kRtfBodyFileName, sha256_of(*message.rtf));
    sort_attachments(r.attachments);
    // Every address is written with an Internet address (a stand-in for
    // those that have none), so every one reads back.
    const auto add = [&](const std::vector<ExportAddress>& list, uint8_t type) {
        for (const ExportAddress& a : list) r.recipients.emplace_back(type, export_mime::written_mime_address(a));
    };
    add(message.to, 1);
    add(message.cc, 2);
    add(message.bcc, 3);
    r.subject = std::string(trim_white_space(message.subject));
    if (message.sender) r.sender = std::string(export_mime::written_mime_address(*message.sender));
    r.text_body = digest_normalized_body(message.body ? std::string_view(*message.body) : std::string_view());
    if (message.html) r.html_body = hash_read_back_text(message.html->bytes);
    if (message.message_id) r.message_id = expected_message_id(*message.message_id);
    if (message.date && export_mime::mime_date_readable(*message.date)) r.date = unix_seconds_of(*message.date);
    return r;
}

std::expected<ReadBackRecord, std::string> check_eml_read_back(std::string_view bytes) {
    auto read = read_eml_message(bytes, std::nullopt);
    if (!read) return std::unexpected("not readable back: " + std::string(eml_refusal_text(read.error())));
    const PlanMessage& m = read->message;
    ReadBackRecord r;
    for (const PlanAttachment& a : m.attachments) r.attachments.emplace_back(attachment_name(a.file_name), sha256_of(a.data));
    sort_attachments(r.attachments);
    r.subject = std::string(trim_white_space(m.subject));
    if (!m.sender_address.empty()) r.sender = m.sender_address;
    for (const PlanRecipient& p : m.recipients) r.recipients.emplace_back(p.recipient_type, p.address);
    r.text_body = digest_normalized_body(m.text_body);
    r.html_body = read_back_html_digest(bytes);
    if (m.internet_message_id) r.message_id = strip_message_id(*m.internet_message_id);
    if (m.sent_time) r.date = unix_seconds_of(*m.sent_time);
    return r;
}

bool equal_read_back_records(const ReadBackRecord& expected, const ReadBackRecord& parsed) {
    return expected == parsed;
}

std::string diff_read_back_fields(const ReadBackRecord& expected, const ReadBackRecord& parsed) {
    std::string out;
    const auto add = [&](bool differs, std::string_view name) {
        if (!differs) return;
        if (!out.empty()) out += ", ";
        out += name;
    };
    add(expected.subject != parsed.subject, "subject");
    add(expected.sender != parsed.sender, "sender");
    add(expected.recipients != parsed.recipients, "recipients");
    add(expected.text_body != parsed.text_body, "text body");
    add(expected.html_body != parsed.html_body, "HTML body");
    add(expected.attachments != parsed.attachments, "attachments");
    add(expected.message_id != parsed.message_id, "Message-ID");
    add(expected.date != parsed.date, "date");
    return out;
}

}  // namespace kelvane
