// The point sampler: places every point in a grid cell (or the cell that
// stands in for it beyond the grid's edges and across the date line), gathers
// the corner values and quality bytes of both files and the time distances at
// the point's longitude, and produces its value, uncertainty and flag with the
// per-parameter set-up and the kernel (the operations of interpolate and
// dataintp_, called directly).
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "getanc.h"
#include "interp/cell_search.hpp"
#include "interp/point_setup.hpp"
#include "interp/sampler.hpp"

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
    void fetch(const T *grid, std::ptrdiff_t at) const {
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
[[gnu::noinline]] float beyond_axis(float lam, const LonFrame &f) {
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

// Fits are made once per cell, not once per point: kept out of line, so that
// the per-point loop stays small.
[[gnu::noinline]] SetFit fit_cell(const ParmKernel &pk, const float f[4], float dx, float dy,
                                  float dd) {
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

// The sampler for grids of T (int16 ozone, float otherwise), in climatology
// mode (kClim: file2 and the quality grids are not read) or near-real-time mode.
template <class T, bool kClim>
void sample(int16_t parm_flag, int32_t npts, const float *lat_pts, const float *lon_pts,
            const Grid &g, const Times &t, const uint8_t *qc1, const uint8_t *qc2, const T *grid1,
            const T *grid2, int32_t toms_flag, const Outputs &out, AxisMemo *memo) {
    const int32_t n = g.n;
    const int32_t m = g.m;
    const float *lat = g.lat;
    const float *lon = g.lon;

    // Worked out once per geometry when there is a memo.
    AxisFacts own_facts;
    if (memo == nullptr) {
        own_facts = axis_facts(lat, n, lon, m);
    } else if (!memo->known) {
        memo->facts = axis_facts(lat, n, lon, m);
    }
    const AxisFacts &facts = memo != nullptr ? memo->facts : own_facts;
    const bool wrap_outside = facts.closed || toms_flag == 0;
    // TOMS and OMI ozone on the wrap cell: one column serves all four corners.
    const bool single_column = parm_flag == GETANC_OZONE && toms_flag == 0;
    const float lat_first = facts.lat_first;
    const float lat_last = facts.lat_last;
    const float lon_first = facts.lon_first;
    const float lon_last = facts.lon_last;
    const LonFrame frame = lon_frame(lon_first, lon_last, wrap_outside);
    const bool lat_axis_on_globe = facts.lat_on_globe;
    const ParmKernel pk = parm_kernel(parm_flag);
    // Kept in locals: the loop's stores through the output pointers would
    // otherwise make the compiler fetch them again for every point.
    const double off1 = t.off1;
    const double rate1 = t.rate1;
    const double off2 = t.off2;
    const double rate2 = t.rate2;
    float *const values = out.anc_values;
    float *const uncert = out.anc_uncert;
    int16_t *const flags = out.anc_qc;

    bool walk_rows = false;
    bool walk_cols = false;
    int32_t start_row = 0;
    int32_t start_col = 0;
    if (memo == nullptr) {
        const bool walk = npts >= kWalkMinPoints;
        walk_rows = walk && monotone<true>(lat, n);
        walk_cols = walk && monotone<false>(lon, m);
    } else {
        if (!memo->known) {
            memo->lat_monotone = monotone<true>(lat, n);
            memo->lon_monotone = monotone<false>(lon, m);
            memo->known = true;
        }
        walk_rows = memo->lat_monotone;
        walk_cols = memo->lon_monotone;
        start_row = memo->row;
        start_col = memo->col;
    }
    CellSearch<true> rows(lat, n, walk_rows, start_row, facts.rows);
    CellSearch<false> cols(lon, m, walk_cols, start_col, facts.cols);

    const Prefetch ahead(g, facts, npts >= kPrefetchMinPoints);

    // Time weights of the last pair of distances: unless the distances vary
    // with longitude, every point has the same pair.
    double last_dt1 = 0.0;
    double last_dt2 = 0.0;
    TimeWeights w{0.0, 0.0};
    bool have_weights = false;
    // With both rates zero the distances are the same at every finite
    // longitude: rate * lam is a zero, and a zero added to the offset gives the
    // offset, or a zero of either sign when the offset is one, which neither
    // the zero test of the mode nor the weights (magnitudes) tell apart. The
    // mode and the weights are then the request's, taken once. Every point
    // sampled has a finite longitude when both ends of the axis are finite
    // (points beyond the axis are sampled at finite longitudes).
    const bool fixed_dt = rate1 == 0.0 && rate2 == 0.0 && finite_lon(lon_first) &&
                          finite_lon(lon_last);
    const bool fixed_space_only = space_only(kClim, off1, off2);
    if (fixed_dt && !fixed_space_only) {
        w = time_weights(off1, off2);
        last_dt1 = off1;
        last_dt2 = off2;
        have_weights = true;
    }

    // The last cell's inputs and the surfaces fitted through its corners.
    CellInputs last_in;
    SetFit fit1{};
    SetFit fit2{};
    bool have_fits = false;
    bool refitted = false;  // fitted in this request: the memo's fits are replaced
    // The last cell of the request before, when its surfaces were fitted for
    // this parameter and mode: the first cell of this one takes them again
    // when its inputs are the same in every bit.
    if (memo != nullptr && memo->fits_known && memo->fits_parm == parm_flag &&
        memo->fits_clim == kClim) {
        last_in = memo->fits_in;
        fit1 = memo->fit1;
        fit2 = memo->fit2;
        have_fits = true;
    }
    CurrentCell cell;
    // The same grids as the call before on this memo: its last cell is still
    // this request's, with the surfaces fitted through it.
    if (have_fits && memo->grids != 0 && memo->cell_grids == memo->grids) cell = memo->cell;
    // The flag of the current cell's points: file1's in mode 110, either
    // file's in mode 112 (set with the fits).
    int32_t flag_space = fit1.flag;
    int32_t flag_time = (fit1.flag == 1 || fit2.flag == 1) ? 1 : 0;

    // Value, uncertainty and flag of point i at (phi, lam) in the current cell.
    auto evaluate = [&](int32_t i, float phi, float lam) {
        const float xp = fold_lon(lam - cell.lon_a);
        const float yp = phi - cell.lat1;
        if constexpr (kClim) {
            values[i] = eval_set(fit1, xp, yp);
            uncert[i] = 0.0f;
            flags[i] = static_cast<int16_t>(flag_space);
        } else {
            bool so = fixed_space_only;
            if (!fixed_dt) {
                // The distances follow the place: a longitude beyond
                // -180..180 is taken at its own place inside it, so that
                // both spellings of a point near the date line agree.
                const double lam_d = time_lon(lam);
                const double dt1 = rate1 * lam_d + off1;
                const double dt2 = rate2 * lam_d + off2;
                so = space_only(false, dt1, dt2);
                // Equal distances (== also joins -0 and +0, whose magnitudes
                // are equal) give equal weights.
                if (!so && (!have_weights || !(dt1 == last_dt1 && dt2 == last_dt2))) {
                    w = time_weights(dt1, dt2);
                    last_dt1 = dt1;
                    last_dt2 = dt2;
                    have_weights = true;
                }
            }
            if (so) {
                values[i] = eval_set(fit1, xp, yp);
                uncert[i] = 0.0f;
                flags[i] = static_cast<int16_t>(flag_space);
            } else {
                const float s1 = eval_set(fit1, xp, yp);
                const float s2 = eval_set(fit2, xp, yp);
                float v;
                float u;
                time_value(s1, s2, w, pk.lo, pk.hi, pk.dflt, v, u);
                values[i] = v;
                uncert[i] = u;
                flags[i] = static_cast<int16_t>(flag_time);
            }
        }
    };

    // Runs: when both axes are walked and the latitude axis lies on the globe,
    // a point is in the cell (r, c) found for the point before exactly when
    // lat[r] >= phi > lat[r + 1] and lon[c] <= lam < lon[c + 1] (on the last
    // row and column the far bound is included, written as a strict bound
    // one float further on), which also places it inside both axes; NaN fails
    // the tests. The points that follow in the same cell are then evaluated
    // without the search and the cell test, as the full path would.
    const bool runs = rows.walks() && cols.walks() && lat_axis_on_globe;

    // Whether the last point jumped more than a cell: points that follow each
    // other closely have their grid lines in the caches already.
    bool scattered = true;

    for (int32_t i = 0; i < npts; ++i) {
        if (scattered && i + kPrefetchAhead < npts) {
            const std::ptrdiff_t at =
                ahead.position(lat_pts[i + kPrefetchAhead], lon_pts[i + kPrefetchAhead]);
            ahead.fetch(grid1, at);
            if constexpr (!kClim) {
                ahead.fetch(grid2, at);
                ahead.fetch(qc1, at);
                ahead.fetch(qc2, at);
            }
        }
        const float phi = lat_pts[i];
        float lam = lon_pts[i];

        // A point off the globe (a latitude that is not a number or lies
        // beyond a pole, a longitude that is not finite) gets no value. Such
        // coordinates fail the range tests of the axes (written so that NaN
        // fails them too), so the points inside the grid pay nothing more.

        // Rows: beyond the latitude axis the edge row on the point's
        // hemisphere side, giving a cell of no height.
        int32_t r1;
        int32_t r2;
        const bool in_lat_axis = phi <= lat_first && phi >= lat_last;
        if (!in_lat_axis) [[unlikely]] {
            if (!on_globe_lat(phi)) {
                no_value(out, i);
                continue;
            }
            r1 = r2 = phi > 0.0f ? 0 : n - 1;
        } else {
            if (!lat_axis_on_globe && !on_globe_lat(phi)) [[unlikely]] {
                no_value(out, i);
                continue;
            }
            r1 = rows.find(phi);
            r2 = r1 + 1;
            scattered = rows.far();
        }

        // Columns: corner 1 on column ca, corner 3 on column cb.
        int32_t ca = 0;
        int32_t cb = 0;
        bool wrap = false;
        bool inside = true;
        if (!(lam >= lon_first && lam <= lon_last)) [[unlikely]] {
            if (!finite_lon(lam)) {
                no_value(out, i);
                continue;
            }
            // From here on the point is sampled at this longitude (xp, the time
            // distances and the date-line rules alike).
            lam = beyond_axis(lam, frame);
            inside = lam >= lon_first && lam <= lon_last;
            if (inside) {
                // Moved into the axis by whole turns.
            } else if (wrap_outside) {
                // The wrap cell joins the first and the last column.
                ca = 0;
                cb = m - 1;
                wrap = true;
            } else if (lam < lon_first) {
                ca = 1;  // the first cell, extrapolated westward
                cb = 0;
            } else {
                ca = m - 2;  // the last cell, extrapolated eastward
                cb = m - 1;
            }
        }
        if (inside) {
            cb = cols.find(lam);  // the western column
            ca = cb + 1;
            scattered = scattered || cols.far();
        }

        // Points that follow each other in one cell share everything the cell
        // gives: its coordinates, its corner values and the surfaces through
        // them. On the wrap cell the side of the date line (and, for single-
        // column ozone, the column read) follows the sign of the longitude.
        const int32_t side = wrap ? (lam < 0.0f ? 1 : 2) : 0;
        if (!cell.same(r1, r2, ca, cb, side)) {
            const float lat1 = lat[r1];
            const float lat2 = lat[r2];
            float lon_a = lon[ca];
            float lon_b = lon[cb];

            int32_t va = ca;
            int32_t vb = cb;
            if (single_column && wrap) va = vb = lam < 0.0f ? ca : cb;
            const std::ptrdiff_t row1 = static_cast<std::ptrdiff_t>(r1) * m;
            const std::ptrdiff_t row2 = static_cast<std::ptrdiff_t>(r2) * m;
            const std::ptrdiff_t pos[4] = {row1 + va, row2 + va, row2 + vb, row1 + vb};

            // Corner values as the kernel sees them; in climatology mode no
            // quality byte is read and none counts as missing.
            float f1[4];
            float f2[4];
            if constexpr (kClim) {
                for (int k = 0; k < 4; ++k)
                    f1[k] = corner_float(grid1[pos[k]], kUnread, pk.missing);
            } else {
                for (int k = 0; k < 4; ++k) {
                    f1[k] = corner_float(grid1[pos[k]], qc1[pos[k]], pk.missing);
                    f2[k] = corner_float(grid2[pos[k]], qc2[pos[k]], pk.missing);
                }
            }

            // Bring the wrap cell's longitudes to the point's side of the date line.
            if (wrap) {
                if (lam < 0.0f) {
                    if (lon_a > 0.0f) lon_a -= 360.0f;
                    if (lon_b > 0.0f) lon_b -= 360.0f;
                } else {
                    if (lon_a < 0.0f) lon_a += 360.0f;
                    if (lon_b < 0.0f) lon_b += 360.0f;
                }
            }
            out.clat[0] = lat1;
            out.clat[1] = lat2;
            out.clat[2] = lat2;
            out.clat[3] = lat1;
            out.clon[0] = lon_a;
            out.clon[1] = lon_a;
            out.clon[2] = lon_b;
            out.clon[3] = lon_b;

            // The surfaces through the cell's corners depend on the corner
            // values and the cell's coordinates alone: a cell whose inputs equal
            // the last cell's in every bit shares its surfaces.
            const float coord[4] = {lat1, lat2, lon_a, lon_b};
            if (!have_fits || !last_in.same_as(coord, f1, f2, kClim)) {
                const float dx = fold_lon(lon_b - lon_a);
                const float dy = lat2 - lat1;
                const float dd = dy * dx;
                fit1 = fit_cell(pk, f1, dx, dy, dd);
                if constexpr (!kClim) fit2 = fit_cell(pk, f2, dx, dy, dd);
                last_in.keep(coord, f1, f2, kClim);
                have_fits = true;
                refitted = true;
                flag_space = fit1.flag;
                flag_time = (fit1.flag == 1 || fit2.flag == 1) ? 1 : 0;
            }
            cell.keep(r1, r2, ca, cb, side, lat1, lon_a);
        }
        evaluate(i, phi, lam);

        // The points that follow in this cell, when it is an inner cell of
        // walked axes (see runs above) and the point did not jump to it:
        // scattered points rarely share a cell with the next one.
        if (runs && inside && in_lat_axis && !scattered) {
            const float lat_hi = lat[r1];
            const float lat_lo = r1 == n - 2 ? std::nextafter(lat[r2], -kInf) : lat[r2];
            const float lon_lo = lon[cb];
            const float lon_hi = cb == m - 2 ? std::nextafter(lon[ca], kInf) : lon[ca];
            auto run = [&](auto point) {
                while (i + 1 < npts) {
                    const float p = lat_pts[i + 1];
                    const float l = lon_pts[i + 1];
                    const bool in_cell =
                        (p <= lat_hi) & (p > lat_lo) & (l >= lon_lo) & (l < lon_hi);
                    if (!in_cell) break;
                    ++i;
                    point(i, p, l);
                }
            };
            // The common cells, their surfaces and the request's time weights
            // in locals: the operations of evaluate for a surface in each
            // file (or file1's in climatology mode).
            const float lon_a = cell.lon_a;
            const float lat1 = cell.lat1;
            if constexpr (kClim) {
                if (fit1.plane) {
                    const SetFit a = fit1;
                    const auto flag = static_cast<int16_t>(flag_space);
                    run([&, a, flag, lon_a, lat1](int32_t k, float p, float l) {
                        values[k] = eval_plane(a, fold_lon(l - lon_a), p - lat1);
                        uncert[k] = 0.0f;
                        flags[k] = flag;
                    });
                } else {
                    run(evaluate);
                }
            } else {
                if (fixed_dt && !fixed_space_only && fit1.plane && fit2.plane) {
                    const SetFit a = fit1;
                    const SetFit b = fit2;
                    const TimeWeights tw = w;
                    const float lo = pk.lo;
                    const float hi = pk.hi;
                    const float dflt = pk.dflt;
                    const auto flag = static_cast<int16_t>(flag_time);
                    run([&, a, b, tw, lo, hi, dflt, flag, lon_a, lat1](int32_t k, float p,
                                                                      float l) {
                        const float xp = fold_lon(l - lon_a);
                        const float yp = p - lat1;
                        float v;
                        float u;
                        time_value(eval_plane(a, xp, yp), eval_plane(b, xp, yp), tw, lo, hi,
                                   dflt, v, u);
                        values[k] = v;
                        uncert[k] = u;
                        flags[k] = flag;
                    });
                } else {
                    run(evaluate);
                }
            }
        }
    }
    if (memo != nullptr) {
        memo->row = rows.last();
        memo->col = cols.last();
        memo->cell = cell;
        memo->cell_grids = memo->grids;
        if (refitted) {
            memo->fits_known = true;
            memo->fits_parm = parm_flag;
            memo->fits_clim = kClim;
            memo->fits_in = last_in;
            memo->fit1 = fit1;
            memo->fit2 = fit2;
        }
    }
}

// Both entries: memo null for extract_data_pts.
void sample_entry(int16_t clim_flag, int16_t parm_flag, int16_t npts, const float *lat_pts,
                  const float *lon_pts, const float *lat, double off1, double rate1, double off2,
                  double rate2, const float *lon, const int32_t dims[2], const uint8_t *qc1,
                  const uint8_t *qc2, const void *data1, const void *data2, int32_t toms_flag,
                  float *clat, float *clon, int16_t *anc_qc, float *anc_values,
                  float *anc_uncert, AxisMemo *memo) {
    if (npts <= 0) return;
    const Grid g{dims[0], dims[1], lat, lon};
    // The bisections and the longitude step need two entries on each axis.
    if (g.n < 2 || g.m < 2) return;
    const Times t{off1, rate1, off2, rate2};
    const Outputs out{clat, clon, anc_qc, anc_values, anc_uncert};
    const bool clim = clim_flag == 1;

    if (parm_flag == GETANC_OZONE) {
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
