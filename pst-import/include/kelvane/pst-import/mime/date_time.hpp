#pragma once
// Dates of Internet messages (RFC 5322 section 3.3 with the obsolete forms of
// section 4.3, and the asctime layout that envelope lines use), as written:
// the numbers are not range-checked here.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvane::mime {

struct MimeDateTime {
    int64_t year = 0;   // two-digit years 00-49 are 2000-2049, 50-99 1950-1999; three digits add 1900
    int month = 0;      // 1-12
    int64_t day = 0;
    int64_t hour = 0;
    int64_t minute = 0;
    int64_t second = 0;    // 0 when the time has no seconds
    int zone_minutes = 0;  // offset east of UTC: +0200 is 120; UT, GMT, the US zones and the
                           // military letters as RFC 5322 section 4.3 gives them; none or unknown is 0
    int zone_hours_written = 0;    // the hours and minutes of a numeric zone as written, so that an
    int zone_minutes_written = 0;  // impossible zone such as +0099 can be refused
};

// Parses "[Day,] DD Mon YYYY HH:MM[:SS] [zone]" and its common variants
// (month before the day, the year after the time, no comma, full day and
// month names). Nothing when a day, a month, a year or the time is missing.
[[nodiscard]] std::optional<MimeDateTime> parse_date_time(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
[[nodiscard]] int64_t days_from_civil(int64_t year, int month, int64_t day);

}  // namespace kelvane::mime
