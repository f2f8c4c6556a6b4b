// The evaluation of the bit-identical floor: the tightest loop that gives
// every value, uncertainty and flag of getanc's sampler in every bit for a
// closed globe whose latitude axis runs from pole to pole and points on it
// (see simd_floor_bench.cpp). Shared by the cached floors and the cold ones
// (cold_floor_bench.cpp), which read the grids themselves first.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "interp/cell_search.hpp"
#include "interp/kernel_ops.hpp"
#include "interp/point_setup.hpp"

namespace bench::simd {

namespace gi = getanc::interp;


#define FLOOR_AVX2 [[gnu::target("avx2,no-fma")]]

// The grids of the fixture files as the cache holds them (ozone as int16),
// with their quality bytes (near-real-time files only).
template <class T>
struct FloorGrid {
    int32_t n = 0;
    int32_t m = 0;
    std::vector<float> lat;
    std::vector<float> lon;
    std::vector<T> g1;
    std::vector<T> g2;
    std::vector<uint8_t> q1;
    std::vector<uint8_t> q2;
};

// A point's cell as the sampler numbers it: corners 1 and 4 on row1, 2 and 3
// on row2, 1 and 2 on col1 (the eastern column inside the axis), 3 and 4 on
// col3; wrap: the cell joining the last column to the first, side: the
// point's side of the date line there.
struct Cell {
    int32_t row1;
    int32_t col1;
    int32_t col3;
    bool wrap;
    bool east;
};

// The fitted surfaces of a cell with corner 1, its bounds for points inside
// the axes, and the flag of its points.
struct Fitted {
    gi::SetFit f1;
    gi::SetFit f2;
    float lat1;
    float lon1;
    float north;
    float south;
    float west;
    float east;
    int16_t flag;
};

template <class T, bool kClim>
class Floor {
public:
    Floor(const FloorGrid<T> &g, int parm, double off1, double off2)
        : g_(g), pk_(gi::parm_kernel(static_cast<int16_t>(parm))),
          tw_(gi::time_weights(off1, off2)), rows_(gi::CellSearch<true>::shape(g.lat.data(), g.n)),
          cols_(gi::CellSearch<false>::shape(g.lon.data(), g.m)) {}

    // The cell of a point on the globe.
    Cell locate(float phi, float lam) const {
        Cell c{};
        c.row1 = find<true>(g_.lat.data(), g_.n, rows_, phi);
        if (lam >= g_.lon.front() && lam <= g_.lon.back()) {
            c.col3 = find<false>(g_.lon.data(), g_.m, cols_, lam);
            c.col1 = c.col3 + 1;
        } else {
            c.col1 = 0;
            c.col3 = g_.m - 1;
            c.wrap = true;
            c.east = !(lam < 0.0f);
        }
        return c;
    }

