#pragma once
// ExportMessage: one message of a PST or OST converted into what Internet
// mail can carry (dates, class, subject, sender, recipients, bodies, by-value
// attachments, threading identifiers, importance), with the notes the
// conversion raised. The export writers (MIME, MBOX, .msg), the entry naming,
// the read-back and the viewer's "message" request all take this record.
// Every text is UTF-8; times are FILETIME values.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

// The codes of the conversion's notes.
inline constexpr const char* kNoteNotAMailItem = "PST-W501";
inline constexpr const char* kNoteAttachmentLeftOut = "PST-W502";
inline constexpr const char* kNoteNameOnly = "PST-W503";
inline constexpr const char* kNoteRtfOnly = "PST-W504";
inline constexpr const char* kNoteAddressRewritten = "PST-W506";

// The file name under which an RTF-only body is exported beside the message.
inline constexpr const char* kRtfBodyFileName = "message.rtf";

// A sender or recipient. No email: exported with the name only.
struct ExportAddress {
    std::string name;                  // display name, empty when none was stored
    std::optional<std::string> email;  // Internet address after validation

    bool operator==(const ExportAddress&) const = default;
};

// An attachment stored by value.
struct ExportAttachment {
    std::string filename;                   // never empty
    std::vector<uint8_t> data;              // empty when the attachment has no data
    std::optional<std::string> mime;        // PidTagAttachMimeTag as stored
    std::optional<std::string> content_id;  // PidTagAttachContentId as stored

    bool operator==(const ExportAttachment&) const = default;
};

// The HTML body exactly as stored, with the code page that names its charset.
struct ExportHtmlBody {
    std::vector<uint8_t> bytes;
    uint32_t codepage = 65001;

    bool operator==(const ExportHtmlBody&) const = default;
};

// A warning of the conversion: "PST-W501" .. "PST-W504", "PST-W506".
struct ExportNote {
    std::string code;
    std::string message;

    bool operator==(const ExportNote&) const = default;
};

struct ExportMessage {
    std::optional<uint64_t> date;           // client submit, else delivery, else creation time (non-zero)
    std::optional<uint64_t> delivery_time;  // PidTagMessageDeliveryTime when non-zero
    std::string message_class = "IPM.Note";
    std::string subject;                    // without the subject-prefix marker
    std::vector<ExportAddress> to;          // recipient types other than 2 and 3, in row order
    std::vector<ExportAddress> cc;          // type 2
    std::vector<ExportAddress> bcc;         // type 3
    std::vector<ExportAttachment> attachments;  // by value, ascending attachment subnode NID
    std::vector<ExportNote> notes;          // in the order raised
    std::optional<ExportAddress> sender;
    std::optional<std::string> message_id;  // PidTagInternetMessageId as stored
    std::optional<std::string> in_reply_to;
    std::optional<std::string> references;
    std::optional<std::string> body;        // PidTagBody
    std::optional<ExportHtmlBody> html;     // PidTagHtml
    std::optional<std::vector<uint8_t>> rtf;  // decoded RTF; only without body and html
    std::optional<uint32_t> importance;     // PidTagImportance as stored (not checked)

    bool operator==(const ExportMessage&) const = default;
};

}  // namespace kelvane
