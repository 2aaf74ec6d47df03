/*
 * Produces JSON text from a stream of calls or from a JsonValue tree, which is itself written
 * through the same calls. JsonWriter appends to its output at once and keeps a stack with one
 * level per open object or array; each level knows its kind, whether a key awaits its value, and
 * how many entries it has. Values pass through before_value, which places the separators and
 * checks that a value is allowed at that point. Calls in a wrong order trip an internal check, and
 * take() ends the document.
 */
#include "kelvane/pst-reader/report/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/le/utf8.hpp"

namespace kelvane {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";

// The largest 64-bit value has 20 digits, so the buffer cannot be too small and the conversion
// result needs no error check.
void append_decimal(std::string& out, uint64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Appends the well-formed bytes of text[begin, end) with the escapes; every
// byte there is ASCII or part of a well-formed sequence.
void append_escaped_run(std::string& out, std::string_view run) {
    // Marks the first byte not yet copied, so plain stretches are appended in one piece. For a"b
    // the quote at index 1 flushes "a", start moves to 2, the escape is added, and the last append
    // copies "b".
    size_t start = 0;
    for (size_t i = 0; i < run.size(); ++i) {
        const auto c = static_cast<uint8_t>(run[i]);
        // The cast to unsigned above matters here: bytes from 0x80 up compare as large values and
        // pass through unchanged instead of looking like control characters.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(run.substr(start, i - start));
        start = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                out += "\\u00";
                out.push_back(kHexLower[c >> 4]);
                out.push_back(kHexLower[c & 0xF]);
        }
    }
    out.append(run.substr(start));
}

}  // namespace

// Writes the shortest digits that read back as the same double, always with a decimal point or an
// exponent so the number still looks like a floating-point one. JSON has no infinity or NaN, so
// these become null.
void append_json_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Testing the sign bit instead of comparing with zero keeps the sign of negative zero, which
    // is written as "-0.0".
    if (std::signbit(value)) out.push_back('-');
    value = std::fabs(value);
    if (value == 0.0) {
        out += "0.0";
        return;
    }
    // The shortest round-trip digits, in scientific form: D[.DDD]e(+|-)X.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    const size_t epos = sci.find('e');
    // Collects the digits without the point. For 125 the scientific form is 1.25e+02, which gives
    // digits "125", exp10 2, n 3, k 3 and e 0.
    std::string digits;
    for (char ch : sci.substr(0, epos)) {
        if (ch != '.') digits.push_back(ch);
    }
    int exp10 = 0;
    // std::from_chars accepts a minus sign but no plus sign, so a plus has to be stepped over
    // together with the "e".
    std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
    const int n = static_cast<int>(digits.size());
    const int k = exp10 + 1;  // value = 0.DIGITS * 10^k
    const int e = k - n;      // value = DIGITS * 10^e
    // Whole numbers of up to 16 digits. 1500 has digits "15", k 4 and e 2, so two zeros are added:
    // "1500.0". At 1e16, k is 17 and the exponent form takes over.
    if (e >= 0 && k <= 16) {
        out += digits;
        out.append(static_cast<size_t>(e), '0');
        out += ".0";
    } else if (k >= 1 && k <= 16) {
        // The point falls inside the digits: 12.5 has digits "125" and k 2, so it splits after the
        // second digit.
        out.append(digits, 0, static_cast<size_t>(k));
        out.push_back('.');
        out.append(digits, static_cast<size_t>(k));
    } else if (k >= -4 && k <= 0) {
        // Small fractions get -k zeros after the point: 0.00125 has k -2 and becomes "0." + "00" +
        // "125". The smallest power of ten written this way is 0.00001; 1e-6 has k -5 and takes
        // the exponent form.
        out += "0.";
        out.append(static_cast<size_t>(-k), '0');
        out += digits;
    } else {
        // One digit stands before the point, so the exponent is k - 1. A single digit gets no
        // point at all, as in "1e16", and a positive exponent gets no plus sign.
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        const int x = k - 1;
        if (x < 0) out.push_back('-');
        append_decimal(out, static_cast<uint64_t>(x < 0 ? -x : x));
    }
}

std::string format_json_number(double value) {
    std::string out;
    append_json_number(out, value);
    return out;
}

