#include "kelvane/pst-import/mime/message_headers.hpp"

#include "kelvane/pst-import/mime/encoded_words.hpp"
#include "kelvane/pst-import/mime/message_ids.hpp"

namespace kelvane::mime {
namespace {

std::optional<std::vector<AddressEntry>> addresses(const HeaderBlock& h, std::string_view name) {
    const HeaderField* f = find_last_field(h, name);
    if (!f) return std::nullopt;
    return parse_address_list(f->raw_value);
}

std::optional<std::vector<std::string>> ids(const HeaderBlock& h, std::string_view name) {
    const HeaderField* f = find_last_field(h, name);
    if (!f) return std::nullopt;
    return parse_message_ids(f->raw_value);
}

}  // namespace

MessageHeaders read_message_headers(const HeaderBlock& header) {
    MessageHeaders out;
    if (const HeaderField* f = find_last_field(header, "subject")) out.subject = decode_unstructured(f->raw_value);
    if (const HeaderField* f = find_last_field(header, "date")) {
        out.has_date = true;
        out.date = parse_date_time(unfold_header_value(f->raw_value));
    }
    out.from = addresses(header, "from");
    out.to = addresses(header, "to");
    out.cc = addresses(header, "cc");
    out.bcc = addresses(header, "bcc");
    out.message_id = ids(header, "message-id");
    out.in_reply_to = ids(header, "in-reply-to");
    out.references = ids(header, "references");
    return out;
}

}  // namespace kelvane::mime
