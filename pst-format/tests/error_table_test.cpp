#include "kelvane/pst-format/error_table.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <expected>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>

#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/internal_fault.hpp"

namespace kelvane {
namespace {

#define KELVANE_SAMPLE_ERRORS(X)              \
    X(First, "PST-T001", "first {0}")         \
    X(Wrapped, nullptr, nullptr)              \
    X(Third, "PST-T003", "{1} before {0:X}")

enum class SampleErrorKind : uint8_t { KELVANE_SAMPLE_ERRORS(KELVANE_ERROR_KIND) };
constexpr ErrorSpec kSampleTable[] = {KELVANE_SAMPLE_ERRORS(KELVANE_ERROR_SPEC)};

struct SampleError {
    std::string text;
    bool display(const TextSink& sink) const { return sink("a") && sink(text) && sink("z"); }
};

TEST(ErrorTable, KindsIndexTheirRowsAndTemplatesTakeTheirFields) {
    static_assert(static_cast<int>(SampleErrorKind::Third) == 2);
    static_assert(std::size(kSampleTable) == 3);
    EXPECT_STREQ(error_spec(kSampleTable, SampleErrorKind::Third).kind, "Third");
    EXPECT_STREQ(error_spec(kSampleTable, SampleErrorKind::Third).code, "PST-T003");
    EXPECT_EQ(format_error_text(error_spec(kSampleTable, SampleErrorKind::Third), 255, "x"), "x before FF");
    EXPECT_EQ(format_error_text(error_spec(kSampleTable, SampleErrorKind::First), std::string("one")), "first one");
    // A wrapping kind and a kind past the table have neither code nor text.
    EXPECT_EQ(error_spec(kSampleTable, SampleErrorKind::Wrapped).code, nullptr);
    EXPECT_EQ(format_error_text(error_spec(kSampleTable, SampleErrorKind::Wrapped), 1), "");
    EXPECT_EQ(error_spec(kSampleTable, static_cast<SampleErrorKind>(9)).code, nullptr);
    EXPECT_EQ(display_text(SampleError{"-"}), "a-z");
}

TEST(ErrorTable, FormatErrorCodesAreWellFormedAndUnique) {
    std::set<std::string> codes;
    for (const ErrorSpec& spec : kFormatErrorTable) {
        if (!spec.code) {
            EXPECT_STREQ(spec.kind, "InNode");
            EXPECT_EQ(spec.text, nullptr);
            continue;
        }
        EXPECT_EQ(std::strlen(spec.code), 8u) << spec.kind;
        EXPECT_EQ(std::string(spec.code).rfind("PST-", 0), 0u) << spec.kind;
        EXPECT_NE(spec.text, nullptr) << spec.kind;
        EXPECT_TRUE(codes.insert(spec.code).second) << spec.code;
    }
    EXPECT_EQ(codes.size() + 1, std::size(kFormatErrorTable));
}

// A flat error over the sample table, its code shown before its text.
struct FlatError : TableError<FlatError, kSampleTable, ErrorDisplay::CodeAndText> {
    SampleErrorKind kind = SampleErrorKind::First;
    int number = 0;
    std::string word;
    [[nodiscard]] auto fields() const { return std::tie(number, word); }
};

// A variant error: two own kinds and one that carries a FlatError.
#define KELVANE_SAMPLE_VARIANT_ERRORS(X)  \
    X(Plain, "PST-T101", "plain")         \
    X(Carried, nullptr, nullptr)          \
    X(Pair, "PST-T103", "{0} and {1:X}")

enum class SampleVariantKind : uint8_t { KELVANE_SAMPLE_VARIANT_ERRORS(KELVANE_ERROR_KIND) };
constexpr ErrorSpec kSampleVariantTable[] = {KELVANE_SAMPLE_VARIANT_ERRORS(KELVANE_ERROR_SPEC)};

struct PlainPart {};
struct PairPart {
    std::string name;
    uint32_t value = 0;
    [[nodiscard]] auto fields() const { return std::tie(name, value); }
};

struct SampleVariantError : VariantError<SampleVariantError, SampleVariantKind,
                                         std::variant<PlainPart, FlatError, PairPart>, kSampleVariantTable> {
    using VariantError::VariantError;
    [[nodiscard]] static SampleVariantError plain() { return SampleVariantError(PlainPart{}); }
    [[nodiscard]] static SampleVariantError pair(std::string name, uint32_t value) {
        return SampleVariantError(PairPart{std::move(name), value});
    }
};

// One level up: carries the variant error, and so converts from a FlatError.
#define KELVANE_SAMPLE_OUTER_ERRORS(X) \
    X(Inner, nullptr, nullptr)         \
    X(Own, "PST-T201", "own {0}")

enum class SampleOuterKind : uint8_t { KELVANE_SAMPLE_OUTER_ERRORS(KELVANE_ERROR_KIND) };
constexpr ErrorSpec kSampleOuterTable[] = {KELVANE_SAMPLE_OUTER_ERRORS(KELVANE_ERROR_SPEC)};

struct OwnPart {
    std::string text;
    [[nodiscard]] auto fields() const { return std::tie(text); }
};

struct SampleOuterError
    : VariantError<SampleOuterError, SampleOuterKind, std::variant<SampleVariantError, OwnPart>, kSampleOuterTable> {
    using VariantError::VariantError;
};

// Only lower errors convert; the own alternatives, other types and results do not.
static_assert(std::is_convertible_v<FlatError, SampleVariantError>);
static_assert(std::is_convertible_v<FlatError, SampleOuterError>);
static_assert(std::is_convertible_v<SampleVariantError, SampleOuterError>);
static_assert(!std::is_convertible_v<PairPart, SampleVariantError>);
static_assert(!std::is_convertible_v<std::string, SampleVariantError>);
static_assert(!std::is_constructible_v<SampleVariantError, std::expected<int, SampleVariantError>>);
static_assert(!std::is_convertible_v<SampleOuterError, SampleVariantError>);

TEST(ErrorBase, OwnKindsShowTheirRowAndCarriedErrorsShowThemselves) {
    const FlatError flat{{}, SampleErrorKind::Third, 171, "n"};
    EXPECT_STREQ(flat.code(), "PST-T003");
    EXPECT_EQ(flat.to_string(), "PST-T003: n before AB");

    struct Case {
        SampleOuterError error;
        const char* code;
        const char* text;
    };
    const Case cases[] = {
        {SampleVariantError::plain(), "PST-T101", "plain"},
        {SampleVariantError::pair("a", 255), "PST-T103", "a and FF"},
        // A flat error two levels down keeps its code and its display.
        {flat, "PST-T003", "PST-T003: n before AB"},
        {SampleOuterError(SampleVariantError(flat)), "PST-T003", "PST-T003: n before AB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.kind(), SampleOuterKind::Inner);
        EXPECT_STREQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.to_string(), c.text);
        EXPECT_EQ(display_text(c.error), c.text);
        EXPECT_FALSE(c.error.display([](std::string_view) { return false; }));
    }
    const SampleVariantError carried(flat);
    EXPECT_EQ(carried.kind(), SampleVariantKind::Carried);
    ASSERT_NE(carried.get<FlatError>(), nullptr);
    EXPECT_EQ(*carried.get<FlatError>(), flat);
    EXPECT_EQ(carried.get<PairPart>(), nullptr);
}

TEST(ErrorBase, AKindWithoutACodeOfItsOwnIsAFault) {
    // A flat error whose kind has no row of its own cannot be shown.
    const FlatError wrapped{{}, SampleErrorKind::Wrapped, 0, {}};
    EXPECT_THROW((void)wrapped.code(), InternalFault);
    EXPECT_THROW((void)wrapped.to_string(), InternalFault);
    const FlatError past{{}, static_cast<SampleErrorKind>(9), 0, {}};
    EXPECT_THROW((void)past.code(), InternalFault);
}

}  // namespace
}  // namespace kelvane
