// Per-parameter set-up of one point, shared by interpolate and by the point
// sampler: the parameter's valid range and default, corner values as floats
// with missing corners pushed below the range, the kernel's mode, and the
// kernel's operations for one value set of four corners.
#pragma once

#include <cstdint>

#include "getanc.h"
#include "interp/kernel_ops.hpp"

namespace getanc::interp {

struct ParmRange {
    float dflt;
    float min;
    float max;
};

// Rows 0..5 by parameter code; row 6 serves every other code.
inline constexpr ParmRange kRanges[7] = {
    {6.0f, -40.0f, 40.0f},       // z_wind
    {6.0f, -40.0f, 40.0f},       // m_wind
    {1013.0f, 850.0f, 1084.0f},  // press
    {50.0f, 0.0f, 200.0f},       // p_water
    {360.0f, 80.0f, 600.0f},     // ozone
    {80.0f, 0.0f, 100.0f},       // rel_hum
    {0.0f, -98.0f, 9999.99f},    // any other code
};

// What the kernel works with for one parameter: the range as the kernel orders
// it (smaller first), the default, and the value of a missing corner (min - 1).
struct ParmKernel {
    float lo;
    float hi;
    float dflt;
    float missing;
};

inline ParmKernel parm_kernel(int16_t parm_flag) {
    // Compared unsigned, so negative codes take the last row too.
    const uint16_t code = static_cast<uint16_t>(parm_flag);
    const ParmRange &p = kRanges[code < 6 ? code : 6];
    ParmKernel k;
    k.missing = p.min - 1.0f;
    k.dflt = p.dflt;
    if (p.max < p.min) {
        k.lo = p.max;
        k.hi = p.min;
    } else {
        k.lo = p.min;
        k.hi = p.max;
    }
    return k;
}

// A corner value as the kernel sees it: the missing-corner value when its
// quality byte is QC_MISSING, else its own value as a float.
template <class T>
inline float corner_float(T value, uint8_t qc, float missing) {
    return qc == QC_MISSING ? missing : static_cast<float>(value);
}

// The mode 110 (space only) applies in climatology mode and when both time
// distances are exactly zero; the mode 112 (space, then time) otherwise.
inline bool space_only(bool clim, double dt1, double dt2) {
    return clim || (dt1 == 0.0 && dt2 == 0.0);
}

// Fits of a cell's corner values of one set (see SetFit).
inline SetFit fit_corners(const ParmKernel &pk, const float f[4], float dx, float dy, float dd) {
    return fit_set(f, dx, dy, dd, pk.lo, pk.hi, pk.dflt);
}

// Mode 110 at the point (xp, yp) from corner 1: file1's spatial value; no
// uncertainty.
inline void point_space_only(const SetFit &fit1, float xp, float yp, float *value, float *uncert,
                             int32_t *flag) {
    const float v = eval_set(fit1, xp, yp);
    *value = v;
    *uncert = 0.0f;
    *flag = fit1.flag;
}

// Mode 112 at the point: the spatial value of each file, then the two in time
// with weights w (time_weights of the point's two distances).
inline void point_space_time(const ParmKernel &pk, const SetFit &fit1, const SetFit &fit2,
                             float xp, float yp, const TimeWeights &w, float *value,
                             float *uncert, int32_t *flag) {
    const float s1 = eval_set(fit1, xp, yp);
    const float s2 = eval_set(fit2, xp, yp);
    float v;
    float u;
    time_value(s1, s2, w, pk.lo, pk.hi, pk.dflt, v, u);
    *value = v;
    *uncert = u;
    *flag = (fit1.flag == 1 || fit2.flag == 1) ? 1 : 0;
}

}  // namespace getanc::interp
