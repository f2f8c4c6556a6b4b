// The space and time interpolation kernel: bilinear interpolation within one
// grid cell, with the repair of corners whose values lie outside the valid
// range; linear interpolation in time between two files by the magnitudes of
// their time distances; and the driver that chains the two by a mode code.
//
// Corners are numbered 1 to 4: 1 = (first latitude, first longitude),
// 2 = (second latitude, first longitude), 3 = (second latitude, second
// longitude), 4 = (first latitude, second longitude). Every argument comes by
// address. Arithmetic is single precision except the time weights (double).
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "getanc.h"

namespace {

// Mode codes: the character codes of p, n, e and y.
constexpr int32_t kSpaceThenTime = 112;
constexpr int32_t kSpaceOnly = 110;
constexpr int32_t kTimeOnly = 101;
constexpr int32_t kTimeThenSpace = 121;

// Sets the mode 112 carries through its per-file spatial results.
constexpr int32_t kMaxSets = 15;

// Below this magnitude a cell extent counts as zero and its slope term as 0.
constexpr float kTiny = 1e-9f;

// Weight of each corner in the out-of-range code ncc.
constexpr int32_t kCornerCode[4] = {1, 10, 100, 1000};

// Repair tables, one column per out-of-range pattern; row 1 is the ncc value
// that selects the column, the other rows name corners (1 to 4).
// One corner bad: it takes the mean of the corners in rows 2 and 3.
constexpr int32_t n1[4][3] = {{1, 2, 4}, {10, 1, 3}, {100, 2, 4}, {1000, 1, 3}};
// Two corners bad: the corner in row 2 takes the value of the corner in row 4,
// then the corner in row 3 that of the corner in row 5.
constexpr int32_t n2[6][5] = {{11, 1, 2, 4, 3},   {101, 1, 3, 4, 2},  {1001, 1, 4, 2, 3},
                              {110, 2, 3, 1, 4},  {1010, 2, 4, 3, 1}, {1100, 3, 4, 2, 1}};
// Three corners bad: row 2 names the one valid corner, whose value is the result.
constexpr int32_t n3[4][2] = {{111, 4}, {1110, 1}, {1101, 2}, {1011, 3}};

// Folds a longitude difference beyond +-180 back by one turn. Subtracting 360
// above 180 and adding 360 below -180 keeps the eastward sense of the
// difference, so xp and dx, folded alike, stay signed the same way.
inline float fold_lon(float d) {
    if (d > 180.0f) return d - 360.0f;
    if (d < -180.0f) return d + 360.0f;
    return d;
}

// Bilinear value of the (repaired) corners g at (xp, yp) from corner 1.
inline float bilinear(const float g[4], float xp, float yp, float dx, float dy, float dd) {
    const float m = std::fabs(dx) <= kTiny ? 0.0f : (g[3] - g[0]) / dx;
    const float h = std::fabs(dy) <= kTiny ? 0.0f : (g[1] - g[0]) / dy;
    const float l = std::fabs(dd) <= kTiny ? 0.0f : (((g[0] - g[1]) + g[2]) - g[3]) / dd;
    return ((xp * l + h) * yp) + (xp * m + g[0]);
}

}  // namespace

