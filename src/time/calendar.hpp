// Calendar helpers shared inside the time room.
#pragma once

#include <cstdint>

namespace getanc::time {

// Julian date of a day of year and milliseconds of the day: gregor gives the
// packed date year x 10000 + month x 100 + day, the milliseconds the packed time
// (hours x 100 + minutes) x 100 + seconds, and julian_ the date.
double julian_of(int32_t year, int16_t day_of_year, int32_t msec);

// Room for a date of format_julian, its NUL included.
inline constexpr int kDateTextSize = 80;

// A Julian date as "yyyy-mm-dd hh:mm:ss" (seconds truncated after rounding to
// the millisecond), on the calendar of gregor and julian_.
void format_julian(double jd, char out[kDateTextSize]);

}  // namespace getanc::time
