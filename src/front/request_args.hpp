// One request of the entry point as get_ancillary, getanc_sample and
// getanc_sample_times hand it on: the points, the date and time, the files, the
// parameter and where the results go. The pointers are the caller's and are
// not checked here; the request checks them in the order the entry point
// always has.
#pragma once

#include <cstdint>

namespace getanc::front {

struct Request {
    // The points: latitudes and longitudes of `count` points.
    const float *lat = nullptr;
    const float *lon = nullptr;
    int16_t count = 0;
    // The date and time: year, day of year, the span's end day and the
    // milliseconds of the day.
    int16_t year = 0;
    int16_t day = 0;
    int16_t end_day = 0;
    int32_t msec = 0;
    // The files: filename1 alone (filename2 empty) asks for a climatology
    // month; three names ask for near-real-time grids. The ozone correction
    // file may be null (none).
    const char *filename1 = nullptr;
    const char *filename2 = nullptr;
    const char *filename3 = nullptr;
    const char *oz_corr_file = nullptr;
    // The parameter (GETANC_Z_WIND ... GETANC_REL_HUMID).
    int16_t parm = 0;
    // The outputs, `count` of each.
    float *values = nullptr;
    float *uncert = nullptr;
    int16_t *qc = nullptr;
};

}  // namespace getanc::front
