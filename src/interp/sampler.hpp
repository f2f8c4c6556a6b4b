// The point sampler as the entry point calls it: extract_data_pts with what it
// remembers of a grid geometry from one request to the next.
#pragma once

#include <bit>
#include <cstdint>

#include "interp/cell_search.hpp"
#include "interp/kernel_ops.hpp"

namespace getanc::interp {

// Inputs count as the same only when equal in every bit, so that -0 and +0,
// which can lead to results of different sign, never stand for each other,
// and a NaN never matches.
inline bool same_bits(float a, float b) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

// The corners of one cell as the sampler gathers them: everything the fit of
// the cell's surfaces depends on. Coordinates of corners 1 and 4 (lat1) and 2
// and 3 (lat2), of corners 1 and 2 (lon1) and 3 and 4 (lon3, date-line
// adjusted on the wrap cell); each file's corner values as the kernel sees
// them (file2's unread in climatology mode).
struct CellCorners {
    float lat1;
    float lat2;
    float lon1;
    float lon3;
    float file1[4];
    float file2[4];

    // True when c holds the same inputs in every bit; file1_only: file2's
    // values play no part (climatology mode).
    bool same_as(const CellCorners &c, bool file1_only) const {
        if (!same_bits(c.lat1, lat1) || !same_bits(c.lat2, lat2) || !same_bits(c.lon1, lon1) ||
            !same_bits(c.lon3, lon3))
            return false;
        for (int k = 0; k < 4; ++k)
            if (!same_bits(c.file1[k], file1[k])) return false;
        if (!file1_only) {
            for (int k = 0; k < 4; ++k)
                if (!same_bits(c.file2[k], file2[k])) return false;
        }
        return true;
    }

    // Takes c's inputs (file2's only when they play a part).
    void keep(const CellCorners &c, bool file1_only) {
        lat1 = c.lat1;
        lat2 = c.lat2;
        lon1 = c.lon1;
        lon3 = c.lon3;
        for (int k = 0; k < 4; ++k) {
            file1[k] = c.file1[k];
            if (!file1_only) file2[k] = c.file2[k];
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

// The side of the date line of a point on the wrap cell (the cell that joins
// the last column to the first): the cell's longitudes, and for single-column
// ozone the column read, follow it. kNotWrapped for every other cell.
inline constexpr int32_t kNotWrapped = 0;
inline constexpr int32_t kWrapWest = 1;
inline constexpr int32_t kWrapEast = 2;

// The cell of the last point, by the rows and columns of its corners (1 and 4
// on row1, 2 and 3 on row2, 1 and 2 on col1, 3 and 4 on col3) and its
// date-line side, with the corner-1 coordinates the point's offsets are taken
// from.
struct CurrentCell {
    bool valid = false;
    int32_t row1 = 0;
    int32_t row2 = 0;
    int32_t col1 = 0;
    int32_t col3 = 0;
    int32_t side = kNotWrapped;
    float lat1 = 0.0f;
    float lon1 = 0.0f;

    bool same(int32_t r1, int32_t r2, int32_t c1, int32_t c3, int32_t sd) const {
        // The rows and columns first: scattered points leave the cell there.
        if (!valid || r1 != row1 || c1 != col1) return false;
        return r2 == row2 && c3 == col3 && sd == side;
    }
    void keep(int32_t r1, int32_t r2, int32_t c1, int32_t c3, int32_t sd, float corner1_lat,
              float corner1_lon) {
        valid = true;
        row1 = r1;
        row2 = r2;
        col1 = c1;
        col3 = c3;
        side = sd;
        lat1 = corner1_lat;
        lon1 = corner1_lon;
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
    CellCorners fits_in{};  // the inputs fit1 and fit2 were fitted to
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

// True when the sampler evaluates the points of a run in blocks of eight:
// built with the blocks (CMake option GETANC_SIMD) on a processor with AVX2.
// The results are the same in every bit either way.
bool sampler_blocks();

// extract_data_pts (same arguments and results), with the geometry's memo.
void sample_points(int16_t clim_flag, int16_t parm_flag, int16_t npts, const float *lat_pts,
                   const float *lon_pts, const float *lat, double off1, double rate1, double off2,
                   double rate2, const float *lon, const int32_t dims[2], const uint8_t *qc1,
                   const uint8_t *qc2, const void *data1, const void *data2, int32_t toms_flag,
                   float *clat, float *clon, int16_t *anc_qc, float *anc_values,
                   float *anc_uncert, AxisMemo &memo);

// Near-real-time sampling of two float32 grids of any parameter, ozone
// included (a source's ozone is float and unrounded, where the layout's is
// int16): sample_points with clim_flag 0, time offsets off1 and off2 (no
// longitude rate, toms_flag -1) and float corners for every parameter. For
// a parameter other than ozone the results are sample_points' own.
void sample_float_points(int16_t parm_flag, int16_t npts, const float *lat_pts, const float *lon_pts,
                         const float *lat, double off1, double off2, const float *lon,
                         const int32_t dims[2], const uint8_t *qc1, const uint8_t *qc2,
                         const float *data1, const float *data2, float *clat, float *clon,
                         int16_t *anc_qc, float *anc_values, float *anc_uncert, AxisMemo &memo);

}  // namespace getanc::interp
