/*
 * Converts FILETIME values, counts of 100-nanosecond ticks since 1601, to calendar fields in UTC
 * and to the date text of a mail header. The path runs from ticks to Unix seconds, then to days
 * and seconds of the day, and then to year, month, day and weekday by integer arithmetic alone.
 */
#include "kelvane/pst-export/mime/mime_date.hpp"

#include <array>

#include <fmt/format.h>

namespace kelvane::export_mime {
namespace {

constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Plain division rounds toward zero, which would put times before 1970 on the wrong day. For -1
// second this gives day -1, leaving second 86399, or 23:59:59 on 1969-12-31.
int64_t floor_div(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

CivilTime civil_time_from_unix_seconds(int64_t seconds) {
    const int64_t days = floor_div(seconds, 86400);
    const int64_t second_of_day = seconds - days * 86400;
    CivilTime out;
    // Days to civil over 400-year eras of 146097 days, counted from 0000-03-01.
    const int64_t z = days + 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;                                  // 0 .. 146096
    // Takes out the leap days so that dividing by 365 gives whole years. Day 0 has z = 719468, era
    // 4, doe 135080, yoe 369 and doy 306.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0 .. 399
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);            // 0 .. 365
    const int64_t mp = (5 * doy + 2) / 153;                                 // 0 .. 11, March first
    // With March first the leap day falls at the end of the year, so one formula gives the days
    // before each month. For doy 306, mp is 10 and the day is 306 - 306 + 1 = 1.
    out.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    out.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close a year that began in March, so they belong to the next civil
    // year: 369 + 1600 + 1 = 1970.
    out.year = yoe + era * 400 + (out.month <= 2 ? 1 : 0);
    // 1970-01-01 was a Thursday (4).
    out.weekday = static_cast<unsigned>(((days % 7) + 7 + 4) % 7);
    out.hour = static_cast<unsigned>(second_of_day / 3600);
    out.minute = static_cast<unsigned>(second_of_day % 3600 / 60);
    out.second = static_cast<unsigned>(second_of_day % 60);
    return out;
}

CivilTime civil_time_from_filetime(uint64_t filetime) {
    return civil_time_from_unix_seconds(static_cast<int64_t>(filetime / 10000000) - kFiletimeUnixEpochSeconds);
}

std::string_view weekday_abbreviation(unsigned weekday) { return kWeekdays[weekday % 7]; }

// Shifts 1 .. 12 to 0 .. 11; the modulo keeps other values inside the table.
std::string_view month_abbreviation(unsigned month) { return kMonths[(month + 11) % 12]; }

std::string format_mime_date(uint64_t filetime) {
    const CivilTime t = civil_time_from_filetime(filetime);
    // The Unix epoch comes out as "Thu, 01 Jan 1970 00:00:00 +0000".
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", weekday_abbreviation(t.weekday), t.day,
                       month_abbreviation(t.month), t.year, t.hour, t.minute, t.second);
}

// Both end years count as readable. format_mime_date does not apply this test itself.
bool mime_date_readable(uint64_t filetime) {
    const int64_t year = civil_time_from_filetime(filetime).year;
    return year >= kMimeDateFirstYear && year <= kMimeDateLastYear;
}

}  // namespace kelvane::export_mime
