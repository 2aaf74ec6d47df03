/*
 * Collects the commonly used header fields of one message into a single structure. For most names
 * the last field counts, while the recipient fields are merged over all their occurrences. An
 * absent field gives no value, which stays distinct from a field that is present but yields an
 * empty list.
 */
#include "kelvane/pst-import/mime/message_headers.hpp"

#include <cstdint>
#include <utility>

#include "kelvane/pst-format/le/ascii.hpp"
#include "kelvane/pst-import/mime/encoded_words.hpp"
#include "kelvane/pst-import/mime/message_ids.hpp"

namespace kelvane::mime {
namespace {

std::optional<std::vector<AddressEntry>> addresses(const HeaderBlock& h, std::string_view name) {
    const HeaderField* f = find_last_field(h, name);
    if (!f) return std::nullopt;
    return parse_address_list(f->raw_value);
}

// The entries of every field of that name, in field order; `fields` counts
// the fields.
std::optional<std::vector<AddressEntry>> all_addresses(const HeaderBlock& h, std::string_view name, uint32_t& fields) {
    std::optional<std::vector<AddressEntry>> out;
    for (const HeaderField& f : h.fields) {
        if (!ascii_iequals(f.name, name)) continue;
        // Adds to the caller's count without resetting it, and counts a field even when it holds
        // no address.
        ++fields;
        std::vector<AddressEntry> entries = parse_address_list(f.raw_value);
        if (!out) {
            out = std::move(entries);
            continue;
        }
        for (AddressEntry& e : entries) out->push_back(std::move(e));
    }
    return out;
}

std::optional<std::vector<std::string>> ids(const HeaderBlock& h, std::string_view name) {
    const HeaderField* f = find_last_field(h, name);
    if (!f) return std::nullopt;
    return parse_message_ids(f->raw_value);
}

}  // namespace

MessageHeaders read_message_headers(const HeaderBlock& header) {
    MessageHeaders out;
    // Takes the raw value because decode_unstructured unfolds it itself.
    if (const HeaderField* f = find_last_field(header, "subject")) out.subject = decode_unstructured(f->raw_value);
    if (const HeaderField* f = find_last_field(header, "date")) {
        // Set before parsing, so a date field that cannot be read shows up as has_date with an
        // empty date.
        out.has_date = true;
        out.date = parse_date_time(unfold_header_value(f->raw_value));
    }
    out.from = addresses(header, "from");
    out.to = all_addresses(header, "to", out.to_fields);
    out.cc = all_addresses(header, "cc", out.cc_fields);
    out.bcc = all_addresses(header, "bcc", out.bcc_fields);
    out.message_id = ids(header, "message-id");
    out.in_reply_to = ids(header, "in-reply-to");
    out.references = ids(header, "references");
    return out;
}

}  // namespace kelvane::mime
