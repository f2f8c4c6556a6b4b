// The space and time interpolation kernel: bilinear interpolation within one
// grid cell, with the repair of corners whose values lie outside the valid
// range; linear interpolation in time between two files by the magnitudes of
// their time distances; and the driver that chains the two by a mode code.
//
// Corners are numbered 1 to 4: 1 = (first latitude, first longitude),
// 2 = (second latitude, first longitude), 3 = (second latitude, second
// longitude), 4 = (first latitude, second longitude). Every argument comes by
// address. Arithmetic is single precision except the time weights (double).
#include <cstddef>
#include <cstdint>

#include "getanc.h"
#include "interp/kernel_ops.hpp"

namespace {

// Mode codes: the character codes of p, n, e and y.
constexpr int32_t kSpaceThenTime = 112;
constexpr int32_t kSpaceOnly = 110;
constexpr int32_t kTimeOnly = 101;
constexpr int32_t kTimeThenSpace = 121;

// Sets the mode 112 carries through its per-file spatial results.
constexpr int32_t kMaxSets = 15;

}  // namespace

using namespace getanc::interp;

extern "C" {

void spaceint_(const float *pt, const float *clat, const float *clon, const float *fval,
               const int32_t *ncorn, const int32_t *nset, const float *mimx,
               const float *dflt, float *fout, int32_t *int_bad) {
    const CellOffsets cell = cell_offsets(pt[0], pt[1], clat[0], clon[0], clat[2], clon[2]);
    const float lo = mimx[0];
    const float hi = mimx[1];
    const std::ptrdiff_t stride = *ncorn;
    const int32_t sets = *nset;

    int32_t flag = 0;
    for (int32_t j = 0; j < sets; ++j) {
        // Set j starts at element j * ncorn; its first four values are the corners.
        fout[j] = space_set(fval + j * stride, cell, lo, hi, dflt[j], flag);
    }
    *int_bad = flag;
}

void timeint_(const float *f1, const float *f2, const double *dt1, const double *dt2,
              const int32_t *ncorn, const int32_t *nset, const float *mimx,
              const float *dflt, float *fout, float *unc, const int32_t *ldim,
              const int32_t * /*ldim2: part of the interface, not needed here*/) {
    // Only the magnitudes of the distances matter; the nearer file weighs more.
    const TimeWeights w = time_weights(*dt1, *dt2);
    const float lo = mimx[0];
    const float hi = mimx[1];
    const std::ptrdiff_t nc = *ncorn;
    const std::ptrdiff_t ld = *ldim;
    const int32_t sets = *nset;
    for (int32_t j = 0; j < sets; ++j) {
        for (std::ptrdiff_t k = 0; k < nc; ++k) {
            // Valid: min <= v <= max, both ends included.
            time_value(f1[j * nc + k], f2[j * nc + k], w, lo, hi, dflt[j], fout[j * ld + k],
                       unc[j * ld + k]);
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
        // No step ran and fout holds nothing: flagged like a point without a value.
        *int_bad = 1;
        break;
    }
}

}  // extern "C"
