// The point sampler, in three steps per point. Locate places the point in a
// grid cell (or the cell that stands in for it beyond the grid's edges and
// across the date line). Gather takes the cell's corner coordinates and the
// corner values and quality bytes of both files. Evaluate fits the kernel's
// surfaces through the corners and gives the point its value, uncertainty and
// flag, with the time distances at its longitude (the operations of
// interpolate and dataintp_, called directly).
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "getanc.h"
#include "interp/cell_search.hpp"
#include "interp/point_setup.hpp"
#include "interp/sampler.hpp"

// The blocks of eight points (see run_blocks) are compiled for AVX2 beside the
// baseline code and taken only on processors that have it; a build with
// GETANC_NO_SIMD (CMake: -DGETANC_SIMD=OFF) has the baseline code alone.
#if !defined(GETANC_NO_SIMD) && defined(__x86_64__) && defined(__GNUC__)
#define GETANC_BLOCKS 1
#include <immintrin.h>
#else
#define GETANC_BLOCKS 0
#endif

namespace {

using namespace getanc::interp;

// Quality byte of a corner that was not read: anything but QC_MISSING.
constexpr uint8_t kUnread = 255;

// Called without a memo (extract_data_pts), the axes are checked for monotony
// from this many points on, so that each point's cell search can start from
// the previous point's cell; fewer points are bisected outright. With a memo
// the check is made once per geometry and every request walks.
constexpr int32_t kWalkMinPoints = 64;

struct Grid {
    int32_t n;  // rows
    int32_t m;  // columns
    const float *lat;
    const float *lon;
};

struct Times {
    double off1;
    double rate1;
    double off2;
    double rate2;
};

struct Outputs {
    float *clat;
    float *clon;
    int16_t *anc_qc;
    float *anc_values;
    float *anc_uncert;
};

// Points scattered over a large grid miss the caches on every corner. While a
// point is interpolated, the grid lines of a point a few places further on
// are fetched: its cell guessed from evenly spaced axes and clamped to the
// grid. The guess only decides what is fetched, never a result.
constexpr int32_t kPrefetchAhead = 8;
constexpr int32_t kPrefetchMinPoints = 16;

class Prefetch {
public:
    Prefetch(const Grid &g, const AxisFacts &f, bool on) : m_(g.m) {
        if (!on) return;
        on_ = true;
        lat0_ = f.lat_first;
        lon0_ = f.lon_first;
        rows_per_degree_ = f.rows_per_degree;
        cols_per_degree_ = f.cols_per_degree;
        max_row_ = static_cast<float>(g.n - 2);
        max_col_ = static_cast<float>(g.m - 1);
    }

    // The guess's steps per degree on each axis.
    static float rows_per_degree(const float *lat, int32_t n) {
        return static_cast<float>(n - 1) / (lat[0] - lat[n - 1]);
    }
    static float cols_per_degree(const float *lon, int32_t m) {
        return static_cast<float>(m - 1) / (lon[m - 1] - lon[0]);
    }

    // Offset of the guessed north-west corner of (phi, lam) in the grid; -1 when
    // prefetching is off. Comparisons written so that NaN lands on 0.
    std::ptrdiff_t position(float phi, float lam) const {
        if (!on_) return -1;
        float r = (lat0_ - phi) * rows_per_degree_;
        float c = (lam - lon0_) * cols_per_degree_;
        r = r > 0.0f ? r : 0.0f;
        r = r < max_row_ ? r : max_row_;
        c = c > 0.0f ? c : 0.0f;
        c = c < max_col_ ? c : max_col_;
        return static_cast<std::ptrdiff_t>(static_cast<int32_t>(r)) * m_ +
               static_cast<int32_t>(c);
    }

