/*
 * Turns the text of command-line options into values: a choice word into its code, a size into
 * bytes, a UTC offset into minutes, a count into an integer. The number readers share one digit
 * loop that refuses anything but digits within a bound. They give nothing on bad text and leave
 * the message to the caller, which can take it from the refusal functions at the end. The choice
 * parser builds its own message, since it holds the accepted words.
 */
#include "kelvane/pst-cli/option_values.hpp"

#include <limits>

#include <fmt/format.h>

#include "kelvane/pst-format/le/white_space.hpp"

namespace kelvane {
namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The magnitude of one or more ASCII digits, or nothing on an empty text, a
// character that is no digit or a value above `limit`.
std::optional<uint64_t> read_digits(std::string_view digits, uint64_t limit) {
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        if (!is_digit(c)) return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tested before the multiplication, so value cannot wrap. With limit 2147483647 and value
        // 214748364, a 7 passes and an 8 is refused. The limit must be at least 9, or limit -
        // digit itself would wrap.
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<int64_t> read_signed(std::string_view text, int64_t min, int64_t max) {
    bool negative = false;
    // One sign at most is taken off; a second one reaches read_digits and is refused as no digit.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // The magnitude of min is max + 1 for the two's complement ranges used here.
    const uint64_t limit = negative ? static_cast<uint64_t>(max) + 1 : static_cast<uint64_t>(max);
    auto magnitude = read_digits(text, limit);
    if (!magnitude) return std::nullopt;
    if (!negative) return static_cast<int64_t>(*magnitude);
    // This magnitude may not fit int64_t as a positive number, so min is returned instead of
    // negating it.
    if (*magnitude == static_cast<uint64_t>(max) + 1) return min;
    return -static_cast<int64_t>(*magnitude);
}

}  // namespace

std::expected<uint8_t, std::string> parse_choice_option(const ParsedArgs& args, std::string_view name,
                                                        std::span<const ChoiceWord> words, uint8_t absent) {
    const auto text = get_option_value(args, name);
    // An absent option gives the caller's code unchecked; an option given with an empty text still
    // has to match a word.
    if (!text) return absent;
    for (const ChoiceWord& word : words) {
        if (word.word == *text) return word.code;
    }
    std::string expected;
    for (const ChoiceWord& word : words) {
        if (!expected.empty()) expected += " or ";
        expected += word.word;
    }
    return std::unexpected(fmt::format("--{} {}: expected {}", name, *text, expected));
}

std::optional<uint64_t> parse_size_option(std::string_view text) {
    std::string_view number = trim_white_space(text);
    if (number.empty()) return std::nullopt;
    uint64_t multiplier = 1;
    switch (number.back()) {
        case 'K': case 'k': multiplier = uint64_t{1} << 10; break;
        case 'M': case 'm': multiplier = uint64_t{1} << 20; break;
        case 'G': case 'g': multiplier = uint64_t{1} << 30; break;
        default: break;
    }
    // The suffix goes before the digits are read: "64M" becomes 64 * 1048576 = 67108864. A lone
    // "K" leaves an empty text, which is refused.
    if (multiplier != 1) number.remove_suffix(1);
    auto value = parse_unsigned_decimal(number);
    if (!value) return std::nullopt;
    // Division keeps the test itself from overflowing: 17179869183G still fits, 17179869184G would
    // be 2^64 and is refused.
    if (*value > std::numeric_limits<uint64_t>::max() / multiplier) return std::nullopt;
    return *value * multiplier;
}

std::optional<int32_t> parse_utc_offset_option(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // The one form accepted without a sign and a colon.
    if (text == "0") return 0;
    int64_t sign = 0;
    if (text.front() == '+') {
        sign = 1;
    } else if (text.front() == '-') {
        sign = -1;
    } else {
        return std::nullopt;
    }
    // "+05:30" splits into 5 and 30 and gives 330; "-08:00" gives -480, the sign being applied to
    // the whole sum.
    const std::string_view rest = text.substr(1);
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    constexpr int64_t kMin32 = std::numeric_limits<int32_t>::min();
    constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();
    auto hours = read_signed(rest.substr(0, colon), kMin32, kMax32);
    auto minutes = read_signed(rest.substr(colon + 1), kMin32, kMax32);
    if (!hours || !minutes || *minutes > 59) return std::nullopt;
    // |hours| * 60 + |minutes| stays far inside 64 bits.
    const int64_t total = sign * (*hours * 60 + *minutes);
    // Hours that fit 32 bits may not fit once in minutes: 40000000 hours are 2400000000 minutes,
    // above the int32_t maximum.
    if (total < kMin32 || total > kMax32) return std::nullopt;
    return static_cast<int32_t>(total);
}

std::optional<uint64_t> parse_unsigned_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    return read_digits(text, std::numeric_limits<uint64_t>::max());
}

std::string size_refusal(std::string_view text) { return fmt::format("--max-size {}: not a size", text); }

std::string count_refusal(std::string_view text) { return fmt::format("--max-items {}: not a number", text); }

std::string utc_offset_refusal(std::string_view text) { return fmt::format("--utc-offset {}: expected +HH:MM", text); }

}  // namespace kelvane