    // Corners, repair and fit of a cell.
    Fitted fit(const Cell &c) const {
        const int32_t m = g_.m;
        const int32_t row2 = c.row1 + 1;
        Fitted f;
        f.lat1 = g_.lat[c.row1];
        const float lat2 = g_.lat[row2];
        float lon1 = g_.lon[c.col1];
        float lon3 = g_.lon[c.col3];
        if (c.wrap) {
            if (!c.east) {
                if (lon1 > 0.0f) lon1 -= 360.0f;
                if (lon3 > 0.0f) lon3 -= 360.0f;
            } else {
                if (lon1 < 0.0f) lon1 += 360.0f;
                if (lon3 < 0.0f) lon3 += 360.0f;
            }
        }
        f.lon1 = lon1;
        const std::ptrdiff_t r1 = static_cast<std::ptrdiff_t>(c.row1) * m;
        const std::ptrdiff_t r2 = r1 + m;
        const std::ptrdiff_t pos[4] = {r1 + c.col1, r2 + c.col1, r2 + c.col3, r1 + c.col3};
        float v1[4];
        float v2[4];
        for (int k = 0; k < 4; ++k) {
            if constexpr (kClim) {
                v1[k] = static_cast<float>(g_.g1[pos[k]]);
            } else {
                v1[k] = gi::corner_float(g_.g1[pos[k]], g_.q1[pos[k]], pk_.missing);
                v2[k] = gi::corner_float(g_.g2[pos[k]], g_.q2[pos[k]], pk_.missing);
            }
        }
        const float dx = gi::fold_lon(lon3 - lon1);
        const float dy = lat2 - f.lat1;
        const float dd = dy * dx;
        f.f1 = gi::fit_corners(pk_, v1, dx, dy, dd);
        if constexpr (!kClim) f.f2 = gi::fit_corners(pk_, v2, dx, dy, dd);
        f.flag = static_cast<int16_t>(kClim ? f.f1.flag : (f.f1.flag == 1 || f.f2.flag == 1));
        // The bounds of an inner cell, the last row and column closed.
        f.north = f.lat1;
        f.south = c.row1 == g_.n - 2 ? std::nextafter(lat2, -INFINITY) : lat2;
        f.west = lon3;
        f.east = c.col3 == g_.m - 2 ? std::nextafter(lon1, INFINITY) : lon1;
        return f;
    }

    // One point of a fitted cell.
    void point(const Fitted &f, float phi, float lam, float *value, float *uncert,
               int16_t *flag) const {
        const float xp = gi::fold_lon(lam - f.lon1);
        const float yp = phi - f.lat1;
        const float s1 = gi::eval_set(f.f1, xp, yp);
        if constexpr (kClim) {
            *value = s1;
            *uncert = 0.0f;
        } else {
            gi::time_value(s1, gi::eval_set(f.f2, xp, yp), tw_, pk_.lo, pk_.hi, pk_.dflt, *value,
                           *uncert);
        }
        *flag = f.flag;
    }

    // Scan order: each point's cell found, then the points that follow in it
    // evaluated eight at a time.
    FLOOR_AVX2 void scan(int32_t npts, const float *la, const float *lo, float *values,
                         float *uncert, int16_t *flags) const {
        int32_t i = 0;
        while (i < npts) {
            const Cell c = locate(la[i], lo[i]);
            const Fitted f = fit(c);
            point(f, la[i], lo[i], values + i, uncert + i, flags + i);
            ++i;
            if (c.wrap) continue;
            const bool planes = f.f1.plane && (kClim || f.f2.plane);
            if (planes) i = blocks(f, i, npts, la, lo, values, uncert, flags);
            while (i < npts && la[i] <= f.north && la[i] > f.south && lo[i] >= f.west &&
                   lo[i] < f.east) {
                point(f, la[i], lo[i], values + i, uncert + i, flags + i);
                ++i;
            }
        }
    }

    // Random points: the cells of a block of eight found (rows and columns
    // guessed and checked in one pass) and their corners fetched, while the
    // block before is gathered, fitted and evaluated.
    FLOOR_AVX2 void random(int32_t npts, const float *la, const float *lo, float *values,
                           float *uncert, int16_t *flags) const {
        Cell cells[2][8];
        int32_t i = 0;
        int cur = 0;
        int32_t have = locate8(npts, la, lo, 0, cells[cur]);
        while (have > 0) {
            const int32_t next = i + have;
            const int32_t ahead = next < npts ? locate8(npts, la, lo, next, cells[cur ^ 1]) : 0;
            for (int32_t k = 0; k < have; ++k) {
                const Fitted f = fit(cells[cur][k]);
                point(f, la[i + k], lo[i + k], values + i + k, uncert + i + k, flags + i + k);
            }
            i = next;
            have = ahead;
            cur ^= 1;
        }
    }

private:
    template <bool Falling>
    static int32_t find(const float *a, int32_t n, const typename gi::CellSearch<Falling>::Shape &s,
                        float x) {
        gi::CellSearch<Falling> search(a, n, true, 0, s);
        return search.find(x);
    }

