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
//    and shows that error's code and text has nullptr for both. The errors
//    of a layer below the coded ones (the ZIP and compound-file layers),
//    which an error above carries as text under a code of its own, have a
//    template and no code in every row: they have no code().
// 2. One base gives every error its members: `code()`, `display(sink)` and
//    `to_string()` (= display_text(e)), named the same in every type.
//    TableError serves an error that is a kind and its fields; VariantError
//    an error whose value is a variant of one alternative per kind, some of
//    which carry a lower error. A kind's own arguments are what its
//    `fields()` returns (a tuple, in template order); a kind without
//    arguments needs none. ErrorDisplay says whether the own kinds' display
//    begins with the code and ": ".
// 3. [[nodiscard]] on every function that returns a result, a code or a text.
// 4. The kit's own kinds of platform I/O error, which std::error_code
//    carries, follow the same list in error_category.hpp.
// 5. A VariantError converts from each lower error it carries, and from an
//    error that exactly one carried kind is made from, by an implicit
//    constructor that takes the lower error by value; the kind that holds it
//    keeps the lower error's code and display. The constructor from an own
//    alternative is protected and constrained to the alternatives, so that no
//    other type, std::expected least of all, ever looks convertible to the
//    error.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "kelvane/pst-format/internal_fault.hpp"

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

// An error with a code and a display of its own: what a kind of a higher
// error can carry.
template <class T>
concept CodedError = requires(const T& error, const TextSink& sink) {
    { error.code() } -> std::convertible_to<const char*>;
    { error.display(sink) } -> std::same_as<bool>;
};

// Whether the display of an error's own kinds begins with the code and ": ".
enum class ErrorDisplay : uint8_t { TextOnly, CodeAndText };

namespace error_detail {

// True when some row of the table has a code: a table of uncoded kinds has
// none.
template <std::size_t N>
[[nodiscard]] constexpr bool any_row_coded(const ErrorSpec (&table)[N]) {
    for (const ErrorSpec& spec : table) {
        if (spec.code) return true;
    }
    return false;
}

// The row of an own kind, which always has a template, and a code but in a
// table of uncoded kinds.
template <class Kind, std::size_t N>
[[nodiscard]] const ErrorSpec& own_spec(const ErrorSpec (&table)[N], Kind kind) {
    const ErrorSpec& spec = error_spec(table, kind);
    if (!spec.text || (!spec.code && any_row_coded(table))) {
        throw InternalFault(std::string("error of no known kind (") + spec.kind + ")");
    }
    return spec;
}

// The template's arguments of one kind's data: its fields(), or none.
template <class Part>
[[nodiscard]] auto fields_of(const Part& part) {
    if constexpr (requires { part.fields(); }) {
        return part.fields();
    } else {
        return std::tuple<>();
    }
}

template <ErrorDisplay Shown, class Part>
bool display_own(const ErrorSpec& spec, const Part& part, const TextSink& sink) {
    std::string text = std::apply([&spec](const auto&... args) { return format_error_text(spec, args...); },
                                  fields_of(part));
    if constexpr (Shown == ErrorDisplay::CodeAndText) {
        return sink(fmt::format("{}: {}", spec.code, text));
    } else {
        return sink(text);
    }
}

// The carried alternatives of V that E converts to: how many, and the first.
template <class E, class V>
struct carriers;
template <class E, class... Ts>
struct carriers<E, std::variant<Ts...>> {
    static constexpr std::size_t count = ((CodedError<Ts> && std::is_convertible_v<E, Ts> ? 1u : 0u) + ... + 0u);
};
template <class E, class... Ts>
struct first_carrier;
template <class E, class T, class... Ts>
struct first_carrier<E, T, Ts...> {
    using type = std::conditional_t<CodedError<T> && std::is_convertible_v<E, T>, T,
                                    typename first_carrier<E, Ts...>::type>;
};
template <class E>
struct first_carrier<E> {
    using type = void;
};
template <class E, class V>
struct carrier_of;
template <class E, class... Ts>
struct carrier_of<E, std::variant<Ts...>> {
    using type = typename first_carrier<E, Ts...>::type;
};

}  // namespace error_detail

