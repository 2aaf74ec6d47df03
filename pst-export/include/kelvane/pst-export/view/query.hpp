#pragma once
// The viewer's query text: what "page" and "search" compare rows with.
#include <string>
#include <string_view>

namespace kelvane {

// The full Unicode lower-case mapping of a UTF-8 text, independent of the
// process locale (the mapping may change the length: "İ" becomes "i̇").
// Ill-formed UTF-8 is copied through unchanged.
[[nodiscard]] std::string lower_case_full(std::string_view utf8);

// The query as rows are matched with it: Unicode White_Space removed at both
// ends, then lower-cased. Empty means no filter.
[[nodiscard]] std::string normalise_query(std::string_view query);

}  // namespace kelvane
