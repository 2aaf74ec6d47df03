#pragma once
// Conversions of option texts into the typed values the operations take.
// Every refusal message shows the option's text exactly as it was given.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvane/pst-cli/args.hpp"

namespace kelvane {

// One accepted word of a choice option and the code it gives.
struct ChoiceWord {
    std::string_view word;
    uint8_t code = 0;
};

// The words of each choice option, in the order the help lists them.
inline constexpr ChoiceWord kByWords[] = {{"year", 1}, {"month", 2}, {"folder", 3}};  // split; absent: 0 none
inline constexpr ChoiceWord kFoldersWords[] = {{"merge", 0}, {"separate", 1}};        // merge; required
inline constexpr ChoiceWord kOnErrorWords[] = {{"stop", 0}, {"skip", 1}};             // merge; absent: 0 stop
inline constexpr ChoiceWord kModeWords[] = {{"exact", 0}, {"content", 1}};            // dedup; required
inline constexpr ChoiceWord kScopeWords[] = {{"folder", 0}, {"store", 1}};            // dedup; absent: 0 folder
inline constexpr ChoiceWord kFormatWords[] = {{"eml", 0}, {"mbox", 1}, {"msg", 2}};   // export; required

// The code of the word given for option `name`, `absent` when the option was
// not given, or "--{} {}: expected {}" with the words joined by " or ".
[[nodiscard]] std::expected<uint8_t, std::string> parse_choice_option(const ParsedArgs& args, std::string_view name,
                                                                      std::span<const ChoiceWord> words,
                                                                      uint8_t absent);

// A byte count: white space trimmed at both ends, ASCII digits with an
// optional "+", an optional last K, M or G (either case, 1024-based).
[[nodiscard]] std::optional<uint64_t> parse_size_option(std::string_view text);

// "0", or a sign followed by HOURS:MINUTES (each a signed decimal, minutes at
// most 59), as minutes east of UTC.
[[nodiscard]] std::optional<int32_t> parse_utc_offset_option(std::string_view text);

// One or more ASCII digits with an optional leading "+", without overflow.
[[nodiscard]] std::optional<uint64_t> parse_unsigned_decimal(std::string_view text);

// The refusal texts of the conversions the runner words itself. The import
// time is read, with its refusal texts, by the import's parse_import_time.
[[nodiscard]] std::string size_refusal(std::string_view text);        // "--max-size {}: not a size"
[[nodiscard]] std::string count_refusal(std::string_view text);       // "--max-items {}: not a number"
[[nodiscard]] std::string utc_offset_refusal(std::string_view text);  // "--utc-offset {}: expected +HH:MM"

}  // namespace kelvane
