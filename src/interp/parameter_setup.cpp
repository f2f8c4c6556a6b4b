// Per-parameter set-up of one point: the parameter's valid range and default,
// the corner values of both files as floats with missing corners pushed below
// the range, the choice of the kernel's mode, and the kernel's work for one
// value set (the operations of dataintp_ with four corners and one set).
#include <cstdint>

#include "getanc.h"
#include "interp/point_setup.hpp"

namespace {

using namespace getanc::interp;

template <class T>
void corner_floats(const void *corners, const uint8_t *qc, float missing, float out[4]) {
    const T *c = static_cast<const T *>(corners);
    for (int k = 0; k < 4; ++k) out[k] = corner_float(c[k], qc[k], missing);
}

}  // namespace

extern "C" void interpolate(int16_t clim_flag, int16_t parm_flag, const float *clat,
                            const float *clon, const void *corners1, const void *corners2,
                            double dt1, double dt2, float pt_lat, float pt_lon,
                            const uint8_t *qc_corners1, const uint8_t *qc_corners2,
                            float *value, float *uncert, int32_t *flag) {
    const ParmKernel pk = parm_kernel(parm_flag);
    const bool clim = clim_flag == 1;

    float f1[4];
    float f2[4];
    if (parm_flag == GETANC_OZONE) {
        corner_floats<int16_t>(corners1, qc_corners1, pk.missing, f1);
        corner_floats<int16_t>(corners2, qc_corners2, pk.missing, f2);
    } else {
        corner_floats<float>(corners1, qc_corners1, pk.missing, f1);
        corner_floats<float>(corners2, qc_corners2, pk.missing, f2);
    }

    const CellOffsets c = cell_offsets(pt_lat, pt_lon, clat[0], clon[0], clat[2], clon[2]);
    if (space_only(clim, dt1, dt2)) {
        point_space_only(fit_corners(pk, f1, c.dx, c.dy, c.dd), c.xp, c.yp, value, uncert, flag);
    } else {
        point_space_time(pk, fit_corners(pk, f1, c.dx, c.dy, c.dd),
                         fit_corners(pk, f2, c.dx, c.dy, c.dd), c.xp, c.yp,
                         time_weights(dt1, dt2), value, uncert, flag);
    }
}
