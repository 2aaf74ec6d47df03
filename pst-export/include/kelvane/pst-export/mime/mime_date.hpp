#pragma once
// Calendar fields of a FILETIME in UTC over the whole 64-bit range (years
// 1601 to 60056, proleptic Gregorian), and the RFC 5322 date text of the
// MIME writer. No clock and no C library time functions are involved.
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane::export_mime {

// Seconds from 1601-01-01 to 1970-01-01.
inline constexpr int64_t kFiletimeUnixEpochSeconds = 11644473600;

struct CivilTime {
    int64_t year = 1970;
    unsigned month = 1;    // 1-12
    unsigned day = 1;      // 1-31
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    unsigned weekday = 0;  // 0 Sunday .. 6 Saturday
};

// The UTC calendar time of whole seconds since 1970-01-01 (negative before).
[[nodiscard]] CivilTime civil_time_from_unix_seconds(int64_t seconds);

// The UTC calendar time of a FILETIME, fractions of a second dropped.
[[nodiscard]] CivilTime civil_time_from_filetime(uint64_t filetime);

// Three-letter English names: weekday 0 is "Sun", month 1 is "Jan".
[[nodiscard]] std::string_view weekday_abbreviation(unsigned weekday);
[[nodiscard]] std::string_view month_abbreviation(unsigned month);

// "Thu, 01 Jan 1970 00:00:00 +0000": RFC 5322 section 3.3 in UTC, the day
// and the time fields zero-padded to two digits, the year unpadded.
[[nodiscard]] std::string format_mime_date(uint64_t filetime);

// Whether a reader takes the date back: its UTC year lies in 1900 to 3000,
// the years the import's EML reader accepts (an earlier or later date, such
// as the 1601 or 4501 that clients store for "no date", would be dropped).
// The export writes a message's date only when it is such a date.
inline constexpr int64_t kMimeDateFirstYear = 1900;
inline constexpr int64_t kMimeDateLastYear = 3000;
[[nodiscard]] bool mime_date_readable(uint64_t filetime);

}  // namespace kelvane::export_mime
