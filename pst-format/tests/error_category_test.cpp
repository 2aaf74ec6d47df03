// A category of the kit's own I/O error kinds made from its list: each
// kind's value, message and condition from its row, and a value no kind has.
#include "kelvane/pst-format/error_category.hpp"

#include <gtest/gtest.h>

#include <system_error>

namespace kelvane {
namespace {

#define KELVANE_SAMPLE_IO_ERRORS(X)                    \
    X(taken, std::errc::file_exists, "name taken")     \
    X(odd, {}, "odd file")

enum class SampleIoError : int { KELVANE_SAMPLE_IO_ERRORS(KELVANE_CATEGORY_KIND) };
constexpr ErrorCategorySpec kSampleIoTable[] = {KELVANE_SAMPLE_IO_ERRORS(KELVANE_CATEGORY_SPEC)};

TEST(ErrorCategory, EachKindTakesItsRow) {
    const TableErrorCategory<SampleIoError, kSampleIoTable> category("sample", "no such kind");
    const std::error_code taken = category.code(SampleIoError::taken);
    const std::error_code odd = category.code(SampleIoError::odd);
    // Values from 1: 0 stays "no error".
    EXPECT_EQ(taken.value(), 1);
    EXPECT_EQ(odd.value(), 2);
    EXPECT_TRUE(taken);
    EXPECT_STREQ(taken.category().name(), "sample");
    EXPECT_EQ(taken.message(), "name taken");
    EXPECT_EQ(odd.message(), "odd file");
    EXPECT_EQ(std::error_code(7, category).message(), "no such kind");
    // A kind with a condition compares equal to it; one without has its own.
    EXPECT_EQ(taken, std::errc::file_exists);
    EXPECT_NE(odd, std::errc::file_exists);
    EXPECT_EQ(odd.default_error_condition(), std::error_condition(2, category));
}

}  // namespace
}  // namespace kelvane
