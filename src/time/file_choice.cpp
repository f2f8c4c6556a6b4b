// set_files: dates the observation, chooses the two near-real-time files that
// bracket it (file1, file2) and the time distance to each. check_on_TOMS: for
// two different TOMS or OMI ozone files, distances that vary with longitude.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/locks.hpp"
#include "common/messages.hpp"
#include "common/name_field.hpp"
#include "files/read_ops.hpp"
#include "isolation/isolation.hpp"
#include "getanc.h"
#include "time/calendar.hpp"
#include "time/file_choice.hpp"
#include "time/file_times.hpp"

namespace {

constexpr const char *kOp = "set_files";

bool same(const char *a, const char *b) { return std::strcmp(a, b) == 0; }

// A Julian date as the clear text of a message shows it.
struct Date {
    char text[getanc::time::kDateTextSize];
    explicit Date(double jd) { getanc::time::format_julian(jd, text); }
};

bool is_toms_or_omi(const char *name) {
    return std::strstr(name, "TOMS") != nullptr || std::strstr(name, "OMI") != nullptr;
}

// Copies name into a 255-byte output field; a name that does not fit is refused.
bool put_name(char *field, const char *name) {
    if (getanc::copy_name(field, name)) return true;
    getanc::set_err(getanc::Category::BadArgument, kOp, "File name error: name of %zu characters or more: %.40s...",
                    getanc::kNameField, name);
    return false;
}

// The choice below relies on every range running forward; a file whose start
// lies after its end is refused (snapshot files, start == end, are fine).
bool range_ok(const char *name, double s, double e) {
    if (s <= e) return true;
    getanc::set_err(getanc::Category::Layout, kOp,
                    getanc::detail("Input time error: file %s starts %s, after its end %s", name, Date(s).text, Date(e).text),
                    "Input time error: \n%s start time of %f is after its end time of %f", name, s, e);
    return false;
}

// Three different files must follow each other in time: starts and ends
// each in order (equal times are fine). Otherwise the choice below would
// interpolate across files out of order; the message names the files with
// their start (or, when only the ends are out of order, end) times as dates.
bool in_time_order(const char *const names[3], const double s[3], const double e[3]) {
    if (same(names[0], names[1]) || same(names[1], names[2]) || same(names[0], names[2]))
        return true;
    const bool starts = s[0] <= s[1] && s[1] <= s[2];
    const bool ends = e[0] <= e[1] && e[1] <= e[2];
    if (starts && ends) return true;
    const double *times = starts ? e : s;
    char when[3][getanc::time::kDateTextSize];
    for (int k = 0; k < 3; ++k) getanc::time::format_julian(times[k], when[k]);
    getanc::set_err(getanc::Category::BadArgument, kOp,
                    "Input time error: \nfiles not in time order: %s %s at %s, %s at %s, %s at %s",
                    names[0], starts ? "ends" : "starts", when[0], names[1], when[1], names[2],
                    when[2]);
    return false;
}

}  // namespace

extern "C" {

int32_t check_on_TOMS(int16_t parm_flag, const char *file1, const char *file2,
                      const char *filename1, const char *filename2, const char *filename3,
                      double s1, double s2, double s3, double e1, double e2, double e3, double t,
                      time_offset *offset1, time_offset *offset2) {
    if (same(file1, file2) || parm_flag != GETANC_OZONE || !is_toms_or_omi(file1) ||
        !is_toms_or_omi(file2))
        return -1;

    // Signed distance to the middle of the file's range; its span spread over
    // 360 degrees of longitude.
    if (same(file1, filename1)) {
        *offset1 = {t - (s1 + e1) * 0.5, (e1 - s1) / 360};
    } else if (same(file1, filename2)) {
        *offset1 = {t - (s2 + e2) * 0.5, (e2 - s2) / 360};
    } else {
        return -1;
    }
    if (same(file2, filename2)) {
        *offset2 = {t - (s2 + e2) * 0.5, (e2 - s2) / 360};
    } else if (same(file2, filename3)) {
        *offset2 = {t - (s3 + e3) * 0.5, (e3 - s3) / 360};
    } else {
        return -1;
    }
    return 0;
}

int32_t set_files(int16_t parm_flag, int16_t year, int16_t day, int16_t end_day, int32_t msec,
                  const char *filename1, const char *filename2, const char *filename3,
                  char *file1, char *file2, time_offset *offset1, time_offset *offset2,
                  int32_t *toms_flag) {
    return getanc::time::choose_files(getanc::files::chosen_reads(), parm_flag, year, day, end_day,
                                      msec, filename1, filename2, filename3, file1, file2, offset1,
                                      offset2, toms_flag);
}

}  // extern "C"

double getanc::time::observation_time(int16_t year, int16_t day, int16_t end_day, int32_t msec) {
    int32_t obs_year = year;
    int16_t obs_day = day;
    if (day == end_day || msec > 43199999) {
        obs_day = day;
    } else if (end_day > day) {
        obs_day = end_day;
    } else {
        obs_day = end_day;
        obs_year = year + 1;
    }
    return julian_of(obs_year, obs_day, msec);
}

