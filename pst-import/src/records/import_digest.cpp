/*
 * Reduces a planned message to one SHA-256 digest by feeding its fields to a ValueDigest in a
 * fixed order. Texts go in as UTF-16LE, times as little-endian 64-bit values, and a list is
 * preceded by its element count. A digest meant to be compared with this one has to be fed the
 * same values in the same order.
 */
#include "kelvane/pst-import/import_digest.hpp"

#include <string>
#include <string_view>

#include "kelvane/pst-format/le/utf16.hpp"

namespace kelvane {
namespace {

// UTF-16LE of a planned text (a text that is not UTF-8 never reaches a
// written store: the builder refuses it).
std::vector<uint8_t> utf16(std::string_view text) { return encode_utf16le(text).value_or(std::vector<uint8_t>{}); }

// An unset text is fed as absent, but a set and empty one is still fed as a value.
void optional_text(ValueDigest& digest, const std::optional<std::string>& text) {
    if (text) {
        digest.value(utf16(*text));
    } else {
        digest.absent();
    }
}

void optional_time(ValueDigest& digest, const std::optional<uint64_t>& time) {
    if (time) {
        digest.value(u64_le_bytes(*time));
    } else {
        digest.absent();
    }
}

}  // namespace

Sha256Digest digest_planned_values(const PlanMessage& message) {
    ValueDigest digest;
    digest.value(utf16(message.message_class));
    digest.value(utf16(message.subject));
    // This field has no unset state, so an empty text body is what stands for a missing one.
    if (message.text_body.empty()) {
        digest.absent();
    } else {
        digest.value(utf16(message.text_body));
    }
    digest.value(utf16(message.sender_address));
    optional_time(digest, message.sent_time);
    optional_time(digest, message.delivery_time);
    if (message.html_body) {
        digest.value(std::span<const uint8_t>(*message.html_body));
    } else {
        digest.absent();
    }
    optional_text(digest, message.internet_message_id);
    optional_text(digest, message.transport_headers);
    // The count shows where the recipients stop and the attachments start.
    digest.count(message.recipients.size());
    for (const PlanRecipient& r : message.recipients) digest.value(utf16(r.address));
    digest.count(message.attachments.size());
    for (const PlanAttachment& a : message.attachments) {
        digest.value(utf16(a.file_name));
        digest.value(std::span<const uint8_t>(a.data));
    }
    return digest.end();
}

}  // namespace kelvane
