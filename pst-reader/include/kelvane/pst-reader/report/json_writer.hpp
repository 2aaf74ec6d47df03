#pragma once
// The kit's one JSON writer and its one number formatter.
//
// Two layouts: pretty (every member and element on a line of its own, two
// spaces of indentation per level, "key": value, empty containers as [] and
// {}) and compact (no white space at all). Neither writes a final line break;
// a document that ends in one gets it from its caller.
//
// Strings: '"' and '\' get a backslash; U+0008, U+0009, U+000A, U+000C and
// U+000D are \b, \t, \n, \f, \r; every other character below U+0020 is \u00xx
// with lower-case hex digits; everything else, U+007F and all non-ASCII
// characters included, is written unchanged. Text that is not well-formed
// UTF-8 has each ill-formed run replaced by U+FFFD, so the output is always
// valid JSON in UTF-8.
//
// Numbers: whole numbers in decimal; floating-point values from their
// shortest round-trip digits d (n digits, value d * 10^e, k = n + e):
//   e >= 0 and k <= 16      digits, e zeros, ".0"       1000.0, 2.0
//   1 <= k <= 16            digits with the point after k of them   12.25
//   -4 <= k <= 0            "0.", -k zeros, digits      0.001
//   otherwise, n == 1       digit "e" (k - 1)           1e21, 1e-7
//   otherwise               d0 "." rest "e" (k - 1)     1.5e300
// with "-" first for a negative value, 0.0 and -0.0 for the zeros, and null
// for a value that is not finite.
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelvane {

// The text of a floating-point number in the layout above ("null" when it is
// not finite).
[[nodiscard]] std::string format_json_number(double value);
void append_json_number(std::string& out, double value);

// `text` as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view text);

enum class JsonKind : uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

// A JSON value built in memory. Objects keep their members in ascending order
// of the bytes of their keys, whatever order they were set in; setting a key
// twice keeps the last value. Arrays keep their order.
class JsonValue {
public:
    using Array = std::vector<JsonValue>;
    using Member = std::pair<std::string, JsonValue>;
    using Object = std::vector<Member>;  // sorted by key bytes, keys unique

    JsonValue() = default;  // null
    static JsonValue null() { return {}; }
    static JsonValue boolean(bool v) { return JsonValue(Data(std::in_place_index<1>, v)); }
    static JsonValue u64(uint64_t v) { return JsonValue(Data(std::in_place_index<2>, v)); }
    static JsonValue i64(int64_t v) { return JsonValue(Data(std::in_place_index<3>, v)); }
    static JsonValue f64(double v) { return JsonValue(Data(std::in_place_index<4>, v)); }
    static JsonValue string(std::string v) { return JsonValue(Data(std::in_place_index<5>, std::move(v))); }
    static JsonValue array(Array items = {}) { return JsonValue(Data(std::in_place_index<6>, std::move(items))); }
    static JsonValue object() { return JsonValue(Data(std::in_place_index<7>, Object{})); }
    static JsonValue object(std::initializer_list<Member> members);

    JsonKind kind() const { return static_cast<JsonKind>(data_.index()); }
    bool is_null() const { return kind() == JsonKind::null; }
    bool is_object() const { return kind() == JsonKind::object; }
    bool is_array() const { return kind() == JsonKind::array; }

    bool as_bool() const;
    uint64_t as_u64() const;
    int64_t as_i64() const;
    double as_f64() const;
    const std::string& as_string() const;
    const Array& items() const;
    const Object& members() const;

    // Objects only: sets `key` to `value` in key order.
    JsonValue& set(std::string key, JsonValue value);
    // Objects only: the value of `key`, or nullptr.
    const JsonValue* find(std::string_view key) const;
    // Arrays only: appends `value`.
    JsonValue& push(JsonValue value);

    friend bool operator==(const JsonValue&, const JsonValue&) = default;

private:
    using Data = std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object>;
    explicit JsonValue(Data data) : data_(std::move(data)) {}
    Data data_;
};

enum class JsonStyle : uint8_t { pretty, compact };

// A writer of one JSON document, member by member. Members of objects written
// through it keep the order in which they are written; JsonValue objects
// handed to value() come out in key order. A key outside an object, a value
// without its key, or an unbalanced end is a programming fault
// (InternalFault).
class JsonWriter {
public:
    explicit JsonWriter(JsonStyle style) : style_(style) {}

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view name);

    JsonWriter& null();
    JsonWriter& boolean(bool v);
    JsonWriter& number_u64(uint64_t v);
    JsonWriter& number_i64(int64_t v);
    JsonWriter& number_f64(double v);
    JsonWriter& string(std::string_view v);
    JsonWriter& value(const JsonValue& v);

    // key(name) followed by the value; optional texts and counts as null when absent.
    JsonWriter& member_string(std::string_view name, std::string_view v) { return key(name).string(v); }
    JsonWriter& member_u64(std::string_view name, uint64_t v) { return key(name).number_u64(v); }
    JsonWriter& member_bool(std::string_view name, bool v) { return key(name).boolean(v); }
    JsonWriter& member_null(std::string_view name) { return key(name).null(); }
    template <typename Optional>
    JsonWriter& member_optional_string(std::string_view name, const Optional& v) {
        key(name);
        return v ? string(*v) : null();
    }
    template <typename Optional>
    JsonWriter& member_optional_u64(std::string_view name, const Optional& v) {
        key(name);
        return v ? number_u64(*v) : null();
    }
    // key(name) followed by the value as its write_json overload writes it.
    template <typename T>
    JsonWriter& member(std::string_view name, const T& v) {
        key(name);
        write_json(*this, v);
        return *this;
    }

    // True when every container has been closed and one value was written.
    bool complete() const { return stack_.empty() && wrote_root_; }
    const std::string& text() const { return out_; }
    // The finished document (a programming fault when it is not complete).
    [[nodiscard]] std::string take();

private:
    struct Level {
        bool object = false;
        bool key_pending = false;
        uint64_t count = 0;
    };
    void before_value();
    void newline_indent(size_t depth);
    void write_value(const JsonValue& v);

    JsonStyle style_;
    std::string out_;
    std::vector<Level> stack_;
    bool wrote_root_ = false;
};

