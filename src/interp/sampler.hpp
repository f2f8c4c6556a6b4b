// The point sampler as the entry point calls it: extract_data_pts with what it
// remembers of a grid geometry from one request to the next.
#pragma once

#include <bit>
#include <cstdint>

#include "interp/cell_search.hpp"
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

// What the sampler takes from the axes alone before the first point: their
// end values, whether the longitudes close the globe, whether the latitude
// axis lies within the poles' reach, and what each axis's cell guess needs.
struct AxisFacts {
    float lat_first = 0.0f;
    float lat_last = 0.0f;
    float lon_first = 0.0f;
    float lon_last = 0.0f;
    bool closed = false;
    bool lat_on_globe = false;
    CellSearch<true>::Shape rows;
    CellSearch<false>::Shape cols;
    // Of the prefetch's guess, which decides only what is fetched ahead.
    float rows_per_degree = 0.0f;
    float cols_per_degree = 0.0f;
};

// The cell of the last point, by its rows, columns and date-line side, with
// the corner-1 coordinates the point's offsets are taken from.
struct CurrentCell {
    bool valid = false;
    int32_t r1 = 0;
    int32_t r2 = 0;
    int32_t ca = 0;
    int32_t cb = 0;
    int32_t side = 0;
    float lat1 = 0.0f;
    float lon_a = 0.0f;

    bool same(int32_t a1, int32_t a2, int32_t ea, int32_t eb, int32_t sd) const {
        return valid && a1 == r1 && a2 == r2 && ea == ca && eb == cb && sd == side;
    }
    void keep(int32_t a1, int32_t a2, int32_t ea, int32_t eb, int32_t sd, float l1, float la) {
        valid = true;
        r1 = a1;
        r2 = a2;
        ca = ea;
        cb = eb;
        side = sd;
        lat1 = l1;
        lon_a = la;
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
    bool known = false;  // lat_monotone, lon_monotone and facts hold for these axes
    bool lat_monotone = false;
    bool lon_monotone = false;
    AxisFacts facts;
    int32_t row = 0;
    int32_t col = 0;
    bool fits_known = false;
    int16_t fits_parm = 0;
    bool fits_clim = false;
    CellInputs fits_in;
    SetFit fit1{};
    SetFit fit2{};
    // Set by the caller before each call: a non-zero value that it passes
    // again only while the grids (and their contents), the parameter, the mode
    // and toms_flag are those of the call that passed it before; 0 otherwise.
    // Between two calls of the same non-zero value the last request's last
    // cell, with its surfaces, serves the next one's first point.
    uint64_t grids = 0;
    uint64_t cell_grids = 0;  // the value of the call that left `cell`
    CurrentCell cell;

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