extern "C" {

void spaceint_(const float *pt, const float *clat, const float *clon, const float *fval,
               const int32_t *ncorn, const int32_t *nset, const float *mimx,
               const float *dflt, float *fout, int32_t *int_bad) {
    const float xp = fold_lon(pt[1] - clon[0]);
    const float yp = pt[0] - clat[0];
    const float dx = fold_lon(clon[2] - clon[0]);
    const float dy = clat[2] - clat[0];
    const float dd = dy * dx;
    const float lo = mimx[0];
    const float hi = mimx[1];
    const std::ptrdiff_t stride = *ncorn;
    const int32_t sets = *nset;

    int32_t flag = 0;
    for (int32_t j = 0; j < sets; ++j) {
        // Set j starts at element j * ncorn; its first four values are the corners.
        const float *set = fval + j * stride;
        float g[4] = {set[0], set[1], set[2], set[3]};
        int32_t ncc = 0;
        int32_t nng = 0;
        for (int k = 0; k < 4; ++k) {
            if (g[k] < lo || g[k] > hi) {
                ncc += kCornerCode[k];
                ++nng;
            }
        }

        flag = 0;
        float result = 0.0f;
        switch (nng) {
        case 0:
            result = bilinear(g, xp, yp, dx, dy, dd);
            break;
        case 1:
            for (const auto &c : n1) {
                if (c[0] == ncc) {
                    const int bad = static_cast<int>(&c - n1);
                    g[bad] = (g[c[1] - 1] + g[c[2] - 1]) * 0.5f;
                    break;
                }
            }
            result = bilinear(g, xp, yp, dx, dy, dd);
            break;
        case 2:
            for (const auto &c : n2) {
                if (c[0] == ncc) {
                    g[c[1] - 1] = g[c[3] - 1];
                    g[c[2] - 1] = g[c[4] - 1];
                    break;
                }
            }
            result = bilinear(g, xp, yp, dx, dy, dd);
            break;
        case 3:
            for (const auto &c : n3) {
                if (c[0] == ncc) {
                    result = g[c[1] - 1];
                    break;
                }
            }
            break;
        default:
            result = dflt[j];
            flag = 1;
            break;
        }
        fout[j] = result;
    }
    *int_bad = flag;
}

void timeint_(const float *f1, const float *f2, const double *dt1, const double *dt2,
              const int32_t *ncorn, const int32_t *nset, const float *mimx,
              const float *dflt, float *fout, float *unc, const int32_t *ldim,
              const int32_t * /*ldim2: part of the interface, not needed here*/) {
    // Only the magnitudes of the distances matter; the nearer file weighs more.
    const double a1 = std::fabs(*dt1);
    double a2 = std::fabs(*dt2);
    if (*dt1 == 0.0 && *dt2 == 0.0) a2 = 1.0;
    double w1 = a2 / (a1 + a2);
    double w2 = a1 / (a1 + a2);
    if (w1 >= 1.0) {
        w2 = 0.0;
    } else if (w2 >= 1.0) {
        w1 = 0.0;
    }

    const float lo = mimx[0];
    const float hi = mimx[1];
    const std::ptrdiff_t nc = *ncorn;
    const std::ptrdiff_t ld = *ldim;
    const int32_t sets = *nset;
    for (int32_t j = 0; j < sets; ++j) {
        for (std::ptrdiff_t k = 0; k < nc; ++k) {
            const float v1 = f1[j * nc + k];
            const float v2 = f2[j * nc + k];
            // Valid: min <= v <= max, both ends included.
            const bool ok1 = lo <= v1 && v1 <= hi;
            const bool ok2 = lo <= v2 && v2 <= hi;
            float out;
            float u = 0.0f;
            if (ok1 && ok2) {
                out = static_cast<float>(static_cast<double>(v1) * w1 +
                                         static_cast<double>(v2) * w2);
                u = std::fabs(v1 - v2);
            } else if (ok1) {
                out = v1;
            } else if (ok2) {
                out = v2;
            } else {
                out = dflt[j];
            }
            fout[j * ld + k] = out;
            unc[j * ld + k] = u;
        }
    }
}

void dataintp_(const float *pt, const float *clat, const float *clon, const float *f1,
               const double *dt1, const float *f2, const double *dt2,
               const int32_t *ncorn, const int32_t *nset, const float *vrange,
               const float *dflt, const int32_t *mode, float *fwork, float *fout,
               float *unc, int32_t *int_bad, const int32_t *ldim, const int32_t *ldim2) {
    *int_bad = 0;
    float mimx[2];
    if (vrange[1] < vrange[0]) {
        mimx[0] = vrange[1];
        mimx[1] = vrange[0];
    } else {
        mimx[0] = vrange[0];
        mimx[1] = vrange[1];
    }

    if (*mode == kSpaceThenTime) {
        // The per-file spatial results hold kMaxSets values: refuse more sets
        // than that rather than write past them.
        if (*nset > kMaxSets) {
            *int_bad = 1;
            return;
        }
        float fout1[kMaxSets];
        float fout2[kMaxSets];
        int32_t int_bad1 = 0;
        int32_t int_bad2 = 0;
        spaceint_(pt, clat, clon, f1, ncorn, nset, mimx, dflt, fout1, &int_bad1);
        spaceint_(pt, clat, clon, f2, ncorn, nset, mimx, dflt, fout2, &int_bad2);
        const int32_t one = 1;
        timeint_(fout1, fout2, dt1, dt2, &one, nset, mimx, dflt, fout, unc, ldim, ldim2);
        *int_bad = (int_bad1 == 1 || int_bad2 == 1) ? 1 : 0;
        return;
    }

    const std::ptrdiff_t zeroed = static_cast<std::ptrdiff_t>(*nset) * *ldim;
    for (std::ptrdiff_t i = 0; i < zeroed; ++i) unc[i] = 0.0f;

    switch (*mode) {
    case kSpaceOnly:
        spaceint_(pt, clat, clon, f1, ncorn, nset, mimx, dflt, fout, int_bad);
        break;
    case kTimeOnly:
        timeint_(f1, f2, dt1, dt2, ncorn, nset, mimx, dflt, fout, unc, ldim, ldim2);
        break;
    case kTimeThenSpace:
        // Per-corner time results go to fwork with ncorn as the stride.
        timeint_(f1, f2, dt1, dt2, ncorn, nset, mimx, dflt, fwork, unc, ncorn, nset);
        spaceint_(pt, clat, clon, fwork, ncorn, nset, mimx, dflt, fout, int_bad);
        break;
    default:
        break;
    }
}

}  // extern "C"
