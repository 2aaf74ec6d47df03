#pragma once
// MIME charset names for Windows code pages, for the charset parameter of an
// HTML body written as stored.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvane::mime {

// The MIME charset name of a Windows code page ("windows-1252", "shift_jis",
// "utf-8", ...); none for a code page outside the table (0 included).
[[nodiscard]] std::optional<std::string_view> charset_name_for_codepage(uint32_t codepage);

}  // namespace kelvane::mime
