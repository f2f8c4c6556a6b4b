// Helpers of the index and matchup subcommands: UTC times between ISO 8601 text
// and (year, day of year, milliseconds), the parameters' names and units.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace archive_cli {

struct Parm {
    const char *name;
    const char *long_name;
    const char *units;  // UDUNITS-2 / CF spelling
};
inline constexpr Parm kParmTable[6] = {
    {"z_wind", "zonal wind", "m s-1"},
    {"m_wind", "meridional wind", "m s-1"},
    {"press", "surface pressure", "hPa"},
    {"p_water", "precipitable water", "kg m-2"},
    {"ozone", "total ozone", "DU"},
    {"rel_hum", "relative humidity", "%"},
};

// The usual step of a run of files, in milliseconds: the most frequent
// distance between consecutive starts (Julian days, in time order), 0 when
// there is none. A distance of more than 1.5 steps is a gap (is_gap).
long long usual_step_ms(const std::vector<double> &starts_jd);
inline long long step_ms(double from_jd, double to_jd) { return std::llround((to_jd - from_jd) * 86400000.0); }
inline bool is_gap(long long distance_ms, long long step) { return step > 0 && distance_ms * 2 > step * 3; }

struct UtcTime {
    int32_t year = 0, day = 0;  // day of the year, 1 = 1 January
    int32_t msec = 0;           // after 0 h
};

bool leap(int32_t year);
int32_t days_in_year(int32_t year);
// Day of the year of a calendar date; nullopt when the date does not exist.
std::optional<int32_t> day_of_year(int32_t year, int32_t month, int32_t mday);
// "2004-01-01T03:00:00.000Z".
std::string iso(const UtcTime &t);
// Seconds since 1970-01-01 00:00:00 UTC.
double epoch_seconds(const UtcTime &t);

// ISO 8601 UTC: "YYYY-MM-DD", "YYYY-MM-DDTHH:MM[:SS[.fff...]]" (or a blank for the
// T), with "Z", "z", an offset of zero ("+00:00", "+0000", "+00") or nothing
// after it (taken as UTC); any other offset is refused. Fractions beyond
// milliseconds are cut. On failure returns nullopt and says why in *why.
std::optional<UtcTime> parse_iso(const std::string &text, std::string *why);
// A date "YYYY-MM-DD" or "YYYYDDD" (year and day of the year).
std::optional<UtcTime> parse_date(const std::string &text, std::string *why);

}  // namespace archive_cli
