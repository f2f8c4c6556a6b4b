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

// set_files, its time-range lookups read through `reads`.
int32_t choose_files(const files::ReadOps &reads, int16_t parm_flag, int16_t year, int16_t day,
                     int16_t end_day, int32_t msec, const char *filename1, const char *filename2,
                     const char *filename3, char *file1, char *file2, time_offset *offset1,
                     time_offset *offset2, int32_t *toms_flag);

}  // namespace getanc::time