    // Fetches both rows of the cell at that offset.
    template <class T>
    [[gnu::always_inline]] void fetch(const T *grid, std::ptrdiff_t at) const {
        if (at < 0) return;
        __builtin_prefetch(grid + at);
        __builtin_prefetch(grid + at + m_);
    }

private:
    int32_t m_;
    bool on_ = false;
    float lat0_ = 0.0f;
    float lon0_ = 0.0f;
    float rows_per_degree_ = 0.0f;
    float cols_per_degree_ = 0.0f;
    float max_row_ = 0.0f;
    float max_col_ = 0.0f;
};

constexpr float kInf = std::numeric_limits<float>::infinity();

// A latitude more than this beyond either pole is not a place on the globe.
constexpr float kPoleLimit = 90.001f;

// True for a latitude on the globe: within kPoleLimit of the equator (NaN is not).
inline bool on_globe_lat(float phi) { return std::fabs(phi) <= kPoleLimit; }

// True for a finite longitude (NaN is not).
inline bool finite_lon(float lam) {
    return std::fabs(lam) <= std::numeric_limits<float>::max();
}

// True when a grid closes the globe: its first column, one turn on, would follow
// the last one a step later. Axes accumulated in float (1/3 or 0.3 degree steps)
// miss the exact equality by a few thousandths of a step, so a closure within
// 1% of a step counts; axes that close exactly are found by the equality.
inline bool closes_globe(float lon_first, float lon_last, float step) {
    const float closure = (lon_first + 360.0f) - step;
    return closure == lon_last || std::fabs(closure - lon_last) <= 0.01f * std::fabs(step);
}

// The longitudes of a grid: its axis, whether points beyond it take the wrap
// cell, and the convention it is given in: -180..180 unless it reaches east of
// 180 from a first column at or east of 0 (then 0..360).
struct LonFrame {
    float first;
    float last;
    bool wraps;
    bool short_of_a_turn;    // wraps, and spans less than 360 degrees
    double convention_west;  // -180 or 0: the convention spans [west, west + 360]
};

inline LonFrame lon_frame(float first, float last, bool wraps) {
    const bool from_zero = first >= 0.0f && last > 180.0f;
    return {first, last, wraps, wraps && last - first < 360.0f, from_zero ? 0.0 : -180.0};
}

// True for a longitude in the wrap cell's reach, [last - 360, first + 360].
inline bool in_wrap_reach(float lam, const LonFrame &f) {
    return lam >= f.last - 360.0f && lam <= f.first + 360.0f;
}

// west + (x - west) modulo 360, in [west, west + 360).
inline double turned(double x, double west) {
    double r = std::fmod(x - west, 360.0);
    if (r < 0.0) r += 360.0;
    return west + r;
}

// The longitude at which a point outside the axis is sampled. A longitude is
// an angle, so it is moved by whole turns into the axis when a turn reaches
// it. Otherwise it lies beyond the grid's edges; given in the wrap cell's reach
// ([last - 360, first + 360], when the grid wraps) or in the grid's convention,
// it is kept as it is (its bits too), else moved into the convention, so that
// it is sampled exactly as the same point given in the grid's own convention.
// The frame comes by value, so that the locator's state never has its address
// taken.
[[gnu::noinline]] float beyond_axis(float lam, const LonFrame f) {
    // Short of a turn, no point of the reach outside the axis lies in the axis
    // a turn away: the common case of points near the date line is decided
    // without turning.
    if (f.short_of_a_turn && in_wrap_reach(lam, f)) return lam;
    const double in = turned(lam, f.first);
    if (in <= f.last) {
        const float moved = static_cast<float>(in);
        if (moved >= f.first && moved <= f.last) return moved;
    }
    if (f.wraps && in_wrap_reach(lam, f)) return lam;
    if (lam >= f.convention_west && lam <= f.convention_west + 360.0) return lam;
    return static_cast<float>(turned(lam, f.convention_west));
}

// The longitude a point's time distances are taken at: itself in -180..180,
// else the same place inside that range (whole turns removed, exactly).
inline float time_lon(float lam) {
    if (lam >= -180.0f && lam <= 180.0f) return lam;
    return std::remainder(lam, 360.0f);
}

// Fits are made once per cell, not once per point. Inlined: the points of a
// cell go through the blocks, and a call that returns the fit through memory
// costs a scan-order request more than the larger loop.
[[gnu::always_inline]] inline SetFit fit_cell(const ParmKernel &pk, const float *f, float dx,
                                              float dy, float dd) {
    return fit_corners(pk, f, dx, dy, dd);
}

AxisFacts axis_facts(const float *lat, int32_t n, const float *lon, int32_t m) {
    AxisFacts f;
    f.lat_first = lat[0];
    f.lat_last = lat[n - 1];
    f.lon_first = lon[0];
    f.lon_last = lon[m - 1];
    f.closed = closes_globe(lon[0], lon[m - 1], lon[1] - lon[0]);
    // A latitude axis within the poles' reach holds no latitude off the globe.
    f.lat_on_globe = on_globe_lat(f.lat_first) && on_globe_lat(f.lat_last);
    f.rows = CellSearch<true>::shape(lat, n);
    f.cols = CellSearch<false>::shape(lon, m);
    f.rows_per_degree = Prefetch::rows_per_degree(lat, n);
    f.cols_per_degree = Prefetch::cols_per_degree(lon, m);
    return f;
}

// A point without a value: flag -1, value and uncertainty 0.
inline void no_value(const Outputs &out, int32_t i) {
    out.anc_values[i] = 0.0f;
    out.anc_uncert[i] = 0.0f;
    out.anc_qc[i] = -1;
}

// ---------------------------------------------------------------------------
// Step 1, locate: the cell of a point on the axes.

// The cell a point is sampled in, as locate leaves it. Corners are numbered as
// in the kernel: 1 and 4 on row1, 2 and 3 on row2; 1 and 2 on col1, 3 and 4 on
// col3.
struct PointCell {
    float lon;     // the longitude the point is sampled at (see beyond_axis)
    int32_t row1;
    int32_t row2;  // row1 again beyond the latitude axis: a cell of no height
    int32_t col1;
    int32_t col3;
    int32_t side;  // kWrapWest or kWrapEast on the wrap cell, else kNotWrapped
    bool in_lat_axis;  // the row search found row1 (else the edge row was taken)
    bool in_lon_axis;  // the column search found col3 (at lon, moved or not)
};

// The bounds of an inner cell of walked axes: a later point lies in the same
// cell exactly when lat_north >= phi > lat_south and lon_west <= lam < lon_east
// (on the last row and column the far bound is included, written as a strict
// bound one float further on); NaN fails the tests.
struct CellBounds {
    float lat_north;
    float lat_south;
    float lon_west;
    float lon_east;

    bool holds(float phi, float lam) const {
        return (phi <= lat_north) & (phi > lat_south) & (lam >= lon_west) & (lam < lon_east);
    }
};

// Finds each point's cell: inside the axes by the cell searches (which start
// from the last point's cell, or from the memo's for the first point), beyond
// them the edge row, the wrap cell or the extrapolated edge cell, and tells
// points off the globe. Keeps whether the last point jumped more than a cell.
class CellLocator {
public:
    CellLocator(const Grid &g, const AxisFacts &facts, bool wrap_outside, bool walk_rows,
                bool walk_cols, int32_t start_row, int32_t start_col)
        : lat_(g.lat), lon_(g.lon), n_(g.n), m_(g.m), lat_first_(facts.lat_first),
          lat_last_(facts.lat_last), lon_first_(facts.lon_first), lon_last_(facts.lon_last),
          lat_axis_on_globe_(facts.lat_on_globe), wrap_outside_(wrap_outside),
          frame_(lon_frame(facts.lon_first, facts.lon_last, wrap_outside)),
          rows_(g.lat, g.n, walk_rows, start_row, facts.rows),
          cols_(g.lon, g.m, walk_cols, start_col, facts.cols),
          runs_(rows_.walks() && cols_.walks() && facts.lat_on_globe) {}