    // The cells of points at..at+7 (fewer at the end), their grid lines
    // fetched; rows and columns guessed for all eight at once, then checked
    // against the axes (the bisection for a guess that fails the check).
    FLOOR_AVX2 int32_t locate8(int32_t npts, const float *la, const float *lo, int32_t at,
                               Cell *out) const {
        const int32_t count = npts - at < 8 ? npts - at : 8;
        int32_t rows[8];
        int32_t cols[8];
        if (count == 8) {
            const __m256 p = _mm256_loadu_ps(la + at);
            const __m256 l = _mm256_loadu_ps(lo + at);
            __m256 r = _mm256_mul_ps(_mm256_sub_ps(_mm256_set1_ps(rows_.first), p),
                                     _mm256_set1_ps(rows_.per_unit));
            __m256 c = _mm256_mul_ps(_mm256_sub_ps(l, _mm256_set1_ps(cols_.first)),
                                     _mm256_set1_ps(cols_.per_unit));
            r = _mm256_min_ps(_mm256_max_ps(r, _mm256_setzero_ps()), _mm256_set1_ps(rows_.max_cell));
            c = _mm256_min_ps(_mm256_max_ps(c, _mm256_setzero_ps()), _mm256_set1_ps(cols_.max_cell));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(rows), _mm256_cvttps_epi32(r));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(cols), _mm256_cvttps_epi32(c));
        } else {
            for (int32_t k = 0; k < count; ++k) rows[k] = cols[k] = 0;
        }
        const float *lat = g_.lat.data();
        const float *lon = g_.lon.data();
        for (int32_t k = 0; k < count; ++k) {
            const float phi = la[at + k];
            const float lam = lo[at + k];
            Cell &c = out[k];
            int32_t r = rows[k];
            if (!(lat[r] >= phi && (r == g_.n - 2 || !(lat[r + 1] >= phi))))
                r = gi::bisect<true>(lat, g_.n, phi);
            c.row1 = r;
            if (lam >= lon[0] && lam <= lon[g_.m - 1]) {
                int32_t w = cols[k];
                if (!(lon[w] <= lam && (w == g_.m - 2 || !(lon[w + 1] <= lam))))
                    w = gi::bisect<false>(lon, g_.m, lam);
                c.col3 = w;
                c.col1 = w + 1;
                c.wrap = false;
                c.east = false;
            } else {
                c.col1 = 0;
                c.col3 = g_.m - 1;
                c.wrap = true;
                c.east = !(lam < 0.0f);
            }
            const std::ptrdiff_t pos = static_cast<std::ptrdiff_t>(c.row1) * g_.m + c.col3;
            prefetch(pos);
            prefetch(pos + g_.m);
        }
        return count;
    }

    void prefetch(std::ptrdiff_t pos) const {
        __builtin_prefetch(g_.g1.data() + pos);
        if constexpr (!kClim) {
            __builtin_prefetch(g_.g2.data() + pos);
            __builtin_prefetch(g_.q1.data() + pos);
            __builtin_prefetch(g_.q2.data() + pos);
        }
    }

    // The points after point i - 1 inside the cell f, eight at a time;
    // returns the index of the first point not evaluated.
    FLOOR_AVX2 int32_t blocks(const Fitted &f, int32_t i, int32_t npts, const float *la,
                              const float *lo, float *values, float *uncert,
                              int16_t *flags) const {
        const __m256 north = _mm256_set1_ps(f.north);
        const __m256 south = _mm256_set1_ps(f.south);
        const __m256 west = _mm256_set1_ps(f.west);
        const __m256 east = _mm256_set1_ps(f.east);
        while (i + 8 <= npts) {
            const __m256 p = _mm256_loadu_ps(la + i);
            const __m256 l = _mm256_loadu_ps(lo + i);
            const __m256 in = _mm256_and_ps(
                _mm256_and_ps(_mm256_cmp_ps(p, north, _CMP_LE_OQ), _mm256_cmp_ps(p, south, _CMP_GT_OQ)),
                _mm256_and_ps(_mm256_cmp_ps(l, west, _CMP_GE_OQ), _mm256_cmp_ps(l, east, _CMP_LT_OQ)));
            if (_mm256_movemask_ps(in) != 0xff) return i;
            __m256 d = _mm256_sub_ps(l, _mm256_set1_ps(f.lon1));
            d = _mm256_blendv_ps(d, _mm256_sub_ps(d, _mm256_set1_ps(360.0f)),
                                 _mm256_cmp_ps(d, _mm256_set1_ps(180.0f), _CMP_GT_OQ));
            const __m256 xp = _mm256_blendv_ps(d, _mm256_add_ps(d, _mm256_set1_ps(360.0f)),
                                               _mm256_cmp_ps(d, _mm256_set1_ps(-180.0f), _CMP_LT_OQ));
            const __m256 yp = _mm256_sub_ps(p, _mm256_set1_ps(f.lat1));
            const __m256 s1 = plane(f.f1, xp, yp);
            __m256 v = s1;
            __m256 u = _mm256_setzero_ps();
            if constexpr (!kClim) {
                const __m256 s2 = plane(f.f2, xp, yp);
                const __m256 lo_v = _mm256_set1_ps(pk_.lo);
                const __m256 hi_v = _mm256_set1_ps(pk_.hi);
                const __m256 ok1 = _mm256_and_ps(_mm256_cmp_ps(lo_v, s1, _CMP_LE_OQ),
                                                 _mm256_cmp_ps(s1, hi_v, _CMP_LE_OQ));
                const __m256 ok2 = _mm256_and_ps(_mm256_cmp_ps(lo_v, s2, _CMP_LE_OQ),
                                                 _mm256_cmp_ps(s2, hi_v, _CMP_LE_OQ));
                const __m256 both = _mm256_and_ps(ok1, ok2);
                const __m256d w1 = _mm256_set1_pd(tw_.w1);
                const __m256d w2 = _mm256_set1_pd(tw_.w2);
                const __m256 sum = _mm256_set_m128(
                    half(_mm256_extractf128_ps(s1, 1), _mm256_extractf128_ps(s2, 1), w1, w2),
                    half(_mm256_castps256_ps128(s1), _mm256_castps256_ps128(s2), w1, w2));
                v = _mm256_blendv_ps(_mm256_set1_ps(pk_.dflt), s2, ok2);
                v = _mm256_blendv_ps(v, s1, ok1);
                v = _mm256_blendv_ps(v, sum, both);
                u = _mm256_and_ps(both, _mm256_and_ps(_mm256_sub_ps(s1, s2),
                                                      _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff))));
            }
            _mm256_storeu_ps(values + i, v);
            _mm256_storeu_ps(uncert + i, u);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(flags + i), _mm_set1_epi16(f.flag));
            i += 8;
        }
        return i;
    }

    // The weighted sum of time_value for four points, in double.
    FLOOR_AVX2 static __m128 half(__m128 a, __m128 b, __m256d w1, __m256d w2) {
        return _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(a), w1),
                                             _mm256_mul_pd(_mm256_cvtps_pd(b), w2)));
    }

    FLOOR_AVX2 static __m256 plane(const gi::SetFit &s, __m256 xp, __m256 yp) {
        const __m256 cross = _mm256_mul_ps(
            _mm256_add_ps(_mm256_mul_ps(xp, _mm256_set1_ps(s.l)), _mm256_set1_ps(s.h)), yp);
        return _mm256_add_ps(cross, _mm256_add_ps(_mm256_mul_ps(xp, _mm256_set1_ps(s.m)),
                                                  _mm256_set1_ps(s.g1)));
    }

    const FloorGrid<T> &g_;
    const gi::ParmKernel pk_;
    const gi::TimeWeights tw_;
    const gi::CellSearch<true>::Shape rows_;
    const gi::CellSearch<false>::Shape cols_;
};

}  // namespace bench::simd
