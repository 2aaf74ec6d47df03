#pragma once
// The suggestion of the command line for a mistyped command or option: the
// known name nearest to what was typed.
#include <optional>
#include <span>
#include <string_view>

namespace kelvane {

// The candidate nearest to `typed`, compared without regard to ASCII case:
// the first candidate that begins with `typed` when it has at least two
// characters; else the one fewest edits away (an insertion, a deletion, a
// substitution or two neighbours swapped count one each), within two edits
// and fewer edits than `typed` has characters, ties going to the earlier
// candidate. Nothing when no candidate is near.
[[nodiscard]] std::optional<std::string_view> nearest_name(std::string_view typed,
                                                           std::span<const std::string_view> candidates);

}  // namespace kelvane