    // Places the point (phi, lam) in its cell; false for a point off the
    // globe (a latitude that is not a number or lies beyond a pole, a
    // longitude that is not finite), which gets no value. Such coordinates
    // fail the range tests of the axes (written so that NaN fails them too),
    // so the points inside the grid pay nothing more.
    [[gnu::always_inline]] bool locate(float phi, float lam, PointCell &at) {
        // Rows: beyond the latitude axis the edge row on the point's
        // hemisphere side, giving a cell of no height.
        at.in_lat_axis = phi <= lat_first_ && phi >= lat_last_;
        if (!at.in_lat_axis) [[unlikely]] {
            if (!on_globe_lat(phi)) return false;
            at.row1 = at.row2 = phi > 0.0f ? 0 : n_ - 1;
        } else {
            if (!lat_axis_on_globe_ && !on_globe_lat(phi)) [[unlikely]] return false;
            at.row1 = rows_.find(phi);
            at.row2 = at.row1 + 1;
            scattered_ = rows_.far();
        }

        // Columns: corner 1 on col1, corner 3 on col3.
        at.col1 = 0;
        at.col3 = 0;
        bool wrap = false;
        at.in_lon_axis = true;
        if (!(lam >= lon_first_ && lam <= lon_last_)) [[unlikely]] {
            if (!finite_lon(lam)) return false;
            // From here on the point is sampled at this longitude (xp, the time
            // distances and the date-line rules alike).
            lam = beyond_axis(lam, frame_);
            at.in_lon_axis = lam >= lon_first_ && lam <= lon_last_;
            if (at.in_lon_axis) {
                // Moved into the axis by whole turns.
            } else if (wrap_outside_) {
                // The wrap cell joins the first and the last column.
                at.col1 = 0;
                at.col3 = m_ - 1;
                wrap = true;
            } else if (lam < lon_first_) {
                at.col1 = 1;  // the first cell, extrapolated westward
                at.col3 = 0;
            } else {
                at.col1 = m_ - 2;  // the last cell, extrapolated eastward
                at.col3 = m_ - 1;
            }
        }
        if (at.in_lon_axis) {
            at.col3 = cols_.find(lam);  // the western column
            at.col1 = at.col3 + 1;
            scattered_ = scattered_ || cols_.far();
        }
        at.lon = lam;
        // On the wrap cell the side of the date line follows the sign of the
        // longitude.
        at.side = wrap ? (lam < 0.0f ? kWrapWest : kWrapEast) : kNotWrapped;
        return true;
    }

    // True when the last point placed by a search jumped more than a cell:
    // points that follow each other closely have their grid lines in the
    // caches already, and scattered points rarely share a cell with the next.
    bool scattered() const { return scattered_; }

    // True when a point just placed in `at` is followed by a run: both axes
    // are walked, the latitude axis lies on the globe (so that the cell's
    // bounds also place a point inside both axes), the cell is found by both
    // searches and the point did not jump to it.
    bool starts_run(const PointCell &at) const {
        return runs_ && at.in_lon_axis && at.in_lat_axis && !scattered_;
    }

    // The bounds of the cell of a point for which starts_run holds.
    CellBounds bounds(const PointCell &at) const {
        CellBounds b;
        b.lat_north = lat_[at.row1];
        b.lat_south =
            at.row1 == n_ - 2 ? std::nextafter(lat_[at.row2], -kInf) : lat_[at.row2];
        b.lon_west = lon_[at.col3];
        b.lon_east = at.col3 == m_ - 2 ? std::nextafter(lon_[at.col1], kInf) : lon_[at.col1];
        return b;
    }

    // The last cell found on each axis, where the next request's search starts.
    int32_t last_row() const { return rows_.last(); }
    int32_t last_col() const { return cols_.last(); }

private:
    const float *lat_;
    const float *lon_;
    int32_t n_;
    int32_t m_;
    float lat_first_;
    float lat_last_;
    float lon_first_;
    float lon_last_;
    bool lat_axis_on_globe_;
    bool wrap_outside_;  // points beyond the longitude axis take the wrap cell
    LonFrame frame_;
    CellSearch<true> rows_;
    CellSearch<false> cols_;
    bool runs_;  // both axes walked, the latitude axis on the globe
    bool scattered_ = true;
};

// ---------------------------------------------------------------------------
// Step 2, gather: the corners of a cell in both files.

// Reads a cell's corner coordinates and each file's corner values with their
// quality. A corner whose quality byte is QC_MISSING takes the parameter's
// missing value (below its range), which the kernel's fit repairs like any
// corner out of range; in climatology mode file2 and the quality grids are
// not read and no corner counts as missing.
template <class T, bool kClim>
struct CornerReader {
    const T *grid1;
    const T *grid2;
    const uint8_t *qc1;
    const uint8_t *qc2;
    const float *lat;
    const float *lon;
    int32_t m;
    // TOMS and OMI ozone on the wrap cell: one column serves all four corners,
    // the one on the point's side of the date line.
    bool single_column;
    float missing;

