#pragma once
// MBOX entries of an export archive: one folder's messages framed in the
// mboxrd form (RFC 4155 with ">From" quoting that is undone exactly on
// reading). One framed message is its envelope line "From {sender} {date}"
// with CR LF, its MIME text with every line that begins with zero or more
// ">" followed by "From " given one more ">", and one CR LF, the blank line
// that separates it from the next envelope line.
//
// Reading an entry back goes through the import's MBOX splitter, which cuts
// at "From " lines and removes one ">" from quoted ones.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvane/pst-export/message/export_message.hpp"
#include "kelvane/pst-import/mbox_split.hpp"

namespace kelvane {

// The envelope sender written when the message has no usable address.
inline constexpr std::string_view kMboxDefaultSender = "MAILER-DAEMON";
// The buffer an entry is read back through.
inline constexpr size_t kMboxEntryReadBuffer = 8192;
// The largest envelope date in seconds whose FILETIME fits in 64 bits.
inline constexpr int64_t kMboxMaxEnvelopeSeconds = 1833029933770;

// The asctime form of a FILETIME in UTC: "Thu Jan  1 00:00:00 1970", the
// day right-aligned in two columns, the year unpadded.
[[nodiscard]] std::string format_mbox_date(uint64_t filetime);

// "From {sender} {date}\r\n": the sender's address when it holds no white
// space character, else MAILER-DAEMON; the date of delivery, else the
// message date, else 1970-01-01 00:00:00.
[[nodiscard]] std::string write_mbox_from_line(const ExportMessage& message);

// The MIME text with the mboxrd quoting: one ">" in front of every line that
// begins with a run of ">" (possibly empty) and then "From ".
[[nodiscard]] std::string quote_mbox_from_lines(std::string_view mime_text);

// Writes one framed message through `write` in its three pieces (envelope
// line, quoted text, CR LF), stopping at the first failure. `write` takes a
// std::string_view and returns std::expected<void, E>; so does this.
template <typename Write>
auto write_mbox_message(Write&& write, const ExportMessage& message, std::string_view mime_text)
    -> decltype(write(std::string_view{})) {
    if (auto r = write(std::string_view(write_mbox_from_line(message))); !r) return r;
    if (auto r = write(std::string_view(quote_mbox_from_lines(mime_text))); !r) return r;
    return write(std::string_view("\r\n"));
}

// A sequential reader over an entry's bytes: fills the front of the buffer
// and gives the count, 0 at the end, or the error's display text.
using MboxEntryRead = std::function<std::expected<size_t, std::string>(std::span<uint8_t>)>;

// A failure while reading the entry (its text as the reader gave it), or a
// message larger than the splitter holds.
struct MboxEntryError {
    std::string text;
};
using MboxEntryItem = std::variant<MboxMessage, MboxEntryError>;

// The messages of one entry in order, split as they are read. A read error
// is the last item; the message in progress when it happened is dropped.
class MboxEntrySplit {
public:
    MboxEntrySplit(MboxEntryRead read, uint64_t message_cap);
    MboxEntrySplit(MboxEntrySplit&&) = delete;  // the splitter's sink points here

    // The next item, or nothing after the last.
    [[nodiscard]] std::optional<MboxEntryItem> next();

private:
    MboxEntryRead read_;
    uint64_t cap_;
    std::deque<MboxEntryItem> ready_;
    MboxSplitter splitter_;
    std::vector<uint8_t> buffer_;
    bool done_ = false;
};

// Sets the import's splitter up over `read` (messages up to `message_cap`
// bytes each).
[[nodiscard]] std::unique_ptr<MboxEntrySplit> split_mbox_entry(MboxEntryRead read,
                                                               uint64_t message_cap = kMboxMessageCap);

// One message taken back: the MIME text as written, and the envelope time.
struct MboxTakenMessage {
    std::string bytes;
    std::optional<uint64_t> envelope_time;  // FILETIME

    bool operator==(const MboxTakenMessage&) const = default;
};

// The FILETIME of an envelope date in Unix seconds: none when negative or
// past kMboxMaxEnvelopeSeconds; 0 is 1970-01-01.
[[nodiscard]] std::optional<uint64_t> mbox_item_envelope_time(int64_t seconds);

// A message item with its separator blank line removed, or an error item's
// text.
[[nodiscard]] std::expected<MboxTakenMessage, std::string> take_mbox_message(MboxEntryItem item);

}  // namespace kelvane
