// File-name parts from folder names and base names: the character filter,
// the trims, the cut, reserved device names, and ASCII-caseless unique labels.
#include <unicode/uchar.h>

#include <fmt/format.h>

#include <array>

#include "kelvane/pst-format/le/ascii.hpp"
#include "kelvane/pst-format/le/utf8.hpp"
#include "kelvane/pst-format/le/white_space.hpp"
#include "kelvane/pst-split/split_plan.hpp"

namespace kelvane {
namespace {

// Accepts letters and numbers of any script, not just ASCII: "é" passes as alphabetic, "²" as an
// other number.
bool is_letter_or_digit(int32_t scalar) {
    if (u_hasBinaryProperty(scalar, UCHAR_ALPHABETIC)) return true;
    const int8_t type = u_charType(scalar);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_kept_punctuation(int32_t scalar) {
    return scalar == ' ' || scalar == '(' || scalar == ')' || scalar == '-' || scalar == '.' || scalar == '_';
}

// Returns a view into the given text, so that text must stay alive. A name of dots alone becomes
// empty.
std::string_view trim_dots(std::string_view text) {
    while (!text.empty() && text.front() == '.') text.remove_prefix(1);
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    return text;
}

// The longest prefix of at most `max_chars` characters and `max_bytes`
// bytes that ends on a character boundary (the text is well-formed UTF-8).
std::string_view cut_prefix(std::string_view text, size_t max_chars, size_t max_bytes) {
    size_t pos = 0;
    size_t chars = 0;
    while (pos < text.size() && chars < max_chars) {
        const Utf8Step step = decode_utf8_step(text, pos);
        // Tested before the step is taken, so a character that would cross the byte limit is left
        // out whole. With a limit of 4 bytes, three two-byte characters are cut to two.
        if (pos + step.length > max_bytes) break;
        pos += step.length;
        ++chars;
    }
    return text.substr(0, pos);
}

bool is_reserved_device_name(std::string_view text) {
    // Only the part before the first dot counts, trimmed and in upper case: "con .txt" is reserved
    // because its stem is CON.
    const size_t dot = text.find('.');
    std::string stem(trim_white_space(dot == std::string_view::npos ? text : text.substr(0, dot)));
    for (char& c : stem) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    static constexpr std::array<std::string_view, 4> kNames = {"CON", "PRN", "AUX", "NUL"};
    for (const std::string_view name : kNames) {
        if (stem == name) return true;
    }
    // The length test comes first so that stem[3] exists; COM1 matches, COM10 does not.
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
           stem[3] <= '9';
}

}  // namespace

// Appends to out without clearing it. Each rejected decoding step, including one with a negative
// scalar, yields one underscore: "a/b:c" becomes "a_b_c".
void filter_file_name_chars(std::string_view text, std::string& out) {
    for (size_t pos = 0; pos < text.size();) {
        const Utf8Step step = decode_utf8_step(text, pos);
        if (step.scalar >= 0 && (is_letter_or_digit(step.scalar) || is_kept_punctuation(step.scalar))) {
            out.append(text.substr(pos, step.length));
        } else {
            out.push_back('_');
        }
        pos += step.length;
    }
}

std::string sanitize_file_name(std::string_view text) {
    std::string filtered;
    filtered.reserve(text.size());
    filter_file_name_chars(text, filtered);
    // White space goes first so that dots behind it are reached: " .Q1. " becomes ".Q1." and then
    // "Q1".
    const std::string_view trimmed = trim_dots(trim_white_space(filtered));
    std::string result(cut_prefix(trimmed, kMaxSanitizedNameChars, kMaxSanitizedNameBytes));
    // Reached by names with nothing left after trimming, such as "..."; a name of rejected
    // characters keeps its underscores instead.
    if (result.empty()) result = "folder";
    if (is_reserved_device_name(result)) result.push_back('_');
    return result;
}

bool UsedLabels::contains(std::string_view label) const { return folded_.contains(ascii_lower(label)); }

void UsedLabels::insert(std::string_view label) { folded_.insert(ascii_lower(label)); }

uint64_t UsedLabels::next_number(std::string_view label) const {
    const auto at = next_.find(ascii_lower(label));
    // Numbering starts at 2 because the plain label counts as the first.
    return at == next_.end() ? 2 : at->second;
}

void UsedLabels::set_next_number(std::string_view label, uint64_t k) { next_[ascii_lower(label)] = k; }

// For "Inbox", "inbox", "Inbox" in turn the results are "Inbox", "inbox (2)", "Inbox (3)".
// Uniqueness holds only among calls sharing the same `used`.
std::string make_unique_label(UsedLabels& used, std::string_view name) {
    const std::string label = sanitize_file_name(name);
    std::string candidate = label;
    if (used.contains(candidate)) {
        uint64_t k = used.next_number(label);
        // At each test k is the number inside candidate: the body builds k + 1 before the
        // increment catches up.
        for (candidate = fmt::format("{} ({})", label, k); used.contains(candidate); ++k) {
            candidate = fmt::format("{} ({})", label, k + 1);
        }
        // Remembering the next number spares later duplicates from retrying the taken ones.
        used.set_next_number(label, k + 1);
    }
    // The numbered form is recorded too, so a folder really named "Inbox (2)" cannot collide with
    // it later.
    used.insert(candidate);
    return candidate;
}

}  // namespace kelvane
