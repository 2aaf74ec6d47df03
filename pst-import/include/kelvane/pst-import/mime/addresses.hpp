#pragma once
// Address lists (RFC 5322 section 3.4): mailboxes and groups, with display
// names decoded (quoted strings, RFC 2047 encoded words) and addresses as
// local-part@domain. The parser is forgiving: what does not fit the grammar
// still gives the mailboxes that can be recognised in it.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvane::mime {

struct Mailbox {
    std::optional<std::string> display_name;  // none when empty
    std::optional<std::string> address;       // none when the entry holds no address
    friend bool operator==(const Mailbox&, const Mailbox&) = default;
};

struct AddressGroup {
    std::string name;
    std::vector<Mailbox> members;
    friend bool operator==(const AddressGroup&, const AddressGroup&) = default;
};

using AddressEntry = std::variant<Mailbox, AddressGroup>;

// The entries of an address header, in order, from its raw value. Empty
// entries are passed over. An entry without angle brackets is an address
// when it holds an "@" or is a single word, and a display name otherwise.
[[nodiscard]] std::vector<AddressEntry> parse_address_list(std::string_view raw_value);

}  // namespace kelvane::mime