getanc::time::PairChoice getanc::time::choose_pair(const double s[3], const double e[3], double t) {
    PairChoice c;
    // file1: a first file that is the second (a name repeated) stands for it.
    if (s[0] == s[1] && e[0] == e[1]) {
        c.first_file1 = c.first_file2 = 1;
        c.d1 = c.d2 = t - s[1];
    } else if (t < s[0]) {
        c.before_first = true;
        return c;
    } else if (t <= e[1]) {
        c.first_file1 = 0;
        c.first_file2 = 1;
        c.d1 = t - s[0];
        c.d2 = t - s[1];
    } else {
        c.first_file1 = 1;
        c.d1 = t - s[1];
    }
    // file2, after every choice of file1. With forward ranges, t > e2 implies
    // t >= s2, so file2 is always chosen by now. At the very instant of a
    // snapshot file (s2 == e2 == t) the pair (file 0, file 1) stays: the time
    // weights then give the second file's own grid, the value the observations
    // just before and after that instant approach.
    const bool at_snapshot = s[1] == e[1] && t == s[1];
    if (s[2] == s[1] && e[2] == e[1]) {
        c.second_file2 = 1;
        c.d2 = t - s[1];
    } else if (t > e[2]) {
        c.after_last = true;
    } else if (t >= s[1] && !at_snapshot) {
        c.second_file2 = 2;
        c.d2 = t - s[2];
    }
    return c;
}

int32_t getanc::time::choose_files(const files::ReadOps &reads, int16_t parm_flag, int16_t year,
                                   int16_t day, int16_t end_day, int32_t msec,
                                   const char *filename1, const char *filename2,
                                   const char *filename3, char *file1, char *file2,
                                   time_offset *offset1, time_offset *offset2,
                                   int32_t *toms_flag) {
    const getanc::ClassicLock classic;
    // Time ranges; a name repeated from the one before shares its range. Each
    // lookup names the ones after it, which a table of reads may read in the
    // same round trip.
    const bool two_is_one = same(filename2, filename1);
    const bool three_is_two = same(filename3, filename2);
    const char *after1[2] = {nullptr, nullptr};
    int n1 = 0;
    if (!two_is_one) after1[n1++] = filename2;
    if (!three_is_two && !same(filename3, filename1)) after1[n1++] = filename3;
    const char *const after2[1] = {filename3};
    double s1 = 0, e1 = 0, s2 = 0, e2 = 0, s3 = 0, e3 = 0;
    if (look_up_time(reads, filename1, &s1, &e1, after1, n1) < 0) return -1;
    if (two_is_one) {
        s2 = s1;
        e2 = e1;
    } else if (look_up_time(reads, filename2, &s2, &e2, after2, three_is_two ? 0 : 1) < 0) {
        return -1;
    }
    if (three_is_two) {
        s3 = s2;
        e3 = e2;
    } else if (look_up_time(reads, filename3, &s3, &e3) < 0) {
        return -1;
    }
    if (!range_ok(filename1, s1, e1) || !range_ok(filename2, s2, e2) ||
        !range_ok(filename3, s3, e3))
        return -1;
    {
        const char *const names[3] = {filename1, filename2, filename3};
        const double starts[3] = {s1, s2, s3};
        const double ends[3] = {e1, e2, e3};
        if (!in_time_order(names, starts, ends)) return -1;
    }

    const double t = observation_time(year, day, end_day, msec);
    const char *const names[3] = {filename1, filename2, filename3};
    const double starts[3] = {s1, s2, s3};
    const double ends[3] = {e1, e2, e3};
    const PairChoice c = choose_pair(starts, ends, t);
    if (c.before_first) {
        getanc::set_err(getanc::Category::Time, kOp,
                        getanc::detail("Input time error: the observation %s lies before file %s, which starts %s", Date(t).text, filename1, Date(s1).text),
                        "Input time error: \nthe given time %f (in jdays) is less than \n%s "
                        "start time of %f",
                        t, filename1, s1);
        return -1;
    }
    if (!put_name(file1, names[c.first_file1])) return -1;
    if (c.first_file2 >= 0 && !put_name(file2, names[c.first_file2])) return -1;
    if (c.after_last) {
        getanc::set_err(getanc::Category::Time, kOp,
                        getanc::detail("Input time error: the observation %s lies after file %s, which ends %s", Date(t).text, filename3, Date(e3).text),
                        "Input time error: \nthe given time %f (in jdays) is greater than %s "
                        "\nend time of %f",
                        t, filename3, e3);
        return -1;
    }
    if (c.second_file2 >= 0 && !put_name(file2, names[c.second_file2])) return -1;
    const double d1 = c.d1, d2 = c.d2;

    *toms_flag = check_on_TOMS(parm_flag, file1, file2, filename1, filename2, filename3, s1, s2,
                               s3, e1, e2, e3, t, offset1, offset2);
    if (*toms_flag == -1) {
        *offset1 = {std::fabs(d1), 0.0};
        *offset2 = {std::fabs(d2), 0.0};
    }
    if (same(file1, file2)) {
        *offset1 = {0.0, 0.0};
        *offset2 = {0.0, 0.0};
    }
    return 0;
}
