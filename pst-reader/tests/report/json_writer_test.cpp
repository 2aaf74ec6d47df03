/*
 * Tests the JSON writer from two sides: literal expected text, and a Python reference script run
 * as a child process. string_cases feeds both write_document, which writes the inputs, and the
 * Python test, which writes the expected results to a side file, so the two sides stay aligned by
 * position. Files for the script go into a ScratchDir, and its printed output is compared as text.
 * The remaining tests cover the value overloads and the call orders that the writer must reject.
 */
#include "kelvane/pst-reader/report/json_writer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kelvane/pst-format/internal_fault.hpp"
#include "report_fixtures.hpp"

namespace kelvane {
namespace {

using testing::ScratchDir;

// Encodes one string as a line that is plain ASCII whatever the bytes are, so a newline or NUL
// inside a case can't upset the one-line-per-string layout. The leading x keeps an empty string
// visible: "" gives "x" and "a\n" gives "x610a". Reading through unsigned char keeps bytes from
// 0x80 up in the range 128 to 255, hence two digits.
std::string hex_line(std::string_view bytes) {
    std::string out = "x";
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out + "\n";
}

// The texts of the document's "strings" array: what goes in, and the text
// that must come back out of the JSON (ill-formed runs become U+FFFD).
struct StringCase {
    std::string in;
    std::string out;
};

// Called separately for the inputs and for the expected texts, so it has to return the same cases
// in the same order on each call.
std::vector<StringCase> string_cases() {
    std::vector<StringCase> cases;
    // Built byte by byte because the first character is NUL, which would end a string made from a
    // plain literal.
    std::string every_ascii;
    for (int c = 0; c < 0x80; ++c) every_ascii.push_back(static_cast<char>(c));
    cases.push_back({every_ascii, every_ascii});
    for (int c = 0; c < 0x20; ++c) cases.push_back({std::string(1, static_cast<char>(c)), std::string(1, static_cast<char>(c))});
    cases.push_back({"", ""});
    cases.push_back({"\"\\/'", "\"\\/'"});
    cases.push_back({"\x7f", "\x7f"});
    cases.push_back({"\xc2\x80\xc2\x9f\xc3\xa9", "\xc2\x80\xc2\x9f\xc3\xa9"});          // U+0080, U+009F, é
    cases.push_back({"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xae", "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xae"});  // U+2028, U+2029, RLO
    // U+FFFF, U+10FFFF and U+1F600: the last three-byte code point, the last code point of all,
    // and an ordinary four-byte one.
    cases.push_back({"\xef\xbf\xbf\xf4\x8f\xbf\xbf\xf0\x9f\x98\x80", "\xef\xbf\xbf\xf4\x8f\xbf\xbf\xf0\x9f\x98\x80"});
    const std::string fffd = "\xef\xbf\xbd";
    cases.push_back({"\xff", fffd});
    // The literal is split before b because b is a hex digit and would otherwise be read as part
    // of the \xaf escape.
    cases.push_back({"a\xc0\xaf" "b", "a" + fffd + fffd + "b"});  // overlong '/': two bad bytes
    // After ED only 80 to 9F may follow, so ED is already ill-formed alone, and A0 and 80 are then
    // stray continuation bytes: three replacements.
    cases.push_back({"\xed\xa0\x80", fffd + fffd + fffd});          // encoded surrogate
    cases.push_back({"x\xe2\x82", "x" + fffd});                      // truncated at the end: one maximal subpart
    // F4 allows a second byte only up to 8F, so 90 doesn't extend it and the four bytes are
    // replaced one by one.
    cases.push_back({"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd});  // above U+10FFFF
    return cases;
}

// One document with every shape the report writers produce, written member
// by member (declared order) with a sorted JsonValue inside.
void write_document(JsonWriter& w) {
    w.begin_object();
    w.key("strings").begin_array();
    for (const StringCase& c : string_cases()) w.string(c.in);
    w.end_array();
    // zeta comes before max on purpose: members written directly keep call order, unlike the keys
    // of a JsonValue object.
    w.member_u64("zeta", 0).member_u64("max", std::numeric_limits<uint64_t>::max());
    w.key("signed").begin_array().number_i64(std::numeric_limits<int64_t>::min()).number_i64(-1).number_i64(7).end_array();
    w.key("floats").begin_array();
    for (double d : {0.0, -0.0, 1000.0, 1e21, 1e-7, 1.5, 0.1, 1e15, 1e16, 12.25, 0.00001, 0.000001}) w.number_f64(d);
    w.end_array();
    w.key("flags").begin_array().boolean(true).boolean(false).null().end_array();
    w.key("empty_array").begin_array().end_array();
    w.key("empty_object").begin_object().end_object();
    // Produces [[],{},[[1]]], which puts empty and filled containers side by side at several
    // depths.
    w.key("nested").begin_array().begin_array().end_array().begin_object().end_object().begin_array().begin_array().number_u64(1).end_array().end_array().end_array();
    // Keys are set out of order. By bytes they sort as Zulu, a, a_b, ab, folders, output and last
    // the key starting with 0xC3, since capitals precede the underscore and the underscore
    // precedes small letters.
    JsonValue sorted = JsonValue::object();
    sorted.set("output", JsonValue::string("a.pst"));
    sorted.set("folders", JsonValue::string("merge"));
    sorted.set("\xc3\xa9t\xc3\xa9", JsonValue::u64(1));
    sorted.set("Zulu", JsonValue::boolean(true));
    sorted.set("a_b", JsonValue::null());
    sorted.set("ab", JsonValue::f64(2.5e-8));
    sorted.set("a", JsonValue::array({JsonValue::object({{"y", JsonValue::i64(-3)}, {"x", JsonValue::object()}}),
                                      JsonValue::array()}));
    w.key("sorted").value(sorted);
    w.member_optional_string("absent", std::optional<std::string>{});
    w.member_optional_u64("present", std::optional<uint64_t>{5});
    w.end_object();
}

// Both writers receive identical calls, so the two files should differ only in layout. The script
// gets them together with the hex lines of the expected strings, and 2>&1 folds a Python error
// into the result, where it shows up in the failed comparison.
TEST(JsonWriter, MatchesPythonJsonInBothLayouts) {
    KV_REQUIRE_PYTHON();
    JsonWriter compact(JsonStyle::compact);
    JsonWriter pretty(JsonStyle::pretty);
    write_document(compact);
    write_document(pretty);
    ScratchDir dir;
    testing::put_text(dir / "compact.json", compact.take());
    testing::put_text(dir / "pretty.json", pretty.take());
    std::string want;
    for (const StringCase& c : string_cases()) want += hex_line(c.out);
    testing::put_text(dir / "strings.txt", want);
    const std::string result = testing::command_output(
        fmt::format("/usr/bin/python3 '{}' doc '{}' '{}' '{}' 2>&1", testing::json_reference_script(),
                    (dir / "compact.json").string(), (dir / "pretty.json").string(), (dir / "strings.txt").string()));
    EXPECT_EQ(result, "ok\n");
}

// Compares whole outputs, so indentation, the lack of a trailing newline and the choice of escapes
// are all fixed. Control characters are escaped, while 0x7f and U+202E pass through raw; NaN and
// infinity become null.
TEST(JsonWriter, PinnedBytes) {
    struct Case {
        const char* name;
        JsonValue value;
        JsonStyle style;
        std::string expected;
    };
    const Case cases[] = {
        {"empty object", JsonValue::object(), JsonStyle::pretty, "{}"},
        {"empty array", JsonValue::array(), JsonStyle::pretty, "[]"},
        {"keys by bytes", JsonValue::object({{"output", JsonValue::u64(1)}, {"folders", JsonValue::u64(2)}}),
         JsonStyle::pretty, "{\n  \"folders\": 2,\n  \"output\": 1\n}"},
        {"nested pretty",
         JsonValue::object({{"a", JsonValue::array({JsonValue::object(), JsonValue::array({JsonValue::null()})})}}),
         JsonStyle::pretty, "{\n  \"a\": [\n    {},\n    [\n      null\n    ]\n  ]\n}"},
        {"compact", JsonValue::object({{"b", JsonValue::array({JsonValue::boolean(true)})}, {"a", JsonValue::object()}}),
         JsonStyle::compact, "{\"a\":{},\"b\":[true]}"},
        {"escapes", JsonValue::string("\t\n\x01\x1f\"\\\x7f\xe2\x80\xae"), JsonStyle::compact,
         "\"\\t\\n\\u0001\\u001f\\\"\\\\\x7f\xe2\x80\xae\""},
        {"set twice keeps the last", JsonValue::object({{"k", JsonValue::u64(1)}, {"k", JsonValue::u64(2)}}),
         JsonStyle::compact, "{\"k\":2}"},
        {"not finite", JsonValue::array({JsonValue::f64(std::nan("")), JsonValue::f64(-INFINITY)}), JsonStyle::compact,
         "[null,null]"},
    };
    for (const Case& c : cases) EXPECT_EQ(write_json(c.value, c.style), c.expected) << c.name;
}

// The pinned values place the switch between plain and exponent notation: 1e15 is written out but
// 1e16 is not, and 0.00001 is written out but 0.000001 is not. Whole numbers in plain notation end
// in ".0". Doubles near 1234567890123456.7 lie 0.25 apart, so the stored value ends in .75 and
// prints as .8.
TEST(JsonNumber, LayoutMatchesReferenceAtEveryThreshold) {
    // The layout's own examples, then values on each side of its thresholds.
    const std::pair<double, const char*> pinned[] = {
        {1e3, "1000.0"},  {2.0, "2.0"},       {1.5, "1.5"},        {12.25, "12.25"}, {0.001, "0.001"},
        {0.5, "0.5"},     {1e21, "1e21"},     {1e-7, "1e-7"},      {1.5e300, "1.5e300"},
        {2.5e-8, "2.5e-8"}, {0.0, "0.0"},     {-0.0, "-0.0"},      {-1.5, "-1.5"},
        {1e15, "1000000000000000.0"},         {1e16, "1e16"},      {1.5e16, "1.5e16"},
        {1234567890123456.7, "1234567890123456.8"},                {0.0001, "0.0001"},
        {0.00001, "0.00001"},                 {0.000001, "1e-6"},  {0.000015, "0.000015"},
        {0.0000015, "1.5e-6"},                {9007199254740992.0, "9007199254740992.0"},
        {5e-324, "5e-324"},                   {1.7976931348623157e308, "1.7976931348623157e308"},
        {123456789012345680000.0, "1.2345678901234568e20"},        {0.1, "0.1"},
    };
    for (const auto& [value, text] : pinned) EXPECT_EQ(format_json_number(value), text) << text;

    // Placed after the pinned comparisons, so those have run whatever this check decides.
    KV_REQUIRE_PYTHON();
    std::vector<double> values;
    for (const auto& [value, text] : pinned) values.push_back(value);
    // Steps of 7 from -330 stop at 307, so the largest product stays just under 1e308 and is
    // finite. At the low end 1e-330 underflows to zero and 1e-323 is subnormal.
    for (int e = -330; e <= 310; e += 7) {
        for (double m : {1.0, 1.25, 9.999999999999998, 3.141592653589793}) values.push_back(m * std::pow(10.0, e));
    }
    // Covers both notation switches with the closest doubles on either side; around 1e16 these are
    // 9999999999999998 and 10000000000000002.
    for (int e = -8; e <= 22; ++e) {
        const double p = std::pow(10.0, e);
        values.push_back(p);
        values.push_back(-p);
        values.push_back(std::nextafter(p, 0.0));
        values.push_back(std::nextafter(p, INFINITY));
    }
    std::string lines;
    std::string mine;
    for (double v : values) {
        // Passes the bit pattern rather than decimal text, so the script formats exactly the same
        // double without any parsing in between; 1.0 becomes 3ff0000000000000.
        lines += fmt::format("{:016x}\n", std::bit_cast<uint64_t>(v));
        mine += format_json_number(v) + "\n";
    }
    ScratchDir dir;
    testing::put_text(dir / "numbers.txt", lines);
    const std::string reference = testing::command_output(fmt::format(
        "/usr/bin/python3 '{}' numbers '{}' 2>&1", testing::json_reference_script(), (dir / "numbers.txt").string()));
    EXPECT_EQ(mine, reference);
}

// A record with its own overload: optional records and lists of them write
// themselves through it.
struct Named {
    std::string name;
    std::optional<uint64_t> size;
};

// Declared after the header, so a template there can reach it only by argument-dependent lookup,
// which searches the namespace of Named. It must stay in that namespace.
void write_json(JsonWriter& w, const Named& n) {
    w.begin_object();
    w.member("name", n.name);
    w.member("size", n.size);
    w.end_object();
}

TEST(JsonWriter, ValueOverloadsWriteEachKind) {
    JsonWriter w(JsonStyle::compact);
    w.begin_object();
    // A literal decays to a pointer, and overload resolution prefers the built-in pointer-to-bool
    // conversion over building a std::string.
    w.member("literal", "text");  // a text, not a flag
    w.member("flag", false);
    w.member("u16", uint16_t{65535});
    w.member("i32", int32_t{-7});
    w.member("u64", std::numeric_limits<uint64_t>::max());
    w.member("absent", std::optional<std::string>{});
    w.member("present", std::optional<std::string>{"x"});
    w.member("records", std::vector<Named>{{"a", 1}, {"b", std::nullopt}});
    w.member("maybe", std::optional<Named>{});
    // Elements of vector<bool> are read through proxy objects or plain values, not references to
    // bool, so this exercises a different element type from other lists.
    w.member("nested", std::vector<std::vector<bool>>{{true}, {}});
    w.member("value", JsonValue::object({{"b", JsonValue::u64(1)}, {"a", JsonValue::null()}}));
    w.end_object();
    EXPECT_EQ(w.take(),
              R"({"literal":"text","flag":false,"u16":65535,"i32":-7,"u64":18446744073709551615,"absent":null,)"
              R"("present":"x","records":[{"name":"a","size":1},{"name":"b","size":null}],"maybe":null,)"
              R"("nested":[[true],[]],"value":{"a":null,"b":1}})");
    // An empty optional turns into a null value, and a uint32_t is widened to the same kind as
    // u64.
    EXPECT_EQ(json_value(std::optional<uint64_t>{}), JsonValue::null());
    EXPECT_EQ(json_value(std::optional<uint32_t>{3}), JsonValue::u64(3));
    EXPECT_EQ(json_value(std::optional<std::string>{"s"}), JsonValue::string("s"));
}

// In order: a value in an object without a key, a key in an array, an end that doesn't match the
// open container, taking the text while an object is open, a second top-level value, and reading a
// number as a string.
TEST(JsonWriter, MisuseIsAnInternalFault) {
    EXPECT_THROW(JsonWriter(JsonStyle::compact).begin_object().number_u64(1), InternalFault);
    EXPECT_THROW(JsonWriter(JsonStyle::compact).begin_array().key("a"), InternalFault);
    EXPECT_THROW(JsonWriter(JsonStyle::compact).begin_object().end_array(), InternalFault);
    EXPECT_THROW((void)JsonWriter(JsonStyle::compact).begin_object().take(), InternalFault);
    EXPECT_THROW(JsonWriter(JsonStyle::compact).null().null(), InternalFault);
    EXPECT_THROW((void)JsonValue::u64(1).as_string(), InternalFault);
}

}  // namespace
}  // namespace kelvane