// A JsonValue as one document in the given layout (no final line break).
[[nodiscard]] std::string write_json(const JsonValue& value, JsonStyle style);

// The value writers every document shares, one per kind of value: a text, a
// flag, an unsigned or a signed whole number, a JsonValue; an optional value
// (null when absent); a list (an array of its elements). A record that
// documents embed has its own write_json beside its type, and then optional
// records and lists of them write themselves too.
inline void write_json(JsonWriter& w, std::string_view v) { w.string(v); }
template <std::same_as<bool> Bool>
void write_json(JsonWriter& w, Bool v) {
    w.boolean(v);
}
template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
void write_json(JsonWriter& w, T v) {
    w.number_u64(v);
}
template <std::signed_integral T>
void write_json(JsonWriter& w, T v) {
    w.number_i64(v);
}
inline void write_json(JsonWriter& w, const JsonValue& v) { w.value(v); }
template <typename T>
void write_json(JsonWriter& w, const std::optional<T>& v);
template <typename T>
void write_json(JsonWriter& w, const std::vector<T>& items);

template <typename T>
void write_json(JsonWriter& w, const std::optional<T>& v) {
    if (v) {
        write_json(w, *v);
    } else {
        w.null();
    }
}

template <typename T>
void write_json(JsonWriter& w, const std::vector<T>& items) {
    w.begin_array();
    for (const T& item : items) write_json(w, item);
    w.end_array();
}

// The same kinds as JsonValue: a text, an unsigned whole number, or null for
// an absent optional one.
[[nodiscard]] inline JsonValue json_value(std::string_view v) { return JsonValue::string(std::string(v)); }
template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
[[nodiscard]] JsonValue json_value(T v) {
    return JsonValue::u64(v);
}
template <typename T>
[[nodiscard]] JsonValue json_value(const std::optional<T>& v) {
    return v ? json_value(*v) : JsonValue::null();
}

}  // namespace kelvane
