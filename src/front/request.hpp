// The request of get_ancillary on a given cache: the entry point runs it on the
// default context's cache, getanc_sample on a context's. The caller has made the
// context's messages and time table current.
#pragma once

#include <cstdint>

#include "front/cache.hpp"

namespace getanc::front {

// get_ancillary's arguments and results; no exception escapes.
int32_t run_request(Cache &cache, const float *lat_pts, const float *lon_pts, int16_t npts,
                    int16_t year, int16_t day, int16_t end_day, int32_t msec,
                    const char *filename1, const char *filename2, const char *filename3,
                    const char *oz_corr_file, int16_t parm_flag, float *anc_values,
                    float *anc_uncert, int16_t *anc_qc) noexcept;

}  // namespace getanc::front
