// Calendar months of message times. A FILETIME is unsigned: the offset is
// applied without ever overflowing, and the date is taken on the proleptic
// Gregorian calendar.
#include <limits>

#include "kelvane/pst-split/split_plan.hpp"

namespace kelvane {
namespace {

// Days from 1970-01-01 to year-month-day (proleptic Gregorian).
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

constexpr CalendarMonth civil_month_from_days(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return CalendarMonth{static_cast<int32_t>(y + (m <= 2)), m};
}

constexpr int64_t kDay1601 = days_from_civil(1601, 1, 1);
// Days from 1601-01-01 to 10000-01-01: the first undated day.
constexpr int64_t kFirstDayAfter9999 = days_from_civil(10000, 1, 1) - kDay1601;

static_assert(kDay1601 == -134774);
static_assert(civil_month_from_days(days_from_civil(2024, 2, 29)) == CalendarMonth{2024, 2});

}  // namespace

std::optional<CalendarMonth> filetime_calendar_month(uint64_t filetime, int32_t utc_offset_minutes) {
    // The offset's magnitude in FILETIME units fits 64 bits for every int32
    // minute count, validated or not.
    const uint64_t magnitude = static_cast<uint64_t>(utc_offset_minutes < 0 ? -static_cast<int64_t>(utc_offset_minutes)
                                                                           : utc_offset_minutes) *
                               kFiletimeUnitsPerMinute;
    int64_t day = 0;
    if (utc_offset_minutes >= 0) {
        if (filetime > std::numeric_limits<uint64_t>::max() - magnitude) return std::nullopt;  // past year 9999
        day = static_cast<int64_t>((filetime + magnitude) / kFiletimeUnitsPerDay);
    } else if (filetime >= magnitude) {
        day = static_cast<int64_t>((filetime - magnitude) / kFiletimeUnitsPerDay);
    } else {
        // Before 1601-01-01: the day rounds down, to a negative number.
        const uint64_t before = magnitude - filetime;
        day = -static_cast<int64_t>((before + kFiletimeUnitsPerDay - 1) / kFiletimeUnitsPerDay);
    }
    if (day >= kFirstDayAfter9999) return std::nullopt;
    return civil_month_from_days(day + kDay1601);
}

}  // namespace kelvane
