#pragma once
// The decoded header fields of a message that a reader of mail needs. Where
// a field occurs more than once, the last occurrence counts, except for the
// recipient fields To, Cc and Bcc: a message that repeats one (two To lines,
// or Cc, CC and cc) names its recipients in all of them, so their entries
// are those of every occurrence in field order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvane/pst-import/mime/addresses.hpp"
#include "kelvane/pst-import/mime/date_time.hpp"
#include "kelvane/pst-import/mime/header_block.hpp"

namespace kelvane::mime {

struct MessageHeaders {
    std::optional<std::string> subject;          // RFC 2047 decoded
    bool has_date = false;
    std::optional<MimeDateTime> date;            // none when missing or unreadable
    std::optional<std::vector<AddressEntry>> from, to, cc, bcc;
    uint32_t to_fields = 0, cc_fields = 0, bcc_fields = 0;  // occurrences of each recipient field
    std::optional<std::vector<std::string>> message_id, in_reply_to, references;
};

[[nodiscard]] MessageHeaders read_message_headers(const HeaderBlock& header);

}  // namespace kelvane::mime