    void gather(const PointCell &at, CellCorners &c) const {
        c.lat1 = lat[at.row1];
        c.lat2 = lat[at.row2];
        c.lon1 = lon[at.col1];
        c.lon3 = lon[at.col3];

        const bool wrap = at.side != kNotWrapped;
        int32_t value_col1 = at.col1;
        int32_t value_col3 = at.col3;
        if (single_column && wrap) value_col1 = value_col3 = at.lon < 0.0f ? at.col1 : at.col3;
        const std::ptrdiff_t row1 = static_cast<std::ptrdiff_t>(at.row1) * m;
        const std::ptrdiff_t row2 = static_cast<std::ptrdiff_t>(at.row2) * m;
        const std::ptrdiff_t pos[4] = {row1 + value_col1, row2 + value_col1, row2 + value_col3,
                                       row1 + value_col3};
        if constexpr (kClim) {
            for (int k = 0; k < 4; ++k) c.file1[k] = corner_float(grid1[pos[k]], kUnread, missing);
        } else {
            for (int k = 0; k < 4; ++k) {
                c.file1[k] = corner_float(grid1[pos[k]], qc1[pos[k]], missing);
                c.file2[k] = corner_float(grid2[pos[k]], qc2[pos[k]], missing);
            }
        }

        // Bring the wrap cell's longitudes to the point's side of the date line.
        if (wrap) {
            if (at.lon < 0.0f) {
                if (c.lon1 > 0.0f) c.lon1 -= 360.0f;
                if (c.lon3 > 0.0f) c.lon3 -= 360.0f;
            } else {
                if (c.lon1 < 0.0f) c.lon1 += 360.0f;
                if (c.lon3 < 0.0f) c.lon3 += 360.0f;
            }
        }
    }

    // Fetches the grid lines of a cell a few points on (see Prefetch). Always
    // inlined: a call of a function that only prefetches counts as one
    // without effect, and the compiler drops it.
    [[gnu::always_inline]] void prefetch(const Prefetch &ahead, std::ptrdiff_t at) const {
        ahead.fetch(grid1, at);
        if constexpr (!kClim) {
            ahead.fetch(grid2, at);
            ahead.fetch(qc1, at);
            ahead.fetch(qc2, at);
        }
    }
};

// The corner coordinates of the cell, as the caller reads them in clat and clon.
inline void write_corner_coords(const Outputs &out, const CellCorners &c) {
    out.clat[0] = c.lat1;
    out.clat[1] = c.lat2;
    out.clat[2] = c.lat2;
    out.clat[3] = c.lat1;
    out.clon[0] = c.lon1;
    out.clon[1] = c.lon1;
    out.clon[2] = c.lon3;
    out.clon[3] = c.lon3;
}

// ---------------------------------------------------------------------------
// Blocks of eight points: the points of a run tested against the cell's bounds
// in one compare and evaluated together, each lane doing the operations of the
// scalar code for its point in the same order (no contraction, no FMA), so
// that every result has the same bits.

// True when the blocks run: built with them, on a processor with AVX2.
bool blocks_available() {
#if GETANC_BLOCKS
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
#else
    return false;
#endif
}

// A surface's coefficients as a block takes them.
struct Plane {
    float l;
    float h;
    float m;
    float g1;
};

inline Plane plane_of(const SetFit &f) { return {f.l, f.h, f.m, f.g1}; }

// What a block takes of the run's cell: its bounds, corner 1, the surfaces of
// file1 and (mode 112) file2, the request's time weights, the range and
// default of the time step, and the flag of the cell's points. Plain floats
// without padding, filled member by member: made once per cell (in
// climatology mode b, the weights and the range stay unset and unread).
struct BlockRun {
    CellBounds bounds;
    float lat1;
    float lon1;
    Plane a;
    Plane b;
    double w1;
    double w2;
    float lo;
    float hi;
    float dflt;
    int16_t flag;
};

#if GETANC_BLOCKS
#define GETANC_AVX2 [[gnu::target("avx2,no-fma")]]

// fold_lon, lane by lane: the two tests exclude each other, NaN passes through.
GETANC_AVX2 inline __m256 fold_lon8(__m256 d) {
    const __m256 west = _mm256_sub_ps(d, _mm256_set1_ps(360.0f));
    const __m256 east = _mm256_add_ps(d, _mm256_set1_ps(360.0f));
    d = _mm256_blendv_ps(d, west, _mm256_cmp_ps(d, _mm256_set1_ps(180.0f), _CMP_GT_OQ));
    return _mm256_blendv_ps(d, east, _mm256_cmp_ps(d, _mm256_set1_ps(-180.0f), _CMP_LT_OQ));
}

// eval_plane, lane by lane: ((xp * l + h) * yp) + (xp * m + g1).
GETANC_AVX2 inline __m256 eval_plane8(const Plane &f, __m256 xp, __m256 yp) {
    const __m256 cross = _mm256_mul_ps(
        _mm256_add_ps(_mm256_mul_ps(xp, _mm256_set1_ps(f.l)), _mm256_set1_ps(f.h)), yp);
    const __m256 along = _mm256_add_ps(_mm256_mul_ps(xp, _mm256_set1_ps(f.m)), _mm256_set1_ps(f.g1));
    return _mm256_add_ps(cross, along);
}

// The weighted sum of time_value for four lanes, in double as there.
GETANC_AVX2 inline __m128 blend4(__m128 v1, __m128 v2, __m256d w1, __m256d w2) {
    return _mm256_cvtpd_ps(
        _mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(v1), w1), _mm256_mul_pd(_mm256_cvtps_pd(v2), w2)));
}

