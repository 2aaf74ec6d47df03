/*
 * Handles both directions of MBOX text: it builds the "From " line and quotes body lines for
 * export, and turns a byte stream back into messages. MboxEntrySplit pulls buffers from a read
 * callback and feeds them to a splitter, whose own callback queues messages for next to hand out
 * one at a time. take_mbox_message then unpacks such an item into trimmed contents and an envelope
 * time, or passes its error on.
 */
#include "kelvane/pst-export/mbox/mbox_entry.hpp"

#include <fmt/format.h>

#include "kelvane/pst-export/mime/mime_date.hpp"
#include "kelvane/pst-format/le/utf8.hpp"
#include "kelvane/pst-format/le/white_space.hpp"

namespace kelvane {
namespace {

constexpr uint64_t kUnixEpochFiletime = 116444736000000000;
constexpr std::string_view kFrom = "From ";

bool holds_white_space(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        const Utf8Step step = decode_utf8_step(text, pos);
        // The sign is tested before the cast, which would turn a negative scalar into a huge code
        // point.
        if (step.scalar >= 0 && is_white_space(static_cast<uint32_t>(step.scalar))) return true;
        pos += step.length;
    }
    return false;
}

}  // namespace

std::string format_mbox_date(uint64_t filetime) {
    const export_mime::CivilTime t = export_mime::civil_time_from_filetime(filetime);
    // The day is padded with a space and the time with zeros, as in "Thu Jan  1 00:00:00 1970".
    return fmt::format("{} {} {:>2} {:02}:{:02}:{:02} {}", export_mime::weekday_abbreviation(t.weekday),
                       export_mime::month_abbreviation(t.month), t.day, t.hour, t.minute, t.second, t.year);
}

std::string write_mbox_from_line(const ExportMessage& message) {
    std::string_view sender = kMboxDefaultSender;
    // White space in the address would blur the line's space-separated fields, so such an address
    // gives way to the default sender, as an empty or absent one does.
    if (message.sender && message.sender->email && !message.sender->email->empty() &&
        !holds_white_space(*message.sender->email)) {
        sender = *message.sender->email;
    }
    // The delivery time comes first, then the message's date, then the start of 1970, so the line
    // has a date in every case.
    const uint64_t time = message.delivery_time.value_or(message.date.value_or(kUnixEpochFiletime));
    std::string out(kFrom);
    out += sender;
    out += ' ';
    out += format_mbox_date(time);
    out += "\r\n";
    return out;
}

std::string quote_mbox_from_lines(std::string_view mime_text) {
    std::string out;
    out.reserve(mime_text.size() + 64);
    size_t pos = 0;
    while (pos < mime_text.size()) {
        size_t end = mime_text.find('\n', pos);
        end = end == std::string_view::npos ? mime_text.size() : end + 1;
        const std::string_view line = mime_text.substr(pos, end - pos);
        size_t marks = 0;
        while (marks < line.size() && line[marks] == '>') ++marks;
        // Lines already quoted get one more mark, so removing one mark restores each: "From x"
        // becomes ">From x", and ">From x" becomes ">>From x".
        if (line.substr(marks).starts_with(kFrom)) out.push_back('>');
        out += line;
        pos = end;
    }
    return out;
}

// The splitter's callback captures this, so the object must stay at one address; split_mbox_entry
// builds it on the heap, where moving the pointer leaves it in place.
MboxEntrySplit::MboxEntrySplit(MboxEntryRead read, uint64_t message_cap)
    : read_(std::move(read)),
      cap_(message_cap),
      splitter_([this](MboxMessage&& m) { ready_.emplace_back(std::move(m)); }, message_cap),
      buffer_(kMboxEntryReadBuffer) {}

std::optional<MboxEntryItem> MboxEntrySplit::next() {
    // One buffer may complete no message or several, so reading goes on only while the queue is
    // empty.
    while (ready_.empty() && !done_) {
        auto got = read_(buffer_);
        if (!got) {
            splitter_.abandon();
            // The error is queued as an item of its own, and done_ keeps read_ from being called
            // again after it.
            ready_.emplace_back(MboxEntryError{std::move(got.error())});
            done_ = true;
        } else if (*got == 0) {
            splitter_.finish();
            done_ = true;
        } else {
            splitter_.feed(std::string_view(reinterpret_cast<const char*>(buffer_.data()), *got));
        }
    }
    if (ready_.empty()) return std::nullopt;
    MboxEntryItem item = std::move(ready_.front());
    ready_.pop_front();
    // An oversized message turns into an error in its place without setting done_, so later calls
    // go on to the messages after it.
    if (const auto* m = std::get_if<MboxMessage>(&item); m && m->oversized) {
        return MboxEntryItem{MboxEntryError{fmt::format("message larger than {} bytes", cap_)}};
    }
    return item;
}

std::unique_ptr<MboxEntrySplit> split_mbox_entry(MboxEntryRead read, uint64_t message_cap) {
    return std::make_unique<MboxEntrySplit>(std::move(read), message_cap);
}

std::optional<uint64_t> mbox_item_envelope_time(int64_t seconds) {
    if (seconds < 0 || seconds > kMboxMaxEnvelopeSeconds) return std::nullopt;
    // Seconds are shifted to the 1601 epoch, then scaled to 100 ns ticks; 0 gives
    // 116444736000000000.
    return (static_cast<uint64_t>(seconds) + static_cast<uint64_t>(export_mime::kFiletimeUnixEpochSeconds)) * 10000000u;
}

std::expected<MboxTakenMessage, std::string> take_mbox_message(MboxEntryItem item) {
    if (auto* error = std::get_if<MboxEntryError>(&item)) return std::unexpected(std::move(error->text));
    auto& message = std::get<MboxMessage>(item);
    MboxTakenMessage out;
    message.contents.resize(trim_mbox_separator(message.contents));
    out.bytes = std::move(message.contents);
    out.envelope_time = mbox_item_envelope_time(static_cast<int64_t>(message.envelope_date));
    return out;
}

}  // namespace kelvane
