// The file choice of a near-real-time request (set_files) through the
// request's table of reads.
#pragma once

#include <cstdint>

#include "getanc.h"

namespace getanc::files {
struct ReadOps;
}

namespace getanc::time {

// set_files, its time-range lookups read through `reads`.
int32_t choose_files(const files::ReadOps &reads, int16_t parm_flag, int16_t year, int16_t day,
                     int16_t end_day, int32_t msec, const char *filename1, const char *filename2,
                     const char *filename3, char *file1, char *file2, time_offset *offset1,
                     time_offset *offset2, int32_t *toms_flag);

}  // namespace getanc::time
