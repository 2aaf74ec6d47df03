/*
 * Runs the parsers of command-line option values over tables of inputs and expected results.
 * Sizes, counts and UTC offsets come back as a number, or as an empty optional when the text is
 * refused, and the wording of each refusal is checked separately. A choice word comes back as a
 * small number or as the finished refusal message. The tests share no state, so a new case is one
 * more line in its table.
 */
#include "kelvane/pst-cli/option_values.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelvane {
namespace {

// The suffixes are powers of 1024 in either case, so 10k is 10 * 1024 = 10240. White space is
// trimmed at the ends but refused between number and suffix. The range check must cover the
// multiplied value and not just the digits: 17179869183G is 2^64 - 2^30 and fits, while one more
// gives 2^64 and is refused.
TEST(OptionValues, Sizes) {
    const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
        {"10k", 10'240},
        {"10K", 10'240},
        {"2G", 2'147'483'648},
        {"2g", 2'147'483'648},
        {" 5M ", 5'242'880},
        {"\t5m\xE3\x80\x80", 5'242'880},  // Unicode white space is trimmed too
        {"+7", 7},
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"17179869183G", 17'179'869'183ull << 30},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"K", std::nullopt},
        {"+", std::nullopt},
        {"+K", std::nullopt},
        {"1.5M", std::nullopt},
        {"10 M", std::nullopt},
        {"-5", std::nullopt},
        {"5KB", std::nullopt},
        {"0x10", std::nullopt},
        {"++5", std::nullopt},
        {"5T", std::nullopt},
        {"17179869184G", std::nullopt},         // 2^64 bytes
        {"18446744073709551616", std::nullopt}, // 2^64
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(parse_size_option(text), bytes) << "'" << text << "'";
    // The refusal repeats the text untrimmed, hence the two spaces before 1.5M.
    EXPECT_EQ(size_refusal(" 1.5M"), "--max-size  1.5M: not a size");
}

// Stricter than sizes: no trimming and no suffix, though one leading plus is accepted. The largest
// 64-bit value passes and the next one is refused.
TEST(OptionValues, Counts) {
    const std::vector<std::pair<std::string, std::optional<uint64_t>>> counts = {
        {"+12", 12}, {"0", 0}, {"1000", 1000}, {"18446744073709551615", UINT64_MAX},
        {" 12", std::nullopt}, {"12 ", std::nullopt}, {"-1", std::nullopt}, {"1e3", std::nullopt},
        {"1000.0", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
        {"18446744073709551616", std::nullopt},
    };
    for (const auto& [text, value] : counts) EXPECT_EQ(parse_unsigned_decimal(text), value) << "'" << text << "'";
    EXPECT_EQ(count_refusal("1000.0"), "--max-items 1000.0: not a number");
}

// The result is hours * 60 plus minutes under the leading sign, so +05:30 gives 330. That sign is
// required except for a bare 0, and it must survive zero hours: -0:59 gives -59.
TEST(OptionValues, UtcOffsets) {
    // Each number may bring a second sign of its own: +05:-30 is 300 - 30 = 270. The hours have no
    // cap besides the 32-bit result: 35791394 * 60 + 7 is exactly its maximum, and with :08 just
    // the negative form still fits.
    const std::vector<std::pair<std::string, std::optional<int32_t>>> cases = {
        {"+05:30", 330}, {"-08:00", -480}, {"0", 0}, {"+5:0", 300}, {"+00:00", 0}, {"-0:59", -59},
        {"+05:-30", 270}, {"+-05:30", -270}, {"++05:30", 330}, {"+14:00", 840}, {"+99:00", 5940},
        {"+35791394:07", 2'147'483'647}, {"-35791394:08", -2'147'483'648},
        {"+35791394:08", std::nullopt}, {"+2147483648:00", std::nullopt},
        {"", std::nullopt}, {"+0", std::nullopt}, {"Z", std::nullopt}, {"05:30", std::nullopt},
        {"+05:60", std::nullopt}, {"+05:", std::nullopt}, {"+:30", std::nullopt},
        {"+05:30:00", std::nullopt}, {" +05:30", std::nullopt}, {"+05:30 ", std::nullopt},
        {"-0", std::nullopt}, {"00", std::nullopt}, {"+05:3a", std::nullopt}, {"+ 5:30", std::nullopt},
    };
    for (const auto& [text, minutes] : cases) EXPECT_EQ(parse_utc_offset_option(text), minutes) << "'" << text << "'";
    EXPECT_EQ(utc_offset_refusal("Z"), "--utc-offset Z: expected +HH:MM");
}

TEST(OptionValues, Choices) {
    struct Case {
        std::span<const ChoiceWord> words;
        std::string name;
        std::optional<std::string> text;  // absent: option not given
        uint8_t absent;
        // A number is the expected value, and a string is the whole expected refusal.
        std::variant<uint8_t, std::string> result;
    };
    // Words match by exact case, and a refusal lists the accepted words in order. The three words
    // of --by give 1 to 3, which leaves 0 to mean that the option was not given.
    const std::vector<Case> cases = {
        {kByWords, "by", std::nullopt, 0, uint8_t{0}},
        {kByWords, "by", "year", 0, uint8_t{1}},
        {kByWords, "by", "month", 0, uint8_t{2}},
        {kByWords, "by", "folder", 0, uint8_t{3}},
        {kByWords, "by", "weekly", 0, std::string("--by weekly: expected year or month or folder")},
        {kByWords, "by", "Year", 0, std::string("--by Year: expected year or month or folder")},
        {kByWords, "by", "", 0, std::string("--by : expected year or month or folder")},
        {kFoldersWords, "folders", "separate", 0, uint8_t{1}},
        {kOnErrorWords, "on-error", std::nullopt, 0, uint8_t{0}},
        {kOnErrorWords, "on-error", "skip", 0, uint8_t{1}},
        {kModeWords, "mode", "content", 0, uint8_t{1}},
        {kScopeWords, "scope", std::nullopt, 0, uint8_t{0}},
        {kScopeWords, "scope", "store", 0, uint8_t{1}},
        {kScopeWords, "scope", "all", 0, std::string("--scope all: expected folder or store")},
        {kFormatWords, "format", "msg", 0, uint8_t{2}},
        {kFormatWords, "format", "EML", 0, std::string("--format EML: expected eml or mbox or msg")},
    };
    for (const Case& c : cases) {
        ParsedArgs args;  // its keys borrow c.name, which outlives it
        // No entry at all stands for an option not given, which yields c.absent. An empty text is
        // still entered as a value, and is refused.
        if (c.text) args.values.emplace(std::string_view(c.name), *c.text);
        const auto got = parse_choice_option(args, c.name, c.words, c.absent);
        if (std::holds_alternative<uint8_t>(c.result)) {
            // Stops the test on failure, because the next line dereferences the result.
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, std::get<uint8_t>(c.result)) << c.name;
        } else {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error(), std::get<std::string>(c.result));
        }
    }
}

}  // namespace
}  // namespace kelvane
