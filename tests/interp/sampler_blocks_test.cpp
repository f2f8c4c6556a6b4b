// The sampler's runs of points in one cell, which it evaluates eight at a time
// where the processor allows: long point lists that run along and across cells
// (on cell boundaries, on grid nodes, at the poles, across the date line, with
// missing and out-of-range corners, and with points off the globe in the
// middle of a run) give every value, uncertainty and flag in the same bits as
// an independent reference: a linear scan for the cell and the exported kernel
// (dataintp_) on its corners; points beyond the axes against one call per
// point, which never forms a run.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "getanc.h"
#include "interp/sampler.hpp"

namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A closed globe of 10-degree cells, rows 90 .. -90 (both poles), columns
// -175 .. 175, with values that differ in every node, some out of the range
// of precipitable water (0..200) and some marked missing.
struct Globe {
    int32_t dims[2] = {19, 36};
    std::vector<float> lat, lon, f1, f2;
    std::vector<int16_t> s1, s2;
    std::vector<uint8_t> q1, q2;

    Globe() {
        for (int r = 0; r < dims[0]; ++r) lat.push_back(90.0f - 10.0f * static_cast<float>(r));
        for (int c = 0; c < dims[1]; ++c) lon.push_back(-175.0f + 10.0f * static_cast<float>(c));
        for (int r = 0; r < dims[0]; ++r) {
            for (int c = 0; c < dims[1]; ++c) {
                const int h1 = (r * 37 + c * 101) % 97;
                const int h2 = (r * 53 + c * 29) % 89;
                // One node in 13 above the range in file1, one in 17 in file2.
                f1.push_back(h1 % 13 == 0 ? 900.0f : 1.5f + static_cast<float>(h1) * 1.7f);
                f2.push_back(h2 % 17 == 0 ? -5.0f : 2.25f + static_cast<float>(h2) * 1.9f);
                s1.push_back(static_cast<int16_t>(h1 % 13 == 0 ? 700 : 100 + 4 * h1));
                s2.push_back(static_cast<int16_t>(100 + 5 * h2));
                q1.push_back((r * 7 + c * 3) % 11 == 0 ? QC_MISSING : 0);
                q2.push_back((r * 5 + c * 11) % 19 == 0 ? QC_MISSING : 0);
            }
        }
        // Three and four corners of one cell out of use: surfaces of no plane.
        for (int c : {20, 21}) q1[6 * 36 + c] = QC_MISSING;
        q1[7 * 36 + 20] = QC_MISSING;
        for (int c : {30, 31}) q1[12 * 36 + c] = q1[13 * 36 + c] = QC_MISSING;
    }
    int32_t n() const { return dims[0]; }
    int32_t m() const { return dims[1]; }
};

struct Scenario {
    const char *name;
    int16_t clim;
    int16_t parm;
    double off1, rate1, off2, rate2;
};

struct Out {
    std::vector<float> values, uncert;
    std::vector<int16_t> qc;
    explicit Out(size_t n) : values(n, -999.0f), uncert(n, -999.0f), qc(n, -7) {}
};

struct Range {
    float min, max, dflt;
};

Range range_of(int16_t parm) {
    return parm == GETANC_OZONE ? Range{80.0f, 600.0f, 360.0f} : Range{0.0f, 200.0f, 50.0f};
}

// The cell by linear scan: the last row that reaches the point from the north
// and the last column west of it, each at most the second-to-last index.
int last_reaching(const std::vector<float> &a, float x, bool falling) {
    int k = 0;
    for (int j = 0; j < static_cast<int>(a.size()); ++j)
        if (falling ? a[j] >= x : a[j] <= x) k = j;
    return std::min(k, static_cast<int>(a.size()) - 2);
}

