#pragma once
// The read-back comparison of an export: what one exported EML or MBOX
// message must read back as (ReadBackRecord, built from the ExportMessage
// when it is written and again from the bytes found in the archive by the
// import's EML reader), and the digest of a .msg model (taken from the model
// handed to the .msg writer and from the one read_msg gives back).
//
// A record compares what survives RFC 5322 / MIME text: the subject without
// surrounding white space, addresses rather than names, bodies as digests
// after line-end normalisation, attachments as a sorted list of (trimmed
// name, SHA-256), the Message-ID without angle brackets, the date to the
// second, and only inside the years the EML reader accepts.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvane/pst-export/message/export_message.hpp"
#include "kelvane/pst-msg/msg_model.hpp"

namespace kelvane {

using ReadBackDigest = std::array<uint8_t, 32>;

struct ReadBackRecord {
    std::string subject;
    std::optional<std::string> sender;
    std::vector<std::pair<uint8_t, std::string>> recipients;  // 1 To, 2 Cc, 3 Bcc; in order
    ReadBackDigest text_body{};
    std::optional<ReadBackDigest> html_body;
    std::vector<std::pair<std::string, ReadBackDigest>> attachments;  // sorted
    std::optional<std::string> message_id;
    std::optional<int64_t> date;  // whole seconds since 1970-01-01 UTC

    bool operator==(const ReadBackRecord&) const = default;
};

// The record the message must read back as.
[[nodiscard]] ReadBackRecord build_read_back_record(const ExportMessage& message);

// The record of one message's bytes as the import reads them, or
// "not readable back: {refusal}".
[[nodiscard]] std::expected<ReadBackRecord, std::string> check_eml_read_back(std::string_view bytes);

[[nodiscard]] bool equal_read_back_records(const ReadBackRecord& expected, const ReadBackRecord& parsed);

// The names of the differing fields in record order ("subject", "sender",
// "recipients", "text body", "HTML body", "attachments", "Message-ID",
// "date"), joined with ", ".
[[nodiscard]] std::string diff_read_back_fields(const ReadBackRecord& expected, const ReadBackRecord& parsed);

// SHA-256 of the text after CR LF and then lone CR became LF and every
// trailing LF was removed.
[[nodiscard]] ReadBackDigest digest_normalized_body(std::string_view text);

// SHA-256 of the bytes as they are.
[[nodiscard]] ReadBackDigest hash_read_back_text(std::span<const uint8_t> bytes);

// SHA-256 of a .msg model: properties (tag, value lengths and bytes; flags
// left out), recipients, attachments with their attached messages, and the
// top level's named properties, every integer little-endian, lengths and
// counts as u64.
[[nodiscard]] ReadBackDigest digest_msg_model(const MsgMessage& message);

}  // namespace kelvane
