#pragma once
// The EML reader: one Internet message (RFC 5322 with MIME) turned into the
// store builder's PlanMessage with the warnings met on the way, or refused as
// not being a message at all. Import reads every .eml file and every message
// of an MBOX file through it; export reads back the messages it wrote.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-import/import_records.hpp"
#include "kelvane/pst-import/mime/addresses.hpp"
#include "kelvane/pst-import/mime/mime_message.hpp"
#include "kelvane/pst-writer/store/store_plan.hpp"

namespace kelvane {

// The parser settings of the reader.
inline constexpr mime::MimeLimits kEmlMimeLimits{16, 2000};

// The largest .eml file worth reading whole: what the parser takes. The walk
// hands it to ImportFileSystem::read_input_file as the limit.
inline constexpr uint64_t kEmlFileLimit = mime::kMaxMimeInputBytes;

// The note of a message that repeats a recipient field (To, Cc or Bcc): the
// addresses of every occurrence are kept, in field order.
inline constexpr std::string_view kNoteRepeatedRecipientField = "PST-W111";
// "{field} header given {n} times; the addresses of every occurrence kept"
[[nodiscard]] std::string repeated_recipient_field_text(std::string_view field, uint32_t occurrences);

// The note of a message with more parts than the parser keeps: the parts
// after the limit (bodies, attachments) are not imported.
inline constexpr std::string_view kNotePartsLeftOut = "PST-W112";
// "more than {limit} MIME parts; the {n} parts after the first {limit} were not
// imported"
[[nodiscard]] std::string parts_left_out_text(uint64_t left_out);

enum class EmlRefusal : uint8_t {
    empty_input,      // PST-E002 "empty input"
    no_header_block,  // PST-E003 "no header block: not an RFC 5322 message"
};

[[nodiscard]] std::string_view eml_refusal_code(EmlRefusal refusal);
[[nodiscard]] std::string_view eml_refusal_text(EmlRefusal refusal);

struct EmlMessage {
    PlanMessage message;
    std::vector<ImportNote> notes;  // in the order produced
};

// Reads one message. `envelope_time` (a FILETIME) is the delivery time when
// given; MBOX messages bring the date of their separator line.
[[nodiscard]] std::expected<EmlMessage, EmlRefusal> read_eml_message(std::string_view bytes,
                                                                     std::optional<uint64_t> envelope_time);

// The common step for one message of an .eml or MBOX file: a refusal becomes
// a SkippedEntry with its code and text; a message is appended to `folder`
// and gets an ImportedEntry with the origin, the folder path, its subject and
// its notes.
void import_eml_bytes(ImportDetails& lists, std::string_view bytes, std::optional<uint64_t> envelope_time,
                      const InputOrigin& origin, PlanFolder& folder, std::string_view folder_path);

// The recipients of one address header: group members taken like any other
// mailbox, mailboxes without an address dropped, the display name or else
// the address as the name.
[[nodiscard]] std::vector<PlanRecipient> convert_eml_addresses(
    const std::optional<std::vector<mime::AddressEntry>>& header, uint8_t recipient_type);

// The identifiers of a header joined with one space each; none when the
// header is missing or holds no identifier.
[[nodiscard]] std::optional<std::string> join_with_spaces(const std::optional<std::vector<std::string>>& ids);

// Every character below U+0020, from U+007F to U+009F, and each of " * / : <
// > ? \ | replaced by "_" (the text is UTF-8; ill-formed runs count as one
// character each and become U+FFFD).
[[nodiscard]] std::string filter_import_name_chars(std::string_view text);

// A Content-ID without its angle brackets: every leading and trailing "<"
// and ">" removed.
[[nodiscard]] std::string strip_angle_brackets(std::string_view id);

// The file-name stem of an attached message: its subject filtered, trimmed of
// white space and then of dots at both ends, cut to 120 characters;
// "message" when nothing is left.
[[nodiscard]] std::string name_attached_eml(std::string_view subject);

}  // namespace kelvane