// Evaluates the points after point i that lie within the run's cell, eight at
// a time while eight points follow; returns the index of the last point
// evaluated. The caller's scalar loop takes over from there: it meets the
// point that left the cell, or the last fewer than eight points.
template <bool kTime>
GETANC_AVX2 int32_t run_blocks(int32_t i, int32_t npts, const float *lat_pts,
                               const float *lon_pts, const BlockRun &r, float *values,
                               float *uncert, int16_t *flags) {
    const __m256 north = _mm256_set1_ps(r.bounds.lat_north);
    const __m256 south = _mm256_set1_ps(r.bounds.lat_south);
    const __m256 west = _mm256_set1_ps(r.bounds.lon_west);
    const __m256 east = _mm256_set1_ps(r.bounds.lon_east);
    const __m256 lat1 = _mm256_set1_ps(r.lat1);
    const __m256 lon1 = _mm256_set1_ps(r.lon1);
    const __m128i flag = _mm_set1_epi16(r.flag);
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    while (i + 8 < npts) {
        const __m256 p = _mm256_loadu_ps(lat_pts + i + 1);
        const __m256 l = _mm256_loadu_ps(lon_pts + i + 1);
        // CellBounds::holds; NaN fails every test.
        const __m256 in = _mm256_and_ps(
            _mm256_and_ps(_mm256_cmp_ps(p, north, _CMP_LE_OQ), _mm256_cmp_ps(p, south, _CMP_GT_OQ)),
            _mm256_and_ps(_mm256_cmp_ps(l, west, _CMP_GE_OQ), _mm256_cmp_ps(l, east, _CMP_LT_OQ)));
        const auto mask = static_cast<unsigned>(_mm256_movemask_ps(in));
        if ((mask & 1u) == 0) return i;
        const __m256 xp = fold_lon8(_mm256_sub_ps(l, lon1));
        const __m256 yp = _mm256_sub_ps(p, lat1);
        const __m256 s1 = eval_plane8(r.a, xp, yp);
        __m256 v = s1;
        __m256 u = _mm256_setzero_ps();
        if constexpr (kTime) {
            // time_value: both in range, the weighted sum and |s1 - s2|; one,
            // its value; none, the default.
            const __m256 lo = _mm256_set1_ps(r.lo);
            const __m256 hi = _mm256_set1_ps(r.hi);
            const __m256 dflt = _mm256_set1_ps(r.dflt);
            const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
            const __m256d w1 = _mm256_set1_pd(r.w1);
            const __m256d w2 = _mm256_set1_pd(r.w2);
            const __m256 s2 = eval_plane8(r.b, xp, yp);
            const __m256 ok1 = _mm256_and_ps(_mm256_cmp_ps(lo, s1, _CMP_LE_OQ),
                                             _mm256_cmp_ps(s1, hi, _CMP_LE_OQ));
            const __m256 ok2 = _mm256_and_ps(_mm256_cmp_ps(lo, s2, _CMP_LE_OQ),
                                             _mm256_cmp_ps(s2, hi, _CMP_LE_OQ));
            const __m256 both = _mm256_and_ps(ok1, ok2);
            const __m256 sum =
                _mm256_set_m128(blend4(_mm256_extractf128_ps(s1, 1), _mm256_extractf128_ps(s2, 1), w1, w2),
                                blend4(_mm256_castps256_ps128(s1), _mm256_castps256_ps128(s2), w1, w2));
            v = _mm256_blendv_ps(dflt, s2, ok2);
            v = _mm256_blendv_ps(v, s1, ok1);
            v = _mm256_blendv_ps(v, sum, both);
            u = _mm256_and_ps(both, _mm256_and_ps(_mm256_sub_ps(s1, s2), magnitude));
        }
        if (mask == 0xffu) {
            _mm256_storeu_ps(values + i + 1, v);
            _mm256_storeu_ps(uncert + i + 1, u);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(flags + i + 1), flag);
            i += 8;
            continue;
        }
        // The points before the first one outside the cell.
        const int k = __builtin_ctz(~mask);
        const __m256i first_k = _mm256_cmpgt_epi32(_mm256_set1_epi32(k), lane);
        _mm256_maskstore_ps(values + i + 1, first_k, v);
        _mm256_maskstore_ps(uncert + i + 1, first_k, u);
        for (int j = 1; j <= k; ++j) flags[i + j] = r.flag;
        return i + k;
    }
    return i;
}
#endif

// Blocks of a run for as long as they can, when they run (see run_blocks).
template <bool kTime>
inline int32_t blocks(int32_t i, int32_t npts, const float *lat_pts, const float *lon_pts,
                      const BlockRun &r, float *values, float *uncert, int16_t *flags) {
#if GETANC_BLOCKS
    if (blocks_available())
        return run_blocks<kTime>(i, npts, lat_pts, lon_pts, r, values, uncert, flags);
#else
    (void)npts, (void)lat_pts, (void)lon_pts, (void)r, (void)values, (void)uncert, (void)flags;
#endif
    return i;
}

// ---------------------------------------------------------------------------
// Step 3, evaluate: the kernel at each point.

// Fits the surfaces through a cell's corners in each file (again only when
// the cell's inputs differ from the last fitted cell's in some bit), then gives
// each point of the cell its value in space (mode 110) or in space and time
// (mode 112), its uncertainty and its flag, with the time weights of the
// point's distances (worked out again only when the distances change).
template <bool kClim>
class PointEvaluator {
public:
    PointEvaluator(const ParmKernel &pk, const Times &t, const Outputs &out, bool lon_axis_finite)
        : pk_(pk), off1_(t.off1), rate1_(t.rate1), off2_(t.off2), rate2_(t.rate2),
          values_(out.anc_values), uncert_(out.anc_uncert), flags_(out.anc_qc),
          // With both rates zero the distances are the same at every finite
          // longitude: rate * lam is a zero, and a zero added to the offset
          // gives the offset, or a zero of either sign when the offset is
          // one, which neither the zero test of the mode nor the weights
          // (magnitudes) tell apart. The mode and the weights are then the
          // request's, taken once. Every point sampled has a finite longitude
          // when both ends of the axis are finite (points beyond the axis are
          // sampled at finite longitudes).
          fixed_dt_(t.rate1 == 0.0 && t.rate2 == 0.0 && lon_axis_finite),
          fixed_space_only_(space_only(kClim, t.off1, t.off2)) {
        if (fixed_dt_ && !fixed_space_only_) {
            weights_ = time_weights(off1_, off2_);
            weights_dt1_ = off1_;
            weights_dt2_ = off2_;
            have_weights_ = true;
        }
    }