// The reference of a point inside both axes: its cell by linear scan, its
// corners as the sampler gathers them (corner 1 on the eastern column), the
// exported kernel on them.
void reference(const Globe &g, const Scenario &s, float phi, float lam, float &value,
               float &uncert, int16_t &qc) {
    const Range rg = range_of(s.parm);
    const bool ozone = s.parm == GETANC_OZONE;
    const bool clim = s.clim == 1;
    const int r1 = last_reaching(g.lat, phi, true);
    const int west = last_reaching(g.lon, lam, false);
    const int r2 = r1 + 1, c1 = west + 1, c3 = west;
    const int m = g.m();
    const int pos[4] = {r1 * m + c1, r2 * m + c1, r2 * m + c3, r1 * m + c3};
    float f1[4], f2[4];
    for (int k = 0; k < 4; ++k) {
        const float v1 = ozone ? static_cast<float>(g.s1[pos[k]]) : g.f1[pos[k]];
        const float v2 = ozone ? static_cast<float>(g.s2[pos[k]]) : g.f2[pos[k]];
        f1[k] = (!clim && g.q1[pos[k]] == QC_MISSING) ? rg.min - 1.0f : v1;
        f2[k] = clim ? 0.0f : (g.q2[pos[k]] == QC_MISSING ? rg.min - 1.0f : v2);
    }
    const float clat[4] = {g.lat[r1], g.lat[r2], g.lat[r2], g.lat[r1]};
    const float clon[4] = {g.lon[c1], g.lon[c1], g.lon[c3], g.lon[c3]};
    const float pt[2] = {phi, lam};
    double dt1 = clim ? 0.0 : s.rate1 * lam + s.off1;
    double dt2 = clim ? 0.0 : s.rate2 * lam + s.off2;
    const float vrange[2] = {rg.min, rg.max};
    const int32_t ncorn = 4, nset = 1, ldim = 1, ldim2 = 1;
    const int32_t mode = clim || (dt1 == 0.0 && dt2 == 0.0) ? 110 : 112;
    float fwork[4];
    int32_t bad = -7;
    dataintp_(pt, clat, clon, f1, &dt1, f2, &dt2, &ncorn, &nset, vrange, &rg.dflt, &mode, fwork,
              &value, &uncert, &bad, &ldim, &ldim2);
    qc = static_cast<int16_t>(bad);
}

// Lines of points 0.37 or 0.5 degrees apart (27 and 20 to a cell): along
// rows, on the rows' own latitudes and at the poles, along columns and on
// them, diagonally, across the date line; grid nodes hit exactly; a point
// off the globe inside some runs.
void add_points(std::vector<float> &lat, std::vector<float> &lon) {
    auto line = [&](float phi0, float lam0, float dphi, float dlam, int count) {
        for (int k = 0; k < count; ++k) {
            lat.push_back(phi0 + dphi * static_cast<float>(k));
            lon.push_back(lam0 + dlam * static_cast<float>(k));
        }
    };
    for (float phi : {33.3f, 30.0f, 90.0f, -90.0f, 89.99f, -90.0f + 1e-5f, 0.0f, -60.0f, 5.0f})
        line(phi, -174.0f, 0.0f, 0.37f, 900);
    line(-41.0f, -175.0f, 0.0f, 0.5f, 700);  // every 20th point on a column
    line(-50.0f, 165.0f, 0.0f, 0.5f, 60);    // into the wrap cell and out again
    line(80.0f, -95.0f, -0.37f, 0.0f, 480);  // down a column's line
    line(85.0f, -12.3f, -0.5f, 0.0f, 350);
    line(70.0f, -150.0f, -0.3f, 0.41f, 400);
    line(-30.0f, 110.0f, 0.13f, -0.29f, 500);
    line(-55.0f, -165.0f, 0.0f, 0.37f, 330);  // over the cells of no plane
    line(-45.0f, -165.0f, 0.0f, 0.37f, 330);
    line(35.0f, 135.0f, 0.0f, 0.37f, 330);
    line(25.0f, 135.0f, 0.0f, 0.37f, 330);
    // Off the globe and beyond the axes in the middle of runs.
    const float odd[][2] = {{kNan, 10.0f}, {12.0f, kNan}, {95.0f, 10.0f}, {12.0f, kInf},
                            {-kInf, 3.0f}, {12.0f, 190.0f}, {12.0f, -181.0f}, {12.0f, 540.0f}};
    for (size_t k = 0; k < std::size(odd); ++k) {
        const size_t at = 200 + 611 * k;
        lat.insert(lat.begin() + static_cast<std::ptrdiff_t>(at), odd[k][0]);
        lon.insert(lon.begin() + static_cast<std::ptrdiff_t>(at), odd[k][1]);
    }
}

bool same_bits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

// Every output of got against want, bit for bit, reporting the first points
// that differ.
void expect_same(const Out &got, const Out &want, const std::vector<float> &lat,
                 const std::vector<float> &lon, const char *what) {
    int reported = 0;
    for (size_t k = 0; k < got.values.size(); ++k) {
        if (same_bits(got.values[k], want.values[k]) && same_bits(got.uncert[k], want.uncert[k]) &&
            got.qc[k] == want.qc[k])
            continue;
        ADD_FAILURE() << what << ": point " << k << " (" << lat[k] << ", " << lon[k]
                      << "): " << got.values[k] << " " << got.uncert[k] << " " << got.qc[k]
                      << ", want " << want.values[k] << " " << want.uncert[k] << " "
                      << want.qc[k];
        if (++reported == 5) return;
    }
}

