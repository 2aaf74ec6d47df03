#pragma once
// Message identifier lists (Message-ID, In-Reply-To, References; RFC 5322
// section 3.6.4).
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::mime {

// The identifiers of a raw header value, in order, without their angle
// brackets and with white space inside them removed. Text outside angle
// brackets (comments, phrases of obsolete In-Reply-To forms) is passed over;
// a value without any "<" is read as identifiers separated by white space.
[[nodiscard]] std::vector<std::string> parse_message_ids(std::string_view raw_value);

}  // namespace kelvane::mime