    // Takes the surfaces the memo kept of the last cell of the request before,
    // when they were fitted for this parameter and mode: the first cell of
    // this request takes them again when its inputs are the same in every bit.
    // True when it did.
    bool take_kept_surfaces(const AxisMemo &memo, int16_t parm_flag) {
        if (!(memo.fits_known && memo.fits_parm == parm_flag && memo.fits_clim == kClim))
            return false;
        fitted_in_ = memo.fits_in;
        fit1_ = memo.fit1;
        fit2_ = memo.fit2;
        set_flags();
        have_fits_ = true;
        return true;
    }

    // Leaves the surfaces fitted in this request to the memo (the memo's own
    // stay when none was).
    void keep_surfaces(AxisMemo &memo, int16_t parm_flag) const {
        if (!refitted_) return;
        memo.fits_known = true;
        memo.fits_parm = parm_flag;
        memo.fits_clim = kClim;
        memo.fits_in = fitted_in_;
        memo.fit1 = fit1_;
        memo.fit2 = fit2_;
    }

    // The surfaces through a cell's corners depend on the corner values and
    // the cell's coordinates alone: a cell whose inputs equal the last fitted
    // cell's in every bit shares its surfaces.
    void fit(const CellCorners &c) {
        if (have_fits_ && fitted_in_.same_as(c, kClim)) return;
        const float dx = fold_lon(c.lon3 - c.lon1);
        const float dy = c.lat2 - c.lat1;
        const float dd = dy * dx;
        // A copy of the kernel's parameters goes out by address, so that the
        // evaluator's own state never has its address taken.
        const ParmKernel pk = pk_;
        fit1_ = fit_cell(pk, c.file1, dx, dy, dd);
        if constexpr (!kClim) fit2_ = fit_cell(pk, c.file2, dx, dy, dd);
        set_flags();
        fitted_in_.keep(c, kClim);
        have_fits_ = true;
        refitted_ = true;
    }

    // Value, uncertainty and flag of point i at (phi, lam) from corner 1 of the
    // fitted cell, at (lat1, lon1).
    [[gnu::always_inline]] void point(int32_t i, float phi, float lam, float lat1, float lon1) {
        const float xp = fold_lon(lam - lon1);
        const float yp = phi - lat1;
        if constexpr (kClim) {
            values_[i] = eval_set(fit1_, xp, yp);
            uncert_[i] = 0.0f;
            flags_[i] = static_cast<int16_t>(flag_space_only_);
        } else {
            bool so = fixed_space_only_;
            if (!fixed_dt_) {
                // The distances follow the place: a longitude beyond
                // -180..180 is taken at its own place inside it, so that
                // both spellings of a point near the date line agree.
                const double lam_d = time_lon(lam);
                const double dt1 = rate1_ * lam_d + off1_;
                const double dt2 = rate2_ * lam_d + off2_;
                so = space_only(false, dt1, dt2);
                // Equal distances (== also joins -0 and +0, whose magnitudes
                // are equal) give equal weights.
                if (!so && (!have_weights_ || !(dt1 == weights_dt1_ && dt2 == weights_dt2_))) {
                    weights_ = time_weights(dt1, dt2);
                    weights_dt1_ = dt1;
                    weights_dt2_ = dt2;
                    have_weights_ = true;
                }
            }
            if (so) {
                values_[i] = eval_set(fit1_, xp, yp);
                uncert_[i] = 0.0f;
                flags_[i] = static_cast<int16_t>(flag_space_only_);
            } else {
                const float s1 = eval_set(fit1_, xp, yp);
                const float s2 = eval_set(fit2_, xp, yp);
                float v;
                float u;
                time_value(s1, s2, weights_, pk_.lo, pk_.hi, pk_.dflt, v, u);
                values_[i] = v;
                uncert_[i] = u;
                flags_[i] = static_cast<int16_t>(flag_space_time_);
            }
        }
    }

    // Evaluates the points after point i that lie within the bounds of its
    // cell, without a search (see CellLocator::starts_run); returns the index
    // of the last point evaluated. The common cells, their surfaces and the
    // request's time weights are taken in locals: the operations of point for
    // a surface in each file (or file1's in climatology mode).
    [[gnu::always_inline]] int32_t run(int32_t i, int32_t npts, const float *lat_pts,
                                       const float *lon_pts, const CellBounds &bounds,
                                       float lat1, float lon1) {
        auto each = [&](auto point_at) {
            while (i + 1 < npts) {
                const float p = lat_pts[i + 1];
                const float l = lon_pts[i + 1];
                if (!bounds.holds(p, l)) break;
                ++i;
                point_at(i, p, l);
            }
        };
        auto any_surface = [&](int32_t k, float p, float l) { point(k, p, l, lat1, lon1); };
        float *const values = values_;
        float *const uncert = uncert_;
        int16_t *const flags = flags_;
        if constexpr (kClim) {
            if (fit1_.plane) {
                const SetFit a = fit1_;
                const auto flag = static_cast<int16_t>(flag_space_only_);
                BlockRun r;
                r.bounds = bounds;
                r.lat1 = lat1;
                r.lon1 = lon1;
                r.a = plane_of(a);
                r.flag = flag;
                i = blocks<false>(i, npts, lat_pts, lon_pts, r, values, uncert, flags);
                each([&, a, flag, lon1, lat1](int32_t k, float p, float l) {
                    values[k] = eval_plane(a, fold_lon(l - lon1), p - lat1);
                    uncert[k] = 0.0f;
                    flags[k] = flag;
                });
            } else {
                each(any_surface);
            }
        } else {
            if (fixed_dt_ && !fixed_space_only_ && fit1_.plane && fit2_.plane) {
                const SetFit a = fit1_;
                const SetFit b = fit2_;
                const TimeWeights tw = weights_;
                const float lo = pk_.lo;
                const float hi = pk_.hi;
                const float dflt = pk_.dflt;
                const auto flag = static_cast<int16_t>(flag_space_time_);
                BlockRun r;
                r.bounds = bounds;
                r.lat1 = lat1;
                r.lon1 = lon1;
                r.a = plane_of(a);
                r.b = plane_of(b);
                r.w1 = tw.w1;
                r.w2 = tw.w2;
                r.lo = lo;
                r.hi = hi;
                r.dflt = dflt;
                r.flag = flag;
                i = blocks<true>(i, npts, lat_pts, lon_pts, r, values, uncert, flags);
                each([&, a, b, tw, lo, hi, dflt, flag, lon1, lat1](int32_t k, float p, float l) {
                    const float xp = fold_lon(l - lon1);
                    const float yp = p - lat1;
                    float v;
                    float u;
                    time_value(eval_plane(a, xp, yp), eval_plane(b, xp, yp), tw, lo, hi, dflt, v,
                               u);
                    values[k] = v;
                    uncert[k] = u;
                    flags[k] = flag;
                });
            } else {
                each(any_surface);
            }
        }
        return i;
    }

private:
    // The flags of the points of the fitted cell: file1's in mode 110, either
    // file's in mode 112.
    void set_flags() {
        flag_space_only_ = fit1_.flag;
        flag_space_time_ = (fit1_.flag == 1 || fit2_.flag == 1) ? 1 : 0;
    }

