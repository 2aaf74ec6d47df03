#pragma once
// The one pattern every error type of the kit follows.
//
// 1. One list per error type, X(Kind, code, template), from which both the
//    kind enum and the table of codes and message templates are made, so the
//    three cannot drift apart:
//
//      #define KELVANE_NDB_WRITE_ERRORS(X) X(BlockTooLarge, "PST-X001", "block of {0} bytes exceeds 8176") ...
//      enum class NdbWriteErrorKind : uint8_t { KELVANE_NDB_WRITE_ERRORS(KELVANE_ERROR_KIND) };
//      inline constexpr ErrorSpec kNdbWriteErrorTable[] = {KELVANE_NDB_WRITE_ERRORS(KELVANE_ERROR_SPEC)};
//
//    The template is a fmt format string whose fields name the error's
//    arguments by position ({0}, {1:X}); a kind that carries a lower error
//    and shows that error's code and text has nullptr for both.
// 2. Display functions: each type has a free `<type>_error_code(e)` (or the
//    name its callers know) returning the eight-character code, and a free
//    display function `bool NAME(const E&, const TextSink&)` that writes the
//    text; the members are always `code()`, `display(sink)` and
//    `to_string()` (= display_text(e)), named the same in every type.
// 3. [[nodiscard]] on every function that returns a result, a code or a text.
// 4. An error converts from each lower error type by an implicit constructor
//    that takes the lower error by value; the kind that holds it keeps the
//    lower error's code and display. A variant-valued error's private
//    constructor from one of its alternatives is constrained to the
//    alternatives (VariantAlternative), so that no other type, std::expected
//    least of all, ever looks convertible to the error.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

namespace kelvane {

// A text sink: returns false when the write failed.
using TextSink = std::function<bool(std::string_view)>;

// True when T is one of the alternatives of the std::variant V.
template <class T, class V>
struct is_variant_alternative : std::false_type {};
template <class T, class... Ts>
struct is_variant_alternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};
template <class T, class V>
concept VariantAlternative = is_variant_alternative<T, V>::value;

// One row of an error type's table; row i describes kind i.
struct ErrorSpec {
    const char* kind;  // the kind's name, for tests and debugging
    const char* code;  // "PST-X001"; nullptr for a kind that shows a lower error's code
    const char* text;  // the message template; nullptr where `code` is
};

// For an X(Kind, code, template) list: the enum's entries and the table's rows.
#define KELVANE_ERROR_KIND(kind, code, text) kind,
#define KELVANE_ERROR_SPEC(kind, code, text) ::kelvane::ErrorSpec{#kind, code, text},

// The row of `kind` in `table`; a kind past the table's end gets a row
// without code or text.
template <class Kind, std::size_t N>
[[nodiscard]] constexpr const ErrorSpec& error_spec(const ErrorSpec (&table)[N], Kind kind) {
    constexpr static ErrorSpec kNone{"", nullptr, nullptr};
    const auto index = static_cast<std::size_t>(kind);
    return index < N ? table[index] : kNone;
}

// The message of a row with its arguments.
template <class... Args>
[[nodiscard]] std::string format_error_text(const ErrorSpec& spec, const Args&... args) {
    if (!spec.text) return {};
    return fmt::vformat(spec.text, fmt::make_format_args(args...));
}

// Everything the error's display(sink) member writes, as one string.
template <class Error>
[[nodiscard]] std::string display_text(const Error& error) {
    std::string out;
    error.display([&out](std::string_view part) {
        out.append(part);
        return true;
    });
    return out;
}

}  // namespace kelvane
