/*
 * Reads a mail date leniently, by the look of its words rather than by their fixed places. The
 * text is cut into words, glued zones are split off, and each word is then tried as time, numeric
 * zone, number, month, day name and zone name, in that order. What was found earlier decides how a
 * later word is read, so the order of the tests matters. Day, month, year and time must all turn
 * up, while a zone may be absent. The calendar conversion to a day count stands apart from the
 * parsing.
 */
#include "kelvane/pst-import/mime/date_time.hpp"

#include <array>
#include <string>
#include <vector>

#include "kelvane/pst-format/le/ascii.hpp"

namespace kelvane::mime {
namespace {

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

// Empty input is not a number, which is how a time with a missing piece such as "10::30" gets
// refused.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Decimal digits with an upper bound on their count, so that no value overflows.
std::optional<int64_t> number(std::string_view s) {
    if (!all_digits(s) || s.size() > 12) return std::nullopt;
    int64_t v = 0;
    for (const char c : s) v = v * 10 + (c - '0');
    return v;
}

// Matches on the first three letters without regard to case, so "Sept" and "September" both give
// 9. Zero means that the word is no month.
int month_of(std::string_view word) {
    if (word.size() < 3) return 0;
    const std::string w = ascii_lower(word);
    for (size_t m = 0; m < kMonths.size(); ++m) {
        if (w.starts_with(kMonths[m])) return static_cast<int>(m) + 1;
    }
    return 0;
}

bool is_day_name(std::string_view word) {
    if (word.size() < 3) return false;
    const std::string w = ascii_lower(word);
    for (const auto d : kDays) {
        if (w.starts_with(d)) return true;
    }
    return false;
}

// Holds a value on every path, so parse_date_time can dereference the result without a test.
std::optional<int> named_zone(std::string_view word) {
    const std::string w = ascii_lower(word);
    struct Z {
        std::string_view name;
        int minutes;
    };
    static constexpr Z kZones[] = {{"ut", 0},         {"utc", 0},        {"gmt", 0},        {"z", 0},
                                   {"est", -5 * 60},  {"edt", -4 * 60},  {"cst", -6 * 60},  {"cdt", -5 * 60},
                                   {"mst", -7 * 60},  {"mdt", -6 * 60},  {"pst", -8 * 60},  {"pdt", -7 * 60}};
    for (const Z& z : kZones) {
        if (w == z.name) return z.minutes;
    }
    // The military letters are "-0000" (RFC 5322 section 4.3); so is any other name.
    return 0;
}

struct Time {
    int64_t h, m, s;
};

std::optional<Time> parse_time(std::string_view word) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    // The loop runs one step past the last character so that the final piece is stored as well.
    // "10:30:" therefore has three pieces, and the empty last one makes the time invalid.
    for (size_t i = 0; i <= word.size(); ++i) {
        if (i == word.size() || word[i] == ':') {
            pieces.push_back(word.substr(start, i - start));
            start = i + 1;
        }
    }
    if (pieces.size() < 2 || pieces.size() > 3) return std::nullopt;
    Time t{0, 0, 0};
    auto h = number(pieces[0]);
    auto m = number(pieces[1]);
    if (!h || !m) return std::nullopt;
    t.h = *h;
    t.m = *m;
    if (pieces.size() == 3) {
        auto s = number(pieces[2]);
        if (!s) return std::nullopt;
        t.s = *s;
    }
    return t;
}

}  // namespace

// Days since 1970-01-01 in the Gregorian calendar, negative before it. For 1970-01-01 itself, y
// becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
int64_t days_from_civil(int64_t y, int m, int64_t d) {
    // Counting years from March puts the leap day at the end of the year, so month lengths before
    // it do not depend on leap years.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first: -1 gives era -1 and yoe
    // 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t mp = (m + 9) % 12;
    // The fraction yields the days before month mp, counted from March: for April mp is 1 and (153
    // + 2) / 5 is 31.
    const int64_t doy = (153 * mp + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::optional<MimeDateTime> parse_date_time(std::string_view text) {
    // Words split at white space and commas; a zone glued to the time or
    // the year ("10:00:00+0200") is cut off as a word of its own.
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (is_ascii_white_space(text[i]) || text[i] == ',')) ++i;
        const size_t start = i;
        while (i < text.size() && !is_ascii_white_space(text[i]) && text[i] != ',') ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
        if (words.size() > 64) break;  // a date never has this many words
    }
    std::vector<std::string_view> split;
    for (std::string_view w : words) {
        // The search starts at 1 so that a word that begins with its sign, such as "+0200", stays
        // whole.
        const size_t sign = w.find_first_of("+-", 1);
        if (sign != std::string_view::npos && (w.find(':') != std::string_view::npos || all_digits(w.substr(0, sign)))) {
            split.push_back(w.substr(0, sign));
            split.push_back(w.substr(sign));
        } else {
            split.push_back(w);
        }
    }
    MimeDateTime dt;
    std::optional<int64_t> day, year;
    std::optional<Time> time;
    bool zone_seen = false;
    for (std::string_view w : split) {
        // Once the time is set, a later word with a colon falls through, which lets "+02:00" reach
        // the zone branch.
        if (w.find(':') != std::string_view::npos && !time) {
            time = parse_time(w);
            if (!time) return std::nullopt;
            continue;
        }
        if ((w.front() == '+' || w.front() == '-') && time && !zone_seen) {
            std::string_view digits = w.substr(1);
            // Declared outside the inner block because digits may point into it: "02:00" is
            // rebuilt as "0200".
            std::string joined;
            if (digits.size() == 5 && digits[2] == ':') {
                joined = std::string(digits.substr(0, 2)) + std::string(digits.substr(3));
                digits = joined;
            }
            if (digits.size() != 4 || !all_digits(digits)) return std::nullopt;
            dt.zone_hours_written = (digits[0] - '0') * 10 + (digits[1] - '0');
            dt.zone_minutes_written = (digits[2] - '0') * 10 + (digits[3] - '0');
            // "-0530" stores 5 and 30 as written, without the sign, and -330 as the offset.
            const int minutes = dt.zone_hours_written * 60 + dt.zone_minutes_written;
            dt.zone_minutes = w.front() == '-' ? -minutes : minutes;
            zone_seen = true;
            continue;
        }
        if (all_digits(w)) {
            auto n = number(w);
            if (!n) return std::nullopt;
            // The first number of one or two digits is the day, and the next number is the year.
            // In "2024 Nov 5" the four digits cannot be a day, so they fill the year and 5 is
            // still free to be the day.
            if (!day && w.size() <= 2) {
                day = *n;
            } else if (!year) {
                year = *n;
                // Short years are widened: 49 becomes 2049, 50 becomes 1950 and 124 becomes 2024.
                if (w.size() <= 2) *year += *year < 50 ? 2000 : 1900;
                else if (w.size() == 3) *year += 1900;
            } else if (!day) {
                day = *n;
            }
            continue;
        }
        if (const int m = month_of(w); m != 0 && dt.month == 0) {
            dt.month = m;
            continue;
        }
        if (is_day_name(w) && !day && dt.month == 0) continue;
        // The first leftover word after the time settles the zone. In "10:00:00 +0200 (CEST)" the
        // numeric offset has already set zone_seen, so the name is ignored.
        if (time && !zone_seen) {
            dt.zone_minutes = *named_zone(w);
            zone_seen = true;
        }
    }
    if (!day || !year || dt.month == 0 || !time) return std::nullopt;
    dt.day = *day;
    dt.year = *year;
    dt.hour = time->h;
    dt.minute = time->m;
    dt.second = time->s;
    return dt;
}

}  // namespace kelvane::mime