TEST(SamplerBlocks, TakenWhereBuiltAndTheProcessorHasThem) {
#if defined(GETANC_NO_SIMD) || !defined(__x86_64__)
    EXPECT_FALSE(getanc::interp::sampler_blocks());
#else
    __builtin_cpu_init();
    EXPECT_EQ(getanc::interp::sampler_blocks(), __builtin_cpu_supports("avx2") != 0);
#endif
}

TEST(SamplerBlocks, LongListsGiveTheBitsOfTheLinearScanAndOfOneCallPerPoint) {
    const Globe g;
    std::vector<float> lat, lon;
    add_points(lat, lon);
    const size_t n = lat.size();

    const Scenario scenarios[] = {
        {"near-real-time, fixed distances", 0, GETANC_P_WATER, 0.125, 0.0, -0.375, 0.0},
        {"climatology", 1, GETANC_P_WATER, 0.0, 0.0, 0.0, 0.0},
        {"near-real-time ozone", 0, GETANC_OZONE, 0.3, 0.0, 0.7, 0.0},
        {"climatology ozone", 1, GETANC_OZONE, 0.0, 0.0, 0.0, 0.0},
        {"same time in both files", 0, GETANC_P_WATER, 0.0, 0.0, 0.0, 0.0},
        {"distances varying with longitude", 0, GETANC_P_WATER, -0.4, 0.0025, 0.6, 0.0025},
    };
    for (const Scenario &s : scenarios) {
        SCOPED_TRACE(s.name);
        const bool ozone = s.parm == GETANC_OZONE;
        const void *d1 = ozone ? static_cast<const void *>(g.s1.data()) : g.f1.data();
        const void *d2 = ozone ? static_cast<const void *>(g.s2.data()) : g.f2.data();
        float clat[4], clon[4];

        // The references: one call per point, and the linear scan with the
        // kernel for points inside both axes.
        Out single(n), scan(n);
        for (size_t k = 0; k < n; ++k) {
            extract_data_pts(s.clim, s.parm, 1, &lat[k], &lon[k], g.lat.data(), s.off1, s.rate1,
                             s.off2, s.rate2, g.lon.data(), g.dims, g.q1.data(), g.q2.data(), d1,
                             d2, -1, clat, clon, &single.qc[k], &single.values[k],
                             &single.uncert[k]);
            const bool inside = lat[k] <= g.lat.front() && lat[k] >= g.lat.back() &&
                                lon[k] >= g.lon.front() && lon[k] <= g.lon.back();
            if (inside) {
                reference(g, s, lat[k], lon[k], scan.values[k], scan.uncert[k], scan.qc[k]);
            } else {
                scan.values[k] = single.values[k];
                scan.uncert[k] = single.uncert[k];
                scan.qc[k] = single.qc[k];
            }
        }
        expect_same(single, scan, lat, lon, "one call per point");

        // Whole lists, and lists of every length from 1 to 41 (runs that end
        // anywhere in a block of eight) through a memo, as requests call it.
        Out whole(n);
        for (size_t k = 0; k < n; k += 3000) {
            const auto count = static_cast<int16_t>(std::min<size_t>(3000, n - k));
            extract_data_pts(s.clim, s.parm, count, &lat[k], &lon[k], g.lat.data(), s.off1,
                             s.rate1, s.off2, s.rate2, g.lon.data(), g.dims, g.q1.data(),
                             g.q2.data(), d1, d2, -1, clat, clon, &whole.qc[k], &whole.values[k],
                             &whole.uncert[k]);
        }
        expect_same(whole, scan, lat, lon, "lists of 3000");
        Out memo_out(n);
        getanc::interp::AxisMemo memo;
        for (size_t k = 0, size = 1; k < n; size = size % 41 + 1) {
            const auto count = static_cast<int16_t>(std::min(size, n - k));
            getanc::interp::sample_points(s.clim, s.parm, count, &lat[k], &lon[k], g.lat.data(),
                                          s.off1, s.rate1, s.off2, s.rate2, g.lon.data(), g.dims,
                                          g.q1.data(), g.q2.data(), d1, d2, -1, clat, clon,
                                          &memo_out.qc[k], &memo_out.values[k],
                                          &memo_out.uncert[k], memo);
            k += static_cast<size_t>(count);
        }
        expect_same(memo_out, scan, lat, lon, "lists of 1 to 41 points");
    }
}

}  // namespace
