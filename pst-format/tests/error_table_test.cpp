#include "kelvane/pst-format/error_table.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "kelvane/pst-format/format_error.hpp"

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

}  // namespace
}  // namespace kelvane
