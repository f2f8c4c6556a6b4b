// The point sampler as the entry point calls it: extract_data_pts with what it
// remembers of a grid geometry from one request to the next.
#pragma once

#include <cstdint>

namespace getanc::interp {

// What the sampler keeps of one geometry (axes and dimensions) between
// requests: whether each axis is monotone, so that it is checked once per read
// of the geometry and not once per request, and the last cell found on each
// axis, where the next request's search starts. The owner of the geometry
// calls forget() whenever the geometry is written again.
struct AxisMemo {
    bool known = false;  // lat_monotone and lon_monotone hold for these axes
    bool lat_monotone = false;
    bool lon_monotone = false;
    int32_t row = 0;
    int32_t col = 0;

    void forget() { *this = AxisMemo{}; }
};

// extract_data_pts (same arguments and results), with the geometry's memo.
void sample_points(int16_t clim_flag, int16_t parm_flag, int16_t npts, const float *lat_pts,
                   const float *lon_pts, const float *lat, double off1, double rate1, double off2,
                   double rate2, const float *lon, const int32_t dims[2], const uint8_t *qc1,
                   const uint8_t *qc2, const void *data1, const void *data2, int32_t toms_flag,
                   float *clat, float *clon, int16_t *anc_qc, float *anc_values,
                   float *anc_uncert, AxisMemo &memo);

}  // namespace getanc::interp
