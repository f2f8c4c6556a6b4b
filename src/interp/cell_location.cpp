// The point sampler: places every point in a grid cell (or the cell that
// stands in for it beyond the grid's edges and across the date line), gathers
// the corner values and quality bytes of both files and the time distances at
// the point's longitude, and has interpolate produce its value, uncertainty
// and flag.
#include <cstddef>
#include <cstdint>

#include "getanc.h"

namespace {

// Quality byte of a corner that was not read: anything but QC_MISSING.
constexpr uint8_t kUnread = 255;

// Rows lo, lo + 1 of the falling axis lat[0..n-1] around phi, for
// lat[0] >= phi >= lat[n-1]; a latitude on row k gives rows k, k + 1 (or the
// last two rows).
inline void bisect_rows(const float *lat, int32_t n, float phi, int32_t *r1, int32_t *r2) {
    int32_t lo = 0;
    int32_t hi = n - 1;
    while (hi - lo > 1) {
        const int32_t mid = (lo + hi) / 2;
        if (phi > lat[mid]) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    *r1 = lo;
    *r2 = hi;
}

// Western and eastern columns of the rising axis lon[0..m-1] around lam, for
// lon[0] <= lam <= lon[m-1]; a longitude on column k gives columns k, k + 1
// (or the last two columns).
inline void bisect_cols(const float *lon, int32_t m, float lam, int32_t *west, int32_t *east) {
    int32_t lo = 0;
    int32_t hi = m - 1;
    while (hi - lo > 1) {
        const int32_t mid = (lo + hi) / 2;
        if (lon[mid] > lam) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    *west = lo;
    *east = hi;
}

}  // namespace

extern "C" void extract_data_pts(int16_t clim_flag, int16_t parm_flag, int16_t npts,
                                 const float *lat_pts, const float *lon_pts, const float *lat,
                                 double off1, double rate1, double off2, double rate2,
                                 const float *lon, const int32_t dims[2], const uint8_t *qc1,
                                 const uint8_t *qc2, const void *data1, const void *data2,
                                 int32_t toms_flag, float *clat, float *clon, int16_t *anc_qc,
                                 float *anc_values, float *anc_uncert) {
    if (npts <= 0) return;
    const int32_t n = dims[0];
    const int32_t m = dims[1];
    // The bisections and the longitude step need two entries on each axis.
    if (n < 2 || m < 2) return;

    const float step = lon[1] - lon[0];
    const bool closed = (lon[0] + 360.0f) - step == lon[m - 1];
    const bool wrap_outside = closed || toms_flag == 0;
    const bool ozone = parm_flag == GETANC_OZONE;
    // TOMS and OMI ozone on the wrap cell: one column serves all four corners.
    const bool single_column = ozone && toms_flag == 0;
    const bool clim = clim_flag == 1;
    const float lat_first = lat[0];
    const float lat_last = lat[n - 1];
    const float lon_first = lon[0];
    const float lon_last = lon[m - 1];

    const int16_t *grid1_i16 = static_cast<const int16_t *>(data1);
    const int16_t *grid2_i16 = static_cast<const int16_t *>(data2);
    const float *grid1_f32 = static_cast<const float *>(data1);
    const float *grid2_f32 = static_cast<const float *>(data2);

    for (int32_t i = 0; i < npts; ++i) {
        const float phi = lat_pts[i];
        const float lam = lon_pts[i];
        uint8_t q1[4] = {kUnread, kUnread, kUnread, kUnread};
        uint8_t q2[4] = {kUnread, kUnread, kUnread, kUnread};

        // Rows: beyond the latitude axis the edge row on the point's
        // hemisphere side, giving a cell of no height.
        int32_t r1;
        int32_t r2;
        if (phi > lat_first || phi < lat_last) {
            r1 = r2 = phi > 0.0f ? 0 : n - 1;
        } else {
            bisect_rows(lat, n, phi, &r1, &r2);
        }

        // Columns: corner 1 on column ca, corner 3 on column cb.
        int32_t ca;
        int32_t cb;
        bool wrap = false;
        if (lam < lon_first) {
            if (wrap_outside) {
                ca = 0;
                cb = m - 1;
                wrap = true;
            } else {
                ca = 1;
                cb = 0;
            }
        } else if (lam > lon_last) {
            if (wrap_outside) {
                ca = 0;
                cb = m - 1;
                wrap = true;
            } else {
                ca = m - 2;
                cb = m - 1;
            }
        } else {
            int32_t west;
            int32_t east;
            bisect_cols(lon, m, lam, &west, &east);
            ca = east;
            cb = west;
        }

        clat[0] = lat[r1];
        clat[1] = lat[r2];
        clat[2] = lat[r2];
        clat[3] = lat[r1];
        clon[0] = lon[ca];
        clon[1] = lon[ca];
        clon[2] = lon[cb];
        clon[3] = lon[cb];

        int32_t va = ca;
        int32_t vb = cb;
        if (single_column && wrap) va = vb = lam < 0.0f ? ca : cb;
        const std::ptrdiff_t row1 = static_cast<std::ptrdiff_t>(r1) * m;
        const std::ptrdiff_t row2 = static_cast<std::ptrdiff_t>(r2) * m;
        const std::ptrdiff_t pos[4] = {row1 + va, row2 + va, row2 + vb, row1 + vb};

        int16_t c1_i16[4] = {0, 0, 0, 0};
        int16_t c2_i16[4] = {0, 0, 0, 0};
        float c1_f32[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        float c2_f32[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        if (ozone) {
            for (int k = 0; k < 4; ++k) c1_i16[k] = grid1_i16[pos[k]];
            if (!clim) {
                for (int k = 0; k < 4; ++k) c2_i16[k] = grid2_i16[pos[k]];
            }
        } else {
            for (int k = 0; k < 4; ++k) c1_f32[k] = grid1_f32[pos[k]];
            if (!clim) {
                for (int k = 0; k < 4; ++k) c2_f32[k] = grid2_f32[pos[k]];
            }
        }
        if (!clim) {
            for (int k = 0; k < 4; ++k) {
                q1[k] = qc1[pos[k]];
                q2[k] = qc2[pos[k]];
            }
        }

        const double lam_d = lam;
        const double dt1 = rate1 * lam_d + off1;
        const double dt2 = rate2 * lam_d + off2;

        // Bring the wrap cell's longitudes to the point's side of the date line.
        if (wrap) {
            if (lam < 0.0f) {
                for (int k = 0; k < 4; ++k) {
                    if (clon[k] > 0.0f) clon[k] -= 360.0f;
                }
            } else {
                for (int k = 0; k < 4; ++k) {
                    if (clon[k] < 0.0f) clon[k] += 360.0f;
                }
            }
        }

        int32_t flag = 0;
        const void *corners1 = ozone ? static_cast<const void *>(c1_i16) : c1_f32;
        const void *corners2 = ozone ? static_cast<const void *>(c2_i16) : c2_f32;
        interpolate(clim_flag, parm_flag, clat, clon, corners1, corners2, dt1, dt2, phi, lam, q1,
                    q2, &anc_values[i], &anc_uncert[i], &flag);
        anc_qc[i] = static_cast<int16_t>(flag);
    }
}
