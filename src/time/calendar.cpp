// Calendar arithmetic of the whole library: day of year to month and day of
// month (gregor), packed date and time to Julian date (julian_). Every year
// divisible by 4 is a leap year; there is no century rule.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "getanc.h"
#include "time/calendar.hpp"

namespace {

// Days before each month, January first.
constexpr int32_t kDaysBeforeCommon[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr int32_t kDaysBeforeLeap[12] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335};

// Julian date of 1 January 1900, 0 h.
constexpr double kJulian1900 = 2415020.5;

}  // namespace

extern "C" {

void gregor(int16_t day_of_year, int16_t year, int16_t *month, int16_t *day_of_month) {
    const int32_t *before = (year & 3) == 0 ? kDaysBeforeLeap : kDaysBeforeCommon;
    const int32_t doy = day_of_year;

    // Past the start of December: December, with no upper bound on the day, so
    // that one day past the year's end becomes 32 December.
    if (doy > before[11]) {
        *month = 12;
        *day_of_month = static_cast<int16_t>(doy - before[11]);
        return;
    }
    // A day equal to a month's entry is the last day of the month before.
    for (int m = 10; m >= 1; --m) {
        if (before[m] < doy) {
            *month = static_cast<int16_t>(m + 1);
            *day_of_month = static_cast<int16_t>(doy - before[m]);
            return;
        }
    }
    // Days 1..31, and (never passed by the library) days below 1, which stay in
    // January as day 0 or less.
    *month = 1;
    *day_of_month = static_cast<int16_t>(doy);
}

void julian_(const double date_time[2], double *julian_date) {
    const double date = date_time[0];
    const double time = date_time[1];

    // Every conversion and product below stays inside int32 for packed values
    // of at most this magnitude (years up to about 100000, times up to 100000
    // hours); anything larger, and NaN, has no date: the result is NaN.
    constexpr double kLimit = 1.0e9;
    if (!(std::fabs(date) <= kLimit && std::fabs(time) <= kLimit)) {
        *julian_date = std::numeric_limits<double>::quiet_NaN();
        return;
    }

    // Unpack yyyymmdd: the scale factors are multiplied, not divided by.
    const int32_t y = static_cast<int32_t>(date * 0.0001 - 1900);
    const int32_t m = static_cast<int32_t>(date * 0.01 - 190000) - 100 * y;
    const int32_t d = static_cast<int32_t>(date - 19000000) - 10000 * y - 100 * m;

    // Unpack hhmmss.sss; the seconds keep their fraction.
    const int32_t h = static_cast<int32_t>(time * 0.0001);
    const int32_t mi = static_cast<int32_t>(time * 0.01) - 100 * h;
    const double s = (time - 10000.0 * h) - 100.0 * mi;

    // Whole days from 1 January 1900 to 1 January of year 1900 + y.
    int32_t n = 365 * y + (y - 1) / 4;
    // Days before the month. Months outside 1..12 never come from the library's
    // callers; they add nothing rather than read past the table.
    if (m >= 2 && m <= 12) {
        n += kDaysBeforeCommon[m - 1];
        if (y % 4 == 0 && m > 2) n += 1;
    }
    const int32_t days = d + n - 1;

    *julian_date = (((days + kJulian1900) + h / 24.0) + mi / 1440.0) + s / 86400.0;
}

}  // extern "C"

namespace getanc::time {

double julian_of(int32_t year, int16_t day_of_year, int32_t msec) {
    int16_t month = 0;
    int16_t day_of_month = 0;
    gregor(day_of_year, static_cast<int16_t>(year), &month, &day_of_month);
    const int32_t hours = msec / 3600000;
    const int32_t minutes = (msec % 3600000) / 60000;
    const double seconds = (msec % 60000) / 1000.0;
    const double packed[2] = {
        static_cast<double>(year * 10000 + month * 100 + day_of_month),
        (hours * 100 + minutes) * 100 + seconds,
    };
    double jd = 0.0;
    julian_(packed, &jd);
    return jd;
}

void format_julian(double jd, char out[kDateTextSize]) {
    // Milliseconds since 1 January 1900, 0 h, rounded: the nearest millisecond
    // undoes the rounding of the Julian date itself.
    const double ms = std::round((jd - kJulian1900) * 86400000.0);
    if (!(std::fabs(ms) < 1.0e17)) {
        std::snprintf(out, kDateTextSize, "%s", "(no date)");
        return;
    }
    auto total = static_cast<long long>(ms);
    long long days = total / 86400000;
    long long rest = total % 86400000;
    if (rest < 0) {
        rest += 86400000;
        days -= 1;
    }
    // Whole four-year cycles of 1461 days from 1 January 1901 (three common
    // years, then a leap year), then the years of the cycle.
    days -= 365;
    long long cycles = days / 1461;
    long long day_in = days % 1461;
    if (day_in < 0) {
        day_in += 1461;
        cycles -= 1;
    }
    int year_in = 0;  // 3: the cycle's leap year
    while (year_in < 3 && day_in >= 365) {
        day_in -= 365;
        ++year_in;
    }
    const long long year = 1901 + 4 * cycles + year_in;
    const bool leap = year_in == 3;
    const int32_t *before = leap ? kDaysBeforeLeap : kDaysBeforeCommon;
    int month = 11;
    while (month > 0 && before[month] > day_in) --month;
    const long long day = day_in - before[month] + 1;
    const long long secs = rest / 1000;
    std::snprintf(out, kDateTextSize, "%04lld-%02d-%02lld %02lld:%02lld:%02lld", year, month + 1,
                  day, secs / 3600, secs / 60 % 60, secs % 60);
}

}  // namespace getanc::time
