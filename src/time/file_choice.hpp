// The time-range lookups (anc_get_time) and the file choice of a
// near-real-time request (set_files) through the request's table of reads.
#pragma once

#include <cstdint>

#include "getanc.h"

namespace getanc::files {
struct ReadOps;
}

namespace getanc::time {

// anc_get_time through `reads`: the range of `name` from the calling thread's
// table, else read (through `reads`) and kept. `later` (later_count names)
// are the names the caller looks up next should this one succeed; those the
// table does not hold are offered to the same read (TimeRangeRead).
int32_t look_up_time(const files::ReadOps &reads, const char *name, double *start, double *end,
                     const char *const *later = nullptr, int later_count = 0);

// The observation's time as the file choice takes it, a Julian date: before
// noon of a span that crossed midnight the observation belongs to the span's
// last day (of the next year when the span crossed the year's end).
double observation_time(int16_t year, int16_t day, int16_t end_day, int32_t msec);

// The choice among three files of known ranges (starts s, ends e) for time t,
// in the steps set_files takes them: the first step picks file1 (and may pick
// file2) or refuses a time before the first file; the second may pick file2
// again or refuses a time after the last. Files are indices 0..2 (-1: not
// picked by that step); d1 and d2 are t less the start of each picked file.
struct PairChoice {
    bool before_first = false;  // refused by the first step (nothing picked)
    int first_file1 = -1;
    int first_file2 = -1;
    bool after_last = false;    // refused by the second step
    int second_file2 = -1;
    double d1 = 0.0;
    double d2 = 0.0;
    bool ok() const { return !before_first && !after_last; }
    int file1() const { return first_file1; }
    int file2() const { return second_file2 >= 0 ? second_file2 : first_file2; }
};
PairChoice choose_pair(const double s[3], const double e[3], double t);

// set_files, its time-range lookups read through `reads`.
int32_t choose_files(const files::ReadOps &reads, int16_t parm_flag, int16_t year, int16_t day,
                     int16_t end_day, int32_t msec, const char *filename1, const char *filename2,
                     const char *filename3, char *file1, char *file2, time_offset *offset1,
                     time_offset *offset2, int32_t *toms_flag);

}  // namespace getanc::time