// Accepts arbitrary bytes and still yields valid UTF-8: each malformed step is replaced by U+FFFD,
// while well-formed text goes through the escaping in runs as long as possible.
void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    size_t run_start = 0;
    size_t i = 0;
    while (i < text.size()) {
        if (static_cast<uint8_t>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        // A negative scalar marks a malformed sequence. The loop advances by the step's length in
        // either case, so that length must be at least one or the loop would not end.
        const Utf8Step step = decode_utf8_step(text, i);
        if (step.scalar >= 0) {
            i += step.length;
            continue;
        }
        append_escaped_run(out, text.substr(run_start, i - run_start));
        out += "\xEF\xBF\xBD";
        i += step.length;
        run_start = i;
    }
    append_escaped_run(out, text.substr(run_start));
    out.push_back('"');
}

// --- JsonValue ---

JsonValue JsonValue::object(std::initializer_list<Member> members) {
    JsonValue v = object();
    // Going through set() sorts the members by key, and of two with the same key the later one
    // wins.
    for (const Member& m : members) v.set(m.first, m.second);
    return v;
}

// This and the following accessors check the kind first and never convert: a signed 5 is refused
// by as_u64. The numbers given to std::get are positions in the variant, so reordering its
// alternatives means changing each of them.
bool JsonValue::as_bool() const {
    internal_check(kind() == JsonKind::boolean, "JSON value is not a boolean");
    return std::get<1>(data_);
}
uint64_t JsonValue::as_u64() const {
    internal_check(kind() == JsonKind::unsigned_integer, "JSON value is not an unsigned integer");
    return std::get<2>(data_);
}
int64_t JsonValue::as_i64() const {
    internal_check(kind() == JsonKind::signed_integer, "JSON value is not a signed integer");
    return std::get<3>(data_);
}
double JsonValue::as_f64() const {
    internal_check(kind() == JsonKind::floating, "JSON value is not a floating-point number");
    return std::get<4>(data_);
}
const std::string& JsonValue::as_string() const {
    internal_check(kind() == JsonKind::string, "JSON value is not a string");
    return std::get<5>(data_);
}
const JsonValue::Array& JsonValue::items() const {
    internal_check(kind() == JsonKind::array, "JSON value is not an array");
    return std::get<6>(data_);
}
const JsonValue::Object& JsonValue::members() const {
    internal_check(kind() == JsonKind::object, "JSON value is not an object");
    return std::get<7>(data_);
}

// Keeps the members sorted by key and free of duplicates, which find() relies on for its binary
// search. An existing key gets the new value in place; a new one is inserted where lower_bound
// points.
JsonValue& JsonValue::set(std::string key, JsonValue value) {
    internal_check(kind() == JsonKind::object, "JSON value is not an object");
    Object& obj = std::get<7>(data_);
    auto it = std::lower_bound(obj.begin(), obj.end(), key,
                               [](const Member& m, const std::string& k) { return m.first < k; });
    if (it != obj.end() && it->first == key) {
        it->second = std::move(value);
    } else {
        obj.insert(it, Member(std::move(key), std::move(value)));
    }
    return *this;
}

// Returns nullptr for a missing key, but calling it on anything but an object trips the check in
// members(). Use the pointer only until the object is next changed.
const JsonValue* JsonValue::find(std::string_view key) const {
    const Object& obj = members();
    auto it = std::lower_bound(obj.begin(), obj.end(), key,
                               [](const Member& m, std::string_view k) { return std::string_view(m.first) < k; });
    if (it != obj.end() && it->first == key) return &it->second;
    return nullptr;
}

JsonValue& JsonValue::push(JsonValue value) {
    internal_check(kind() == JsonKind::array, "JSON value is not an array");
    std::get<6>(data_).push_back(std::move(value));
    return *this;
}

// --- JsonWriter ---

void JsonWriter::newline_indent(size_t depth) {
    out_.push_back('\n');
    out_.append(depth * 2, ' ');
}

void JsonWriter::before_value() {
    // Outside any object or array only one value may be written, since a JSON document has a
    // single root.
    if (stack_.empty()) {
        internal_check(!wrote_root_, "JSON document already has its value");
        wrote_root_ = true;
        return;
    }
    Level& top = stack_.back();
    // Inside an object, key() has already written the comma, the line break and the name, so only
    // the flag is cleared here.
    if (top.object) {
        internal_check(top.key_pending, "JSON object member written without a key");
        top.key_pending = false;
        return;
    }
    // In an array the value itself brings the comma, for every element except the first.
    if (top.count++ > 0) out_.push_back(',');
    if (style_ == JsonStyle::pretty) newline_indent(stack_.size());
}