    const ParmKernel pk_;
    // The request's time distances: offset + rate * longitude in each file.
    const double off1_;
    const double rate1_;
    const double off2_;
    const double rate2_;
    // Kept apart from Outputs: the stores through them would otherwise make
    // the compiler fetch the pointers again for every point.
    float *const values_;
    float *const uncert_;
    int16_t *const flags_;
    const bool fixed_dt_;          // every point has the request's distances (see above)
    const bool fixed_space_only_;  // and those distances give mode 110

    // Time weights of the last pair of distances: unless the distances vary
    // with longitude, every point has the same pair.
    TimeWeights weights_{0.0, 0.0};
    double weights_dt1_ = 0.0;
    double weights_dt2_ = 0.0;
    bool have_weights_ = false;

    // The surfaces fitted through the last fitted cell, with its inputs.
    CellCorners fitted_in_{};
    SetFit fit1_{};
    SetFit fit2_{};
    int32_t flag_space_only_ = 0;
    int32_t flag_space_time_ = 0;
    bool have_fits_ = false;
    bool refitted_ = false;  // fitted in this request: the memo's surfaces are replaced
};

// ---------------------------------------------------------------------------

// The sampler for grids of T (int16 ozone, float otherwise), in climatology
// mode (kClim: file2 and the quality grids are not read) or near-real-time
// mode: for each point, locate its cell, gather the cell's corners when the
// cell changed, and evaluate the point; the points that follow in the same
// inner cell are evaluated at once.
template <class T, bool kClim>
void sample(int16_t parm_flag, int32_t npts, const float *lat_pts, const float *lon_pts,
            const Grid &g, const Times &t, const uint8_t *qc1, const uint8_t *qc2, const T *grid1,
            const T *grid2, int32_t toms_flag, const Outputs &out, AxisMemo *memo) {
    // Worked out once per geometry when there is a memo.
    AxisFacts own_facts;
    if (memo == nullptr) {
        own_facts = axis_facts(g.lat, g.n, g.lon, g.m);
    } else if (!memo->known) {
        memo->facts = axis_facts(g.lat, g.n, g.lon, g.m);
    }
    const AxisFacts &facts = memo != nullptr ? memo->facts : own_facts;

    // Walked axes: each point's cell search starts from the previous point's
    // cell (and the request's first from where the memo's request ended).
    bool walk_rows = false;
    bool walk_cols = false;
    int32_t start_row = 0;
    int32_t start_col = 0;
    if (memo == nullptr) {
        const bool walk = npts >= kWalkMinPoints;
        walk_rows = walk && monotone<true>(g.lat, g.n);
        walk_cols = walk && monotone<false>(g.lon, g.m);
    } else {
        if (!memo->known) {
            memo->lat_monotone = monotone<true>(g.lat, g.n);
            memo->lon_monotone = monotone<false>(g.lon, g.m);
            memo->known = true;
        }
        walk_rows = memo->lat_monotone;
        walk_cols = memo->lon_monotone;
        start_row = memo->row;
        start_col = memo->col;
    }
    const bool wrap_outside = facts.closed || toms_flag == 0;
    CellLocator cells(g, facts, wrap_outside, walk_rows, walk_cols, start_row, start_col);

    const ParmKernel pk = parm_kernel(parm_flag);
    const CornerReader<T, kClim> corners{
        grid1, grid2, qc1, qc2, g.lat, g.lon, g.m,
        parm_flag == GETANC_OZONE && toms_flag == 0, pk.missing};

    PointEvaluator<kClim> points(pk, t, out,
                                 finite_lon(facts.lon_first) && finite_lon(facts.lon_last));
    // The cell of the last point, whose corners were gathered and fitted.
    CurrentCell current;
    // The same grids as the call before on this memo: its last cell is still
    // this request's, with the surfaces fitted through it.
    if (memo != nullptr && points.take_kept_surfaces(*memo, parm_flag) && memo->grids != 0 &&
        memo->cell_grids == memo->grids)
        current = memo->cell;

    const Prefetch ahead(g, facts, npts >= kPrefetchMinPoints);

    for (int32_t i = 0; i < npts; ++i) {
        if (cells.scattered() && i + kPrefetchAhead < npts)
            corners.prefetch(ahead, ahead.position(lat_pts[i + kPrefetchAhead],
                                                   lon_pts[i + kPrefetchAhead]));
        const float phi = lat_pts[i];
        PointCell at;
        if (!cells.locate(phi, lon_pts[i], at)) {
            no_value(out, i);
            continue;
        }

        // Points that follow each other in one cell share everything the cell
        // gives: its coordinates, its corner values and the surfaces through
        // them.
        if (!current.same(at.row1, at.row2, at.col1, at.col3, at.side)) {
            CellCorners c;
            corners.gather(at, c);
            write_corner_coords(out, c);
            points.fit(c);
            current.keep(at.row1, at.row2, at.col1, at.col3, at.side, c.lat1, c.lon1);
        }
        points.point(i, phi, at.lon, current.lat1, current.lon1);

        if (cells.starts_run(at))
            i = points.run(i, npts, lat_pts, lon_pts, cells.bounds(at), current.lat1,
                           current.lon1);
    }
    if (memo != nullptr) {
        memo->row = cells.last_row();
        memo->col = cells.last_col();
        memo->cell = current;
        memo->cell_grids = memo->grids;
        points.keep_surfaces(*memo, parm_flag);
    }
}

