// Expected values of end-to-end requests, derived in the test from the grids:
// the cell by a linear scan of the axes (not the library's bisection), the
// corners with their quality bytes, the time distances at the point's
// longitude, and the kernel.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "getanc.h"
#include "writer.hpp"

namespace e2e {

// Defaults and valid ranges of the six parameters.
struct Range { float dflt, min, max; };
constexpr Range kRange[6] = {{6, -40, 40}, {6, -40, 40}, {1013, 850, 1084},
                             {50, 0, 200}, {360, 80, 600}, {80, 0, 100}};

// One file's grid as the library holds it.
struct Grid {
    writer::Geometry geom;
    std::vector<float> lat, lon;
    std::vector<float> values;  // float (ozone: the int16 values as floats)
    std::vector<uint8_t> qc;
};

struct Cell {
    int r1, r2, ca, cb;
    bool wrap;
};

// The cell of a point by a linear scan of the axes.
inline Cell locate(const Grid &g, float phi, float lam, bool toms) {
    const auto &lat = g.lat, &lon = g.lon;
    const int n = static_cast<int>(lat.size()), m = static_cast<int>(lon.size());
    Cell c{};
    if (phi > lat[0] || phi < lat[n - 1]) {
        c.r1 = c.r2 = phi > 0 ? 0 : n - 1;
    } else {
        for (int k = 0; k < n; ++k)
            if (lat[k] >= phi) c.r1 = k;
        c.r1 = std::min(c.r1, n - 2);
        c.r2 = c.r1 + 1;
    }
    const bool closed = (lon[0] + 360.0f) - (lon[1] - lon[0]) == lon[m - 1];
    if (lam < lon[0] || lam > lon[m - 1]) {
        if (closed || toms) {
            c.ca = 0, c.cb = m - 1, c.wrap = true;
        } else if (lam < lon[0]) {
            c.ca = 1, c.cb = 0;
        } else {
            c.ca = m - 2, c.cb = m - 1;
        }
    } else {
        int w = 0;
        for (int k = 0; k < m; ++k)
            if (lon[k] <= lam) w = k;
        w = std::min(w, m - 2);
        c.ca = w + 1, c.cb = w;
    }
    return c;
}

// The expected value at a point from two grids on one geometry (g1's axes):
// corners with their quality bytes, the time distances at the point's longitude,
// and the kernel in its space-then-time mode.
inline float expect(int parm, const Grid &g1, const Grid &g2, float phi, float lam, time_offset o1,
             time_offset o2, bool toms, float *uncert, int16_t *flag) {
    const Cell c = locate(g1, phi, lam, toms);
    const int m = static_cast<int>(g1.lon.size());
    int cols[4] = {c.ca, c.ca, c.cb, c.cb};
    const int rows[4] = {c.r1, c.r2, c.r2, c.r1};
    if (toms && parm == 4 && c.wrap) {
        const int col = lam < 0 ? c.ca : c.cb;
        std::fill(cols, cols + 4, col);
    }
    float clat[4], clon[4], f1[4], f2[4];
    const float ccol[4] = {g1.lon[c.ca], g1.lon[c.ca], g1.lon[c.cb], g1.lon[c.cb]};
    for (int i = 0; i < 4; ++i) {
        clat[i] = g1.lat[rows[i]];
        clon[i] = ccol[i];
        if (c.wrap) {
            if (lam < 0 && clon[i] > 0) clon[i] -= 360.0f;
            if (lam >= 0 && clon[i] < 0) clon[i] += 360.0f;
        }
        const int at = rows[i] * m + cols[i];
        f1[i] = g1.qc[at] == QC_MISSING ? kRange[parm].min - 1.0f : g1.values[at];
        f2[i] = g2.qc[at] == QC_MISSING ? kRange[parm].min - 1.0f : g2.values[at];
    }
    const double dt1 = o1.rate * static_cast<double>(lam) + o1.offset;
    const double dt2 = o2.rate * static_cast<double>(lam) + o2.offset;
    const float pt[2] = {phi, lam};
    const int32_t ncorn = 4, nset = 1, ldim = 1;
    const int32_t mode = (dt1 == 0 && dt2 == 0) ? 110 : 112;
    const float vrange[2] = {kRange[parm].min, kRange[parm].max};
    float fwork[4], fout = -1, unc = -1;
    int32_t bad = -1;
    dataintp_(pt, clat, clon, f1, &dt1, f2, &dt2, &ncorn, &nset, vrange, &kRange[parm].dflt, &mode,
              fwork, &fout, &unc, &bad, &ldim, &ldim);
    *uncert = unc;
    *flag = static_cast<int16_t>(bad);
    return fout;
}

}  // namespace e2e
