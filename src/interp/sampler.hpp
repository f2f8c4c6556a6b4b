// The point sampler as the entry point calls it: extract_data_pts with what it
// remembers of a grid geometry from one request to the next.
#pragma once

#include <bit>
#include <cstdint>

#include "interp/kernel_ops.hpp"

namespace getanc::interp {

// Everything the fit of a cell's surfaces depends on: the corner latitudes and
// (date-line adjusted) longitudes and the corner values of both files. Inputs
// count as the same only when equal in every bit, so that -0 and +0, which can
// lead to results of different sign, never stand for each other, and a NaN
// never matches.
inline bool same_bits(float a, float b) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

struct CellInputs {
    float coord[4] = {};  // lat1, lat2, lon_a, lon_b
    float f1[4] = {};
    float f2[4] = {};

    // file1_only: file2's values play no part (climatology mode).
    bool same_as(const float c[4], const float g1[4], const float g2[4], bool file1_only) const {
        for (int k = 0; k < 4; ++k)
            if (!same_bits(c[k], coord[k])) return false;
        for (int k = 0; k < 4; ++k)
            if (!same_bits(g1[k], f1[k])) return false;
        if (!file1_only) {
            for (int k = 0; k < 4; ++k)
                if (!same_bits(g2[k], f2[k])) return false;
        }
        return true;
    }

    void keep(const float c[4], const float g1[4], const float g2[4], bool file1_only) {
        for (int k = 0; k < 4; ++k) {
            coord[k] = c[k];
            f1[k] = g1[k];
            if (!file1_only) f2[k] = g2[k];
        }
    }
};

// What the sampler keeps of one geometry (axes and dimensions) between
// requests: whether each axis is monotone, so that it is checked once per read
// of the geometry and not once per request; the last cell found on each axis,
// where the next request's search starts; and the surfaces fitted through the
// last cell's corners with their inputs, which the next request takes again
// for a first cell of the same inputs (same parameter and mode). The owner of
// the geometry calls forget() whenever the geometry is written again.
struct AxisMemo {
    bool known = false;  // lat_monotone and lon_monotone hold for these axes
    bool lat_monotone = false;
    bool lon_monotone = false;
    int32_t row = 0;
    int32_t col = 0;
    bool fits_known = false;
    int16_t fits_parm = 0;
    bool fits_clim = false;
    CellInputs fits_in;
    SetFit fit1{};
    SetFit fit2{};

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
