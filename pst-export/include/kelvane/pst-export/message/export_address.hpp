#pragma once
// The check of stored Internet addresses before they are exported: a plain
// address passes, a display form "Name <a@b>" gives its bracketed address,
// anything else is dropped. Both rewrites raise a PST-W506 note.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-export/message/export_message.hpp"

namespace kelvane {

// True when `text` holds exactly one '@', neither first nor last, and no
// white space, control character or one of < > ( ) [ ] , ; : \ and '"'.
[[nodiscard]] bool is_plain_address(std::string_view text);

// The address as exported, or none (exported with the name only); `label`
// ("sender", "recipient {name}") names the owner in the note.
[[nodiscard]] std::optional<std::string> validate_export_address(const std::optional<std::string>& address,
                                                                 std::string_view label,
                                                                 std::vector<ExportNote>& notes);

}  // namespace kelvane