// The base of an error that is a kind and the fields its template takes:
// Derived has the kind as `kind` or `kind()` and gives its arguments by
// `fields()`. Over a table of uncoded kinds it has no code() and shows its
// text alone.
template <class Derived, const auto& Table, ErrorDisplay Shown>
class TableError {
    static constexpr bool kCoded = error_detail::any_row_coded(Table);
    static_assert(kCoded || Shown == ErrorDisplay::TextOnly, "an uncoded kind shows its text alone");

public:
    [[nodiscard]] const char* code() const
        requires kCoded
    {
        return spec().code;
    }
    // Writes the display text into the sink; false when the sink failed.
    bool display(const TextSink& sink) const { return error_detail::display_own<Shown>(spec(), self(), sink); }
    // What display writes, as one string.
    [[nodiscard]] std::string to_string() const { return display_text(self()); }

    // The base holds nothing; equality is the derived error's fields.
    friend bool operator==(const TableError&, const TableError&) = default;

private:
    [[nodiscard]] const Derived& self() const { return static_cast<const Derived&>(*this); }
    [[nodiscard]] const ErrorSpec& spec() const {
        if constexpr (requires { self().kind(); }) {
            return error_detail::own_spec(Table, self().kind());
        } else {
            return error_detail::own_spec(Table, self().kind);
        }
    }
};

// The base of an error whose value is a variant with one alternative per
// kind, in table order. An alternative that is a CodedError is a carried
// lower error and keeps its code and display; every other alternative is an
// own kind, shown by its row of the table.
template <class Derived, class Kind, class V, const auto& Table, ErrorDisplay Shown = ErrorDisplay::TextOnly>
class VariantError {
public:
    using Value = V;
    static_assert(std::variant_size_v<Value> == std::size(Table), "one table row per alternative");

    // From a lower error one alternative carries.
    template <CodedError E>
        requires VariantAlternative<E, Value>
    VariantError(E error) : value(std::move(error)) {}
    // From a lower error that exactly one carried alternative is made from.
    template <CodedError E>
        requires(!VariantAlternative<E, Value> && error_detail::carriers<E, Value>::count == 1)
    VariantError(E error) : value(typename error_detail::carrier_of<E, Value>::type(std::move(error))) {}

    [[nodiscard]] Kind kind() const { return static_cast<Kind>(value.index()); }
    template <class T>
    [[nodiscard]] const T* get() const {
        return std::get_if<T>(&value);
    }

    // The own kind's code, or the carried error's.
    [[nodiscard]] const char* code() const {
        return std::visit(
            [this](const auto& part) -> const char* {
                if constexpr (CodedError<std::decay_t<decltype(part)>>) {
                    return part.code();
                } else {
                    return error_detail::own_spec(Table, kind()).code;
                }
            },
            value);
    }
    // Writes the display text into the sink: an own kind by its template, a
    // carried error as it displays itself. False when the sink failed.
    bool display(const TextSink& sink) const {
        return std::visit(
            [this, &sink](const auto& part) -> bool {
                if constexpr (CodedError<std::decay_t<decltype(part)>>) {
                    return part.display(sink);
                } else {
                    return error_detail::display_own<Shown>(error_detail::own_spec(Table, kind()), part, sink);
                }
            },
            value);
    }
    // What display writes, as one string.
    [[nodiscard]] std::string to_string() const { return display_text(*this); }

    Value value;

protected:
    // From an own alternative; the derived error's factories use it.
    template <VariantAlternative<Value> T>
        requires(!CodedError<T>)
    explicit VariantError(T v) : value(std::move(v)) {}
};

}  // namespace kelvane