JsonWriter& JsonWriter::key(std::string_view name) {
    // Two keys in a row, or a key in an array or at the root, are caught before anything is
    // appended.
    internal_check(!stack_.empty() && stack_.back().object && !stack_.back().key_pending,
                   "JSON key outside an object or after another key");
    Level& top = stack_.back();
    if (top.count++ > 0) out_.push_back(',');
    if (style_ == JsonStyle::pretty) newline_indent(stack_.size());
    append_json_string(out_, name);
    out_ += style_ == JsonStyle::pretty ? ": " : ":";
    top.key_pending = true;
    return *this;
}

JsonWriter& JsonWriter::begin_object() {
    // Must run before the push, so that the new object is accounted for in its parent's level and
    // not in its own.
    before_value();
    out_.push_back('{');
    stack_.push_back(Level{true, false, 0});
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    before_value();
    out_.push_back('[');
    stack_.push_back(Level{false, false, 0});
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    internal_check(!stack_.empty() && stack_.back().object && !stack_.back().key_pending,
                   "JSON object end without its object");
    // Read before the level is popped. An object without members closes on the same line as "{}";
    // otherwise the brace goes on a new line, indented to the depth left after the pop.
    const bool any = stack_.back().count > 0;
    stack_.pop_back();
    if (any && style_ == JsonStyle::pretty) newline_indent(stack_.size());
    out_.push_back('}');
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    internal_check(!stack_.empty() && !stack_.back().object, "JSON array end without its array");
    const bool any = stack_.back().count > 0;
    stack_.pop_back();
    if (any && style_ == JsonStyle::pretty) newline_indent(stack_.size());
    out_.push_back(']');
    return *this;
}

JsonWriter& JsonWriter::null() {
    before_value();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::number_u64(uint64_t v) {
    before_value();
    append_decimal(out_, v);
    return *this;
}

JsonWriter& JsonWriter::number_i64(int64_t v) {
    before_value();
    if (v < 0) {
        out_.push_back('-');
        // Negates in unsigned arithmetic, because the lowest int64_t has no positive counterpart:
        // it comes out as 9223372036854775808. For -5 the cast gives 2^64 - 5, and subtracting
        // that from 0 wraps to 5.
        append_decimal(out_, 0 - static_cast<uint64_t>(v));
    } else {
        append_decimal(out_, static_cast<uint64_t>(v));
    }
    return *this;
}

JsonWriter& JsonWriter::number_f64(double v) {
    before_value();
    append_json_number(out_, v);
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view v) {
    before_value();
    append_json_string(out_, v);
    return *this;
}

// Recurses once per nesting level. Members come out in key order, as the tree stores them, unlike
// those written directly with key(), which keep the order of the calls.
void JsonWriter::write_value(const JsonValue& v) {
    switch (v.kind()) {
        case JsonKind::null: null(); break;
        case JsonKind::boolean: boolean(v.as_bool()); break;
        case JsonKind::unsigned_integer: number_u64(v.as_u64()); break;
        case JsonKind::signed_integer: number_i64(v.as_i64()); break;
        case JsonKind::floating: number_f64(v.as_f64()); break;
        case JsonKind::string: string(v.as_string()); break;
        case JsonKind::array:
            begin_array();
            for (const JsonValue& item : v.items()) write_value(item);
            end_array();
            break;
        case JsonKind::object:
            begin_object();
            for (const auto& [name, member] : v.members()) {
                key(name);
                write_value(member);
            }
            end_object();
            break;
    }
}

JsonWriter& JsonWriter::value(const JsonValue& v) {
    write_value(v);
    return *this;
}

// Hands over the text and resets the writer, so it can start another document. The explicit clear
// is needed because a moved-from string has no specified content.
std::string JsonWriter::take() {
    internal_check(complete(), "JSON document is not complete");
    std::string done = std::move(out_);
    out_.clear();
    wrote_root_ = false;
    return done;
}

std::string write_json(const JsonValue& value, JsonStyle style) {
    JsonWriter w(style);
    w.value(value);
    return w.take();
}

}  // namespace kelvane
