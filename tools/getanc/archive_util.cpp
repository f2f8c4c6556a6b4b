/*
 * Reads ISO 8601 times and dates into a year, a day of the year counted from 1 and the
 * milliseconds of that day, and turns such a time back into text or into seconds since 1970. The
 * parsers walk one position through the text with small helpers that move it only on a match, then
 * leave month lengths and leap years to the calendar functions. A refusal returns no value and
 * puts its reason in the caller's string. Separately, the commonest step in a series of start
 * times is found by counting.
 */
#include "archive_util.hpp"

#include <map>

#include <cctype>
#include <cstdio>

namespace archive_cli {

namespace {

// Lengths in a common year; each use adds the leap day to February itself.
const int32_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Reads exactly n digits at text[pos]; advances pos.
bool digits(const std::string &text, std::size_t &pos, int n, int32_t &out) {
    // Both pos and out stay untouched on failure. Callers here ask for at most four digits, so v
    // cannot overflow.
    if (pos + static_cast<std::size_t>(n) > text.size()) return false;
    int32_t v = 0;
    for (int k = 0; k < n; ++k) {
        const char c = text[pos + static_cast<std::size_t>(k)];
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        v = v * 10 + (c - '0');
    }
    pos += static_cast<std::size_t>(n);
    out = v;
    return true;
}

// Steps over c if it comes next. A caller may treat false as an error or, as with the seconds, as
// an optional part left out.
bool expect(const std::string &text, std::size_t &pos, char c) {
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

// why may be null when the caller wants no reason.
std::optional<UtcTime> fail(std::string *why, const std::string &text) {
    if (why) *why = text;
    return std::nullopt;
}

// Minutes east of UTC of an ISO 8601 offset "+hh", "+hhmm" or "+hh:mm" (or
// with "-"); nullopt for any other text.
std::optional<int32_t> offset_minutes(const std::string &zone) {
    if (zone.empty() || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
    std::size_t pos = 1;
    int32_t h = 0, m = 0;
    if (!digits(zone, pos, 2, h)) return std::nullopt;
    if (pos < zone.size()) {
        // The colon is optional, so the result is ignored; "+02:" still fails because two digits
        // must follow.
        expect(zone, pos, ':');
        if (!digits(zone, pos, 2, m) || pos != zone.size()) return std::nullopt;
    }
    const int32_t minutes = h * 60 + m;
    // "-0530" gives -(5 * 60 + 30) = -330, and "-00:00" gives 0, which counts as UTC.
    return zone[0] == '-' ? -minutes : minutes;
}

}  // namespace

// Counts the steps between neighbours, so the order of the input matters. Returns 0 when no step
// is positive, as with fewer than two starts.
long long usual_step_ms(const std::vector<double> &starts_jd) {
    std::map<long long, int> steps;
    for (std::size_t k = 1; k < starts_jd.size(); ++k) ++steps[step_ms(starts_jd[k - 1], starts_jd[k])];
    long long step = 0;
    int best = 0;
    // The map runs from the shortest step up and n > best is strict, so a tie goes to the shorter
    // step.
    for (const auto &[s, n] : steps)
        if (s > 0 && n > best) {
            best = n;
            step = s;
        }
    return step;
}

bool leap(int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }
int32_t days_in_year(int32_t year) { return leap(year) ? 366 : 365; }

// 1 March 2005 gives 31 + 28 + 1 = 60. The month is checked before it indexes the table.
std::optional<int32_t> day_of_year(int32_t year, int32_t month, int32_t mday) {
    if (month < 1 || month > 12 || mday < 1) return std::nullopt;
    const int32_t len = kMonthDays[month - 1] + (month == 2 && leap(year) ? 1 : 0);
    if (mday > len) return std::nullopt;
    int32_t doy = mday;
    for (int32_t m = 1; m < month; ++m) doy += kMonthDays[m - 1] + (m == 2 && leap(year) ? 1 : 0);
    return doy;
}

std::string iso(const UtcTime &t) {
    int32_t month = 1, left = t.day;
    // Day 60 of 2005: 60 - 31 = 29 exceeds February's 28, leaving 1 March.
    while (month < 12) {
        const int32_t len = kMonthDays[month - 1] + (month == 2 && leap(t.year) ? 1 : 0);
        if (left <= len) break;
        left -= len;
        ++month;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.year, month, left, t.msec / 3600000,
                  (t.msec / 60000) % 60, (t.msec / 1000) % 60, t.msec % 1000);
    return buf;
}

double epoch_seconds(const UtcTime &t) {
    int64_t days = 0;
    // At most one of these two loops runs. For day 365 of 1969 the second gives -365, and adding
    // 364 makes -1 day.
    for (int32_t y = 1970; y < t.year; ++y) days += days_in_year(y);
    for (int32_t y = t.year; y < 1970; ++y) days -= days_in_year(y);
    days += t.day - 1;
    return static_cast<double>(days) * 86400.0 + t.msec / 1000.0;
}

std::optional<UtcTime> parse_iso(const std::string &text, std::string *why) {
    std::size_t pos = 0;
    int32_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    if (!digits(text, pos, 4, y) || !expect(text, pos, '-') || !digits(text, pos, 2, mo) || !expect(text, pos, '-') ||
        !digits(text, pos, 2, d))
        return fail(why, "time '" + text + "' is not ISO 8601 (YYYY-MM-DDTHH:MM:SSZ)");
    const auto doy = day_of_year(y, mo, d);
    if (!doy || y < 1) return fail(why, "time '" + text + "': no such date");
    if (pos < text.size() && (text[pos] == 'T' || text[pos] == ' ')) {
        ++pos;
        if (!digits(text, pos, 2, h) || !expect(text, pos, ':') || !digits(text, pos, 2, mi))
            return fail(why, "time '" + text + "' is not ISO 8601 (YYYY-MM-DDTHH:MM:SSZ)");
        if (expect(text, pos, ':')) {
            if (!digits(text, pos, 2, s)) return fail(why, "time '" + text + "': seconds are not two digits");
            if (expect(text, pos, '.') || expect(text, pos, ',')) {
                int n = 0;
                while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
                    // Digits past the third are read but dropped, so .9999 becomes 999 ms and
                    // never rounds into the next second.
                    if (n < 3) ms = ms * 10 + (text[pos] - '0');
                    ++n;
                    ++pos;
                }
                if (n == 0) return fail(why, "time '" + text + "': a decimal point without digits");
                // Pads short fractions: ".25" is read as 25 and becomes 250 ms.
                for (int k = n; k < 3; ++k) ms *= 10;
            }
        }
        // Hour 24 and a leap second of 60 are refused, which keeps msec below 86,400,000.
        if (h > 23 || mi > 59 || s > 59) return fail(why, "time '" + text + "': no such time of day");
    }
    // UTC is "Z" or "z", an offset of zero, or nothing at all.
    if (pos < text.size()) {
        // Whatever is left must be the zone, even after a bare date, so trailing text is refused.
        const std::string zone = text.substr(pos);
        if (zone != "Z" && zone != "z") {
            const auto minutes = offset_minutes(zone);
            if (!minutes)
                return fail(why, "time '" + text + "': '" + zone +
                                     "' is not a UTC offset (Z, z, +00:00, +0000 or none)");
            if (*minutes != 0)
                return fail(why, "time '" + text + "': the offset " + zone +
                                     " is not UTC; only UTC times are taken (Z, z, +00:00, +0000 or none)");
        }
    }
    return UtcTime{y, *doy, ((h * 60 + mi) * 60 + s) * 1000 + ms};
}

std::optional<UtcTime> parse_date(const std::string &text, std::string *why) {
    std::size_t pos = 0;
    int32_t y = 0, a = 0, b = 0;
    // The exact lengths tell the two forms apart and leave no room for trailing text.
    if (text.size() == 7 && digits(text, pos, 4, y) && digits(text, pos, 3, a)) {
        if (y < 1 || a < 1 || a > days_in_year(y)) return fail(why, "date '" + text + "': no such day of the year");
        return UtcTime{y, a, 0};
    }
    pos = 0;
    if (text.size() == 10 && digits(text, pos, 4, y) && expect(text, pos, '-') && digits(text, pos, 2, a) &&
        expect(text, pos, '-') && digits(text, pos, 2, b)) {
        const auto doy = day_of_year(y, a, b);
        if (!doy || y < 1) return fail(why, "date '" + text + "': no such date");
        return UtcTime{y, *doy, 0};
    }
    return fail(why, "date '" + text + "' is neither YYYY-MM-DD nor YYYYDDD");
}

}  // namespace archive_cli