// Both entries: memo null for extract_data_pts.
void sample_entry(int16_t clim_flag, int16_t parm_flag, int16_t npts, const float *lat_pts,
                  const float *lon_pts, const float *lat, double off1, double rate1, double off2,
                  double rate2, const float *lon, const int32_t dims[2], const uint8_t *qc1,
                  const uint8_t *qc2, const void *data1, const void *data2, int32_t toms_flag,
                  float *clat, float *clon, int16_t *anc_qc, float *anc_values,
                  float *anc_uncert, AxisMemo *memo, bool float_ozone = false) {
    if (npts <= 0) return;
    const Grid g{dims[0], dims[1], lat, lon};
    // The bisections and the longitude step need two entries on each axis.
    if (g.n < 2 || g.m < 2) return;
    const Times t{off1, rate1, off2, rate2};
    const Outputs out{clat, clon, anc_qc, anc_values, anc_uncert};
    const bool clim = clim_flag == 1;

    if (parm_flag == GETANC_OZONE && !float_ozone) {
        const auto *d1 = static_cast<const int16_t *>(data1);
        const auto *d2 = static_cast<const int16_t *>(data2);
        if (clim) {
            sample<int16_t, true>(parm_flag, npts, lat_pts, lon_pts, g, t, qc1, qc2, d1, d2,
                                  toms_flag, out, memo);
        } else {
            sample<int16_t, false>(parm_flag, npts, lat_pts, lon_pts, g, t, qc1, qc2, d1, d2,
                                   toms_flag, out, memo);
        }
    } else {
        const auto *d1 = static_cast<const float *>(data1);
        const auto *d2 = static_cast<const float *>(data2);
        if (clim) {
            sample<float, true>(parm_flag, npts, lat_pts, lon_pts, g, t, qc1, qc2, d1, d2,
                                toms_flag, out, memo);
        } else {
            sample<float, false>(parm_flag, npts, lat_pts, lon_pts, g, t, qc1, qc2, d1, d2,
                                 toms_flag, out, memo);
        }
    }
}

}  // namespace

namespace getanc::interp {

bool sampler_blocks() { return blocks_available(); }

void sample_points(int16_t clim_flag, int16_t parm_flag, int16_t npts, const float *lat_pts,
                   const float *lon_pts, const float *lat, double off1, double rate1, double off2,
                   double rate2, const float *lon, const int32_t dims[2], const uint8_t *qc1,
                   const uint8_t *qc2, const void *data1, const void *data2, int32_t toms_flag,
                   float *clat, float *clon, int16_t *anc_qc, float *anc_values,
                   float *anc_uncert, AxisMemo &memo) {
    sample_entry(clim_flag, parm_flag, npts, lat_pts, lon_pts, lat, off1, rate1, off2, rate2, lon,
                 dims, qc1, qc2, data1, data2, toms_flag, clat, clon, anc_qc, anc_values,
                 anc_uncert, &memo);
}

void sample_float_points(int16_t parm_flag, int16_t npts, const float *lat_pts, const float *lon_pts,
                         const float *lat, double off1, double off2, const float *lon,
                         const int32_t dims[2], const uint8_t *qc1, const uint8_t *qc2,
                         const float *data1, const float *data2, float *clat, float *clon,
                         int16_t *anc_qc, float *anc_values, float *anc_uncert, AxisMemo &memo) {
    sample_entry(0, parm_flag, npts, lat_pts, lon_pts, lat, off1, 0.0, off2, 0.0, lon, dims, qc1, qc2,
                 data1, data2, -1, clat, clon, anc_qc, anc_values, anc_uncert, &memo, true);
}

}  // namespace getanc::interp

extern "C" void extract_data_pts(int16_t clim_flag, int16_t parm_flag, int16_t npts,
                                 const float *lat_pts, const float *lon_pts, const float *lat,
                                 double off1, double rate1, double off2, double rate2,
                                 const float *lon, const int32_t dims[2], const uint8_t *qc1,
                                 const uint8_t *qc2, const void *data1, const void *data2,
                                 int32_t toms_flag, float *clat, float *clon, int16_t *anc_qc,
                                 float *anc_values, float *anc_uncert) {
    sample_entry(clim_flag, parm_flag, npts, lat_pts, lon_pts, lat, off1, rate1, off2, rate2, lon,
                 dims, qc1, qc2, data1, data2, toms_flag, clat, clon, anc_qc, anc_values,
                 anc_uncert, nullptr);
}
