// Per-parameter set-up of one point: the parameter's valid range and default,
// the corner values of both files as floats with missing corners pushed below
// the range, the choice of the kernel's mode, and one kernel call.
#include <cstdint>

#include "getanc.h"

namespace {

struct ParmRange {
    float dflt;
    float min;
    float max;
};

// Rows 0..5 by parameter code; row 6 serves every other code.
constexpr ParmRange kRanges[7] = {
    {6.0f, -40.0f, 40.0f},     // z_wind
    {6.0f, -40.0f, 40.0f},     // m_wind
    {1013.0f, 850.0f, 1084.0f},  // press
    {50.0f, 0.0f, 200.0f},     // p_water
    {360.0f, 80.0f, 600.0f},   // ozone
    {80.0f, 0.0f, 100.0f},     // rel_hum
    {0.0f, -98.0f, 9999.99f},  // any other code
};

constexpr int32_t kSpaceThenTime = 112;
constexpr int32_t kSpaceOnly = 110;

template <class T>
void corner_floats(const void *corners, const uint8_t *qc, float missing, float out[4]) {
    const T *c = static_cast<const T *>(corners);
    for (int k = 0; k < 4; ++k) out[k] = qc[k] == QC_MISSING ? missing : static_cast<float>(c[k]);
}

}  // namespace

extern "C" void interpolate(int16_t clim_flag, int16_t parm_flag, const float *clat,
                            const float *clon, const void *corners1, const void *corners2,
                            double dt1, double dt2, float pt_lat, float pt_lon,
                            const uint8_t *qc_corners1, const uint8_t *qc_corners2,
                            float *value, float *uncert, int32_t *flag) {
    // Compared unsigned, so negative codes take the last row too.
    const uint16_t code = static_cast<uint16_t>(parm_flag);
    const ParmRange &p = kRanges[code < 6 ? code : 6];
    const float missing = p.min - 1.0f;

    int32_t mode;
    if (clim_flag == 1) {
        dt1 = 0.0;
        dt2 = 0.0;
        mode = kSpaceOnly;
    } else {
        mode = (dt1 == 0.0 && dt2 == 0.0) ? kSpaceOnly : kSpaceThenTime;
    }

    float f1[4];
    float f2[4];
    if (parm_flag == GETANC_OZONE) {
        corner_floats<int16_t>(corners1, qc_corners1, missing, f1);
        corner_floats<int16_t>(corners2, qc_corners2, missing, f2);
    } else {
        corner_floats<float>(corners1, qc_corners1, missing, f1);
        corner_floats<float>(corners2, qc_corners2, missing, f2);
    }

    const float pt[2] = {pt_lat, pt_lon};
    const float vrange[2] = {p.min, p.max};
    const float dflt[1] = {p.dflt};
    const int32_t ncorn = 4;
    const int32_t nset = 1;
    const int32_t ldim = 1;
    const int32_t ldim2 = 1;
    float fwork[4];
    float fout[1] = {0.0f};
    float unc[1] = {0.0f};
    int32_t int_bad = 0;
    dataintp_(pt, clat, clon, f1, &dt1, f2, &dt2, &ncorn, &nset, vrange, dflt, &mode, fwork,
              fout, unc, &int_bad, &ldim, &ldim2);
    *value = fout[0];
    *uncert = unc[0];
    *flag = int_bad;
}
