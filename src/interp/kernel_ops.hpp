// The operations of the interpolation kernel, one value set and one value at a
// time, shared by the exported kernel routines and by the point sampler, which
// calls them directly. Single precision except the time weights (double).
//
// Corners are numbered 1 to 4 (indices 0 to 3 here): 1 = (first latitude, first
// longitude), 2 = (second latitude, first longitude), 3 = (second latitude,
// second longitude), 4 = (first latitude, second longitude).
#pragma once

#include <cmath>
#include <cstdint>

namespace getanc::interp {

// Below this magnitude a cell extent counts as zero and its slope term as 0.
inline constexpr float kTiny = 1e-9f;

// Weight of each corner in the out-of-range code ncc.
inline constexpr int32_t kCornerCode[4] = {1, 10, 100, 1000};

// Repair tables, one column per out-of-range pattern; row 1 is the ncc value
// that selects the column, the other rows name corners (1 to 4).
// One corner bad: it takes the mean of the corners in rows 2 and 3.
inline constexpr int32_t n1[4][3] = {{1, 2, 4}, {10, 1, 3}, {100, 2, 4}, {1000, 1, 3}};
// Two corners bad: the corner in row 2 takes the value of the corner in row 4,
// then the corner in row 3 that of the corner in row 5.
inline constexpr int32_t n2[6][5] = {{11, 1, 2, 4, 3},  {101, 1, 3, 4, 2},  {1001, 1, 4, 2, 3},
                                     {110, 2, 3, 1, 4}, {1010, 2, 4, 3, 1}, {1100, 3, 4, 2, 1}};
// Three corners bad: row 2 names the one valid corner, whose value is the result.
inline constexpr int32_t n3[4][2] = {{111, 4}, {1110, 1}, {1101, 2}, {1011, 3}};

// Folds a longitude difference beyond +-180 back by one turn. Subtracting 360
// above 180 and adding 360 below -180 keeps the eastward sense of the
// difference, so xp and dx, folded alike, stay signed the same way.
inline float fold_lon(float d) {
    if (d > 180.0f) return d - 360.0f;
    if (d < -180.0f) return d + 360.0f;
    return d;
}

// The point seen from corner 1 of its cell, and the cell's extent; the same for
// every value set at the point and for both files.
struct CellOffsets {
    float xp;
    float yp;
    float dx;
    float dy;
    float dd;
};

// pt = (latitude, longitude); only corners 1 and 3 of clat and clon are read.
inline CellOffsets cell_offsets(float pt_lat, float pt_lon, float clat1, float clon1,
                                float clat3, float clon3) {
    CellOffsets c;
    c.xp = fold_lon(pt_lon - clon1);
    c.yp = pt_lat - clat1;
    c.dx = fold_lon(clon3 - clon1);
    c.dy = clat3 - clat1;
    c.dd = c.dy * c.dx;
    return c;
}

// What the spatial step makes of one set of four corner values before the
// point's position enters: the coefficients of the bilinear surface through
// the (repaired) corners, or the set's value when no surface is built (three
// corners out of range: the valid corner; all four: the default, flag 1).
struct SetFit {
    bool plane;
    float m;   // slope along longitude
    float h;   // slope along latitude
    float l;   // cross term
    float g1;  // corner 1
    float value;
    int32_t flag;
};

// Repairs the out-of-range corners of a set and fits the surface on a cell of
// extent dx, dy and dd = dy * dx.
inline SetFit fit_set(const float *set, float dx, float dy, float dd, float lo, float hi,
                      float dflt) {
    float g[4] = {set[0], set[1], set[2], set[3]};
    int32_t ncc = 0;
    int32_t nng = 0;
    for (int k = 0; k < 4; ++k) {
        // Written as "not inside", so that a value that is not a number counts
        // as out of range, as it does in the time step.
        if (!(g[k] >= lo && g[k] <= hi)) {
            ncc += kCornerCode[k];
            ++nng;
        }
    }

    SetFit f{false, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0};
    switch (nng) {
    case 0:
        break;
    case 1:
        for (const auto &col : n1) {
            if (col[0] == ncc) {
                const int bad = static_cast<int>(&col - n1);
                g[bad] = (g[col[1] - 1] + g[col[2] - 1]) * 0.5f;
                break;
            }
        }
        break;
    case 2:
        for (const auto &col : n2) {
            if (col[0] == ncc) {
                g[col[1] - 1] = g[col[3] - 1];
                g[col[2] - 1] = g[col[4] - 1];
                break;
            }
        }
        break;
    case 3:
        for (const auto &col : n3) {
            if (col[0] == ncc) {
                f.value = g[col[1] - 1];
                break;
            }
        }
        return f;
    default:
        f.value = dflt;
        f.flag = 1;
        return f;
    }
    f.plane = true;
    f.m = std::fabs(dx) <= kTiny ? 0.0f : (g[3] - g[0]) / dx;
    f.h = std::fabs(dy) <= kTiny ? 0.0f : (g[1] - g[0]) / dy;
    f.l = std::fabs(dd) <= kTiny ? 0.0f : (((g[0] - g[1]) + g[2]) - g[3]) / dd;
    f.g1 = g[0];
    return f;
}

// The value of a set's surface (f.plane) at the point (xp, yp) from corner 1.
inline float eval_plane(const SetFit &f, float xp, float yp) {
    return ((xp * f.l + f.h) * yp) + (xp * f.m + f.g1);
}

// The set's spatial value at the point (xp, yp) from corner 1.
inline float eval_set(const SetFit &f, float xp, float yp) {
    if (!f.plane) return f.value;
    return eval_plane(f, xp, yp);
}

// Spatial value of one set of four corner values, with out-of-range corners
// repaired; flag becomes 1 when all four are out of range (the value is then
// dflt), else 0.
inline float space_set(const float *set, const CellOffsets &c, float lo, float hi, float dflt,
                       int32_t &flag) {
    const SetFit f = fit_set(set, c.dx, c.dy, c.dd, lo, hi, dflt);
    flag = f.flag;
    return eval_set(f, c.xp, c.yp);
}

// Time weights of file1 and file2 from the magnitudes of their distances; the
// nearer file weighs more, both distances zero give (1, 0).
struct TimeWeights {
    double w1;
    double w2;
};

inline TimeWeights time_weights(double dt1, double dt2) {
    const double a1 = std::fabs(dt1);
    double a2 = std::fabs(dt2);
    if (dt1 == 0.0 && dt2 == 0.0) a2 = 1.0;
    TimeWeights w{a2 / (a1 + a2), a1 / (a1 + a2)};
    if (w.w1 >= 1.0) {
        w.w2 = 0.0;
    } else if (w.w2 >= 1.0) {
        w.w1 = 0.0;
    }
    return w;
}

// One value interpolated in time from v1 (file1) and v2 (file2), valid when
// lo <= v <= hi, and its uncertainty; the value is stored before the
// uncertainty.
inline void time_value(float v1, float v2, const TimeWeights &w, float lo, float hi, float dflt,
                       float &out, float &unc) {
    const bool ok1 = lo <= v1 && v1 <= hi;
    const bool ok2 = lo <= v2 && v2 <= hi;
    float value;
    float u = 0.0f;
    if (ok1 && ok2) {
        value = static_cast<float>(static_cast<double>(v1) * w.w1 + static_cast<double>(v2) * w.w2);
        u = std::fabs(v1 - v2);
    } else if (ok1) {
        value = v1;
    } else if (ok2) {
        value = v2;
    } else {
        value = dflt;
    }
    out = value;
    unc = u;
}

}  // namespace getanc::interp
