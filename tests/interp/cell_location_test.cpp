// The point sampler: which cell each point lands in (on and between rows and
// columns, beyond the latitude axis, across the date line, beyond the edges of
// a regional grid), the corner coordinates it leaves in clat and clon, the
// single-column rule for TOMS and OMI ozone, and what climatology mode reads.
// Each point's value is compared with the kernel run on the corners the point
// should have gathered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "getanc.h"

namespace {

constexpr float kSentinel = -999.0f;

// Distinct, non-linear values per grid node (a linear field would give the
// same result in every neighbouring cell).
int node_hash1(int r, int c) { return (r * 37 + c * 101) % 97; }
int node_hash2(int r, int c) { return (r * 53 + c * 29) % 89; }

struct Grid {
    int32_t dims[2];
    std::vector<float> lat, lon;
    std::vector<float> f1, f2;       // float parameters
    std::vector<int16_t> s1, s2;     // ozone
    std::vector<uint8_t> qc1, qc2;

    int32_t n() const { return dims[0]; }
    int32_t m() const { return dims[1]; }
};

Grid make_grid(int n, float lat0, float dlat, int m, float lon0, float dlon) {
    Grid g;
    g.dims[0] = n;
    g.dims[1] = m;
    for (int r = 0; r < n; ++r) g.lat.push_back(lat0 + static_cast<float>(r) * dlat);
    for (int c = 0; c < m; ++c) g.lon.push_back(lon0 + static_cast<float>(c) * dlon);
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < m; ++c) {
            g.f1.push_back(1.0f + static_cast<float>(node_hash1(r, c)));
            g.f2.push_back(1.0f + static_cast<float>(node_hash2(r, c)));
            g.s1.push_back(static_cast<int16_t>(100 + 4 * node_hash1(r, c)));
            g.s2.push_back(static_cast<int16_t>(100 + 4 * node_hash2(r, c)));
        }
    }
    g.qc1.assign(static_cast<size_t>(n) * m, 0);
    g.qc2.assign(static_cast<size_t>(n) * m, 0);
    return g;
}

// 180 rows 89.5 .. -89.5 and 360 columns -179.5 .. 179.5: closes the globe.
Grid globe() { return make_grid(180, 89.5f, -1.0f, 360, -179.5f, 1.0f); }

struct Scenario {
    int16_t clim = 0;
    int16_t parm = GETANC_P_WATER;
    int32_t toms = -1;
    double off1 = -0.5, rate1 = 0.0025, off2 = 0.5, rate2 = -0.001;
};

struct Case {
    const char *name;
    float phi, lam;
    int r1, r2;
    int va, vb;      // columns whose values serve corners 1, 2 and corners 3, 4
    float clon[4];   // after the call, moved by 360 on the wrap cell
    std::vector<std::pair<int, int>> missing1;  // (row, column) marked QC_MISSING in qc1
};

struct Result {
    float value;
    float uncert;
    int16_t qc;
};

struct Range {
    float min, max, dflt;
};

Range range_of(int16_t parm) {
    switch (parm) {
    case GETANC_PRESS: return {850.0f, 1084.0f, 1013.0f};
    case GETANC_P_WATER: return {0.0f, 200.0f, 50.0f};
    case GETANC_OZONE: return {80.0f, 600.0f, 360.0f};
    default: return {-40.0f, 40.0f, 6.0f};
    }
}

// The kernel on the corners the point should gather, with missing corners
// below the range and, in climatology mode, file2 at 0 and space only.
Result expected(const Grid &g, const Scenario &s, const Case &c) {
    const Range rg = range_of(s.parm);
    const bool ozone = s.parm == GETANC_OZONE;
    const bool clim = s.clim == 1;
    const int m = g.m();
    const int pos[4] = {c.r1 * m + c.va, c.r2 * m + c.va, c.r2 * m + c.vb, c.r1 * m + c.vb};
    float f1[4], f2[4];
    for (int k = 0; k < 4; ++k) {
        const float v1 = ozone ? static_cast<float>(g.s1[pos[k]]) : g.f1[pos[k]];
        const float v2 = ozone ? static_cast<float>(g.s2[pos[k]]) : g.f2[pos[k]];
        f1[k] = (!clim && g.qc1[pos[k]] == QC_MISSING) ? rg.min - 1.0f : v1;
        f2[k] = clim ? 0.0f : (g.qc2[pos[k]] == QC_MISSING ? rg.min - 1.0f : v2);
    }
    const float clat[4] = {g.lat[c.r1], g.lat[c.r2], g.lat[c.r2], g.lat[c.r1]};
    const float pt[2] = {c.phi, c.lam};
    // Time distances at the point's place in -180..180 (the test points lie
    // within a turn of it).
    const double lam = c.lam > 180.0f ? c.lam - 360.0 : (c.lam < -180.0f ? c.lam + 360.0 : c.lam);
    double dt1 = clim ? 0.0 : s.rate1 * lam + s.off1;
    double dt2 = clim ? 0.0 : s.rate2 * lam + s.off2;
    const float vrange[2] = {rg.min, rg.max};
    const int32_t ncorn = 4, nset = 1, ldim = 1, ldim2 = 1;
    const int32_t mode = clim ? 110 : 112;
    float fwork[4];
    Result r{kSentinel, kSentinel, -1};
    int32_t bad = -7;
    dataintp_(pt, clat, c.clon, f1, &dt1, f2, &dt2, &ncorn, &nset, vrange, &rg.dflt, &mode,
              fwork, &r.value, &r.uncert, &bad, &ldim, &ldim2);
    r.qc = static_cast<int16_t>(bad);
    return r;
}

// One point per call; checks the corners left in clat and clon and the outputs.
void check(Grid g, const Scenario &s, const std::vector<Case> &cases) {
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> qc1 = g.qc1;
        for (auto [r, col] : c.missing1) g.qc1[static_cast<size_t>(r) * g.m() + col] = QC_MISSING;
        const bool ozone = s.parm == GETANC_OZONE;
        const void *d1 = ozone ? static_cast<const void *>(g.s1.data()) : g.f1.data();
        const void *d2 = ozone ? static_cast<const void *>(g.s2.data()) : g.f2.data();
        float clat[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
        float clon[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
        Result got{kSentinel, kSentinel, -1};
        extract_data_pts(s.clim, s.parm, 1, &c.phi, &c.lam, g.lat.data(), s.off1, s.rate1, s.off2,
                         s.rate2, g.lon.data(), g.dims, g.qc1.data(), g.qc2.data(), d1, d2, s.toms,
                         clat, clon, &got.qc, &got.value, &got.uncert);
        const Result want = expected(g, s, c);
        EXPECT_EQ(clat[0], g.lat[c.r1]);
        EXPECT_EQ(clat[1], g.lat[c.r2]);
        EXPECT_EQ(clat[2], g.lat[c.r2]);
        EXPECT_EQ(clat[3], g.lat[c.r1]);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(clon[k], c.clon[k]) << "clon " << k;
        EXPECT_EQ(got.value, want.value);
        EXPECT_EQ(got.uncert, want.uncert);
        EXPECT_EQ(got.qc, want.qc);
        g.qc1 = qc1;
    }
}

TEST(CellLocation, GlobePointsOnAndBetweenRowsAndColumnsExact) {
    const std::vector<Case> cases = {
        {"between rows and columns", 45.2f, 10.3f, 44, 45, 190, 189, {10.5f, 10.5f, 9.5f, 9.5f}, {}},
        {"on a row", 45.5f, 10.3f, 44, 45, 190, 189, {10.5f, 10.5f, 9.5f, 9.5f}, {}},
        {"on the first row", 89.5f, 10.3f, 0, 1, 190, 189, {10.5f, 10.5f, 9.5f, 9.5f}, {}},
        {"on the last row", -89.5f, 10.3f, 178, 179, 190, 189, {10.5f, 10.5f, 9.5f, 9.5f}, {}},
        {"on a column", 45.2f, 10.5f, 44, 45, 191, 190, {11.5f, 11.5f, 10.5f, 10.5f}, {}},
        {"on the last column", 45.2f, 179.5f, 44, 45, 359, 358,
         {179.5f, 179.5f, 178.5f, 178.5f}, {}},
        {"on the first column", 45.2f, -179.5f, 44, 45, 1, 0,
         {-178.5f, -178.5f, -179.5f, -179.5f}, {}},
        {"north of the axis takes row 0", 89.8f, 0.3f, 0, 0, 180, 179, {0.5f, 0.5f, -0.5f, -0.5f}, {}},
        {"south of the axis takes the last row", -89.8f, 0.3f, 179, 179, 180, 179,
         {0.5f, 0.5f, -0.5f, -0.5f}, {}},
        {"time distances at longitude 100", 0.0f, 100.0f, 89, 90, 280, 279,
         {100.5f, 100.5f, 99.5f, 99.5f}, {}},
        {"a missing corner in file1 is passed on", 45.2f, 10.3f, 44, 45, 190, 189,
         {10.5f, 10.5f, 9.5f, 9.5f}, {{45, 189}}},
    };
    check(globe(), Scenario{}, cases);
}

TEST(CellLocation, TimeDistancesFollowLongitude) {
    // off1 -0.5, rate1 0.0025 at longitude 100: dt1 -0.25; dt2 0.75. file1's
    // corners all 10 and file2's all 20 give 10 * 0.75 + 20 * 0.25.
    Grid g = globe();
    std::fill(g.f1.begin(), g.f1.end(), 10.0f);
    std::fill(g.f2.begin(), g.f2.end(), 20.0f);
    const float phi = 0.0f, lam = 100.0f;
    float clat[4], clon[4], value = kSentinel, uncert = kSentinel;
    int16_t qc = -1;
    extract_data_pts(0, GETANC_P_WATER, 1, &phi, &lam, g.lat.data(), -0.5, 0.0025, 0.5, 0.0025,
                     g.lon.data(), g.dims, g.qc1.data(), g.qc2.data(), g.f1.data(), g.f2.data(),
                     -1, clat, clon, &qc, &value, &uncert);
    EXPECT_FLOAT_EQ(value, 12.5f);
    EXPECT_EQ(uncert, 10.0f);
    EXPECT_EQ(qc, 0);
}

TEST(CellLocation, WrapCellMovesCornerLongitudesToThePointsSideExact) {
    const std::vector<Case> cases = {
        {"east of the last column", 10.0f, 179.9f, 79, 80, 0, 359,
         {180.5f, 180.5f, 179.5f, 179.5f}, {}},
        {"west of the first column", 10.0f, -179.9f, 79, 80, 0, 359,
         {-179.5f, -179.5f, -180.5f, -180.5f}, {}},
        {"quality bytes at the wrap corners", 10.0f, 179.9f, 79, 80, 0, 359,
         {180.5f, 180.5f, 179.5f, 179.5f}, {{79, 0}}},
    };
    check(globe(), Scenario{}, cases);

    // A globe from 0 to 359: a longitude of exactly 0 is never moved.
    const std::vector<Case> from_zero = {
        {"east of the last column", 10.0f, 359.5f, 79, 80, 0, 359, {0.0f, 0.0f, 359.0f, 359.0f}, {}},
        {"west of the first column", 10.0f, -0.5f, 79, 80, 0, 359, {0.0f, 0.0f, -1.0f, -1.0f}, {}},
    };
    check(make_grid(180, 89.5f, -1.0f, 360, 0.0f, 1.0f), Scenario{}, from_zero);
}

TEST(CellLocation, ClosedGlobeTestDecidesWrapOrExtrapolationExact) {
    // -180 .. 178 by 1 (359 columns) does not close the globe: beyond its ends
    // the edge cells are extrapolated, on the point's side in the -180..180
    // convention.
    const std::vector<Case> open = {
        {"east of the last column", 10.0f, 179.5f, 79, 80, 357, 358, {177.0f, 177.0f, 178.0f, 178.0f}, {}},
        {"west of the first column", 10.0f, -179.75f, 79, 80, 1, 0,
         {-179.0f, -179.0f, -180.0f, -180.0f}, {}},
    };
    check(make_grid(180, 89.5f, -1.0f, 359, -180.0f, 1.0f), Scenario{}, open);

    // -180 .. 180 by 1 (361 columns, the last repeating the first) does not
    // close the globe either, but it spans a whole turn: a point beyond either
    // end lies in the grid one turn away, and is sampled there.
    const std::vector<Case> whole_turn = {
        {"east of the last column: -179.5", 10.0f, 180.5f, 79, 80, 1, 0,
         {-179.0f, -179.0f, -180.0f, -180.0f}, {}},
        {"west of the first column: 179.5", 10.0f, -180.5f, 79, 80, 360, 359,
         {180.0f, 180.0f, 179.0f, 179.0f}, {}},
    };
    const Grid g361 = make_grid(180, 89.5f, -1.0f, 361, -180.0f, 1.0f);
    for (const auto &c : whole_turn) {
        SCOPED_TRACE(c.name);
        // The same point given one turn on: the value, uncertainty and flag.
        Case at = c;
        at.lam = c.lam > 0.0f ? c.lam - 360.0f : c.lam + 360.0f;
        const Scenario s;
        const Result want = expected(g361, s, at);
        float clat[4], clon[4];
        Result got{kSentinel, kSentinel, -1};
        extract_data_pts(s.clim, s.parm, 1, &c.phi, &c.lam, g361.lat.data(), s.off1, s.rate1,
                         s.off2, s.rate2, g361.lon.data(), g361.dims, g361.qc1.data(),
                         g361.qc2.data(), g361.f1.data(), g361.f2.data(), s.toms, clat, clon,
                         &got.qc, &got.value, &got.uncert);
        EXPECT_EQ(got.value, want.value);
        EXPECT_EQ(got.uncert, want.uncert);
        EXPECT_EQ(got.qc, want.qc);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(clon[k], c.clon[k]) << "clon " << k;
    }

    // -179.875 .. 179.875 by 0.25 (1440 columns) closes it.
    const std::vector<Case> closed = {
        {"east of the last column", 10.0f, 179.9f, 79, 80, 0, 1439,
         {180.125f, 180.125f, 179.875f, 179.875f}, {}},
    };
    check(make_grid(180, 89.5f, -1.0f, 1440, -179.875f, 0.25f), Scenario{}, closed);
}

TEST(CellLocation, PointsBeyondTheLatitudeAxisFollowTheSignExact) {
    // Regional grids that do not reach the equator: the edge row is chosen by
    // the sign of the latitude alone.
    const std::vector<Case> northern = {
        {"north of row 0", 65.0f, 15.0f, 0, 0, 2, 1, {20.0f, 20.0f, 10.0f, 10.0f}, {}},
        {"south of the last row, north of the equator", 10.0f, 15.0f, 0, 0, 2, 1,
         {20.0f, 20.0f, 10.0f, 10.0f}, {}},
        {"on the equator", 0.0f, 15.0f, 4, 4, 2, 1, {20.0f, 20.0f, 10.0f, 10.0f}, {}},
        {"south of the equator", -5.0f, 15.0f, 4, 4, 2, 1, {20.0f, 20.0f, 10.0f, 10.0f}, {}},
    };
    check(make_grid(5, 60.0f, -10.0f, 5, 0.0f, 10.0f), Scenario{}, northern);

    const std::vector<Case> southern = {
        {"north of row 0, south of the equator", -10.0f, 15.0f, 4, 4, 2, 1,
         {20.0f, 20.0f, 10.0f, 10.0f}, {}},
        {"south of the last row", -65.0f, 15.0f, 4, 4, 2, 1, {20.0f, 20.0f, 10.0f, 10.0f}, {}},
        {"north of the equator", 5.0f, 15.0f, 0, 0, 2, 1, {20.0f, 20.0f, 10.0f, 10.0f}, {}},
    };
    check(make_grid(5, -20.0f, -10.0f, 5, 0.0f, 10.0f), Scenario{}, southern);
}

// -170 .. 170 by 10 (35 columns) does not close the globe; rows 85 .. -85 by 10,
// so latitude 10 lies between rows 7 (15) and 8 (5).
Grid regional() { return make_grid(18, 85.0f, -10.0f, 35, -170.0f, 10.0f); }

TEST(CellLocation, OpenGridExtrapolatesEdgeCellsExact) {
    const std::vector<Case> cases = {
        {"east of the last column", 10.0f, 175.0f, 7, 8, 33, 34, {160.0f, 160.0f, 170.0f, 170.0f}, {}},
        {"west of the first column", 10.0f, -175.0f, 7, 8, 1, 0,
         {-160.0f, -160.0f, -170.0f, -170.0f}, {}},
    };
    check(regional(), Scenario{}, cases);
    Scenario oz;
    oz.parm = GETANC_OZONE;
    check(regional(), oz, cases);  // without toms_flag 0 ozone extrapolates too
}

TEST(CellLocation, TomsOzoneOnTheWrapCellUsesOneColumnExact) {
    Scenario s;
    s.parm = GETANC_OZONE;
    s.toms = 0;
    const std::vector<Case> cases = {
        {"east: the last column", 10.0f, 175.0f, 7, 8, 34, 34, {190.0f, 190.0f, 170.0f, 170.0f}, {}},
        {"west: the first column", 10.0f, -175.0f, 7, 8, 0, 0,
         {-170.0f, -170.0f, -190.0f, -190.0f}, {}},
        {"quality bytes of the column used", 10.0f, 175.0f, 7, 8, 34, 34,
         {190.0f, 190.0f, 170.0f, 170.0f}, {{7, 34}}},
        {"quality bytes of the unused column ignored", 10.0f, 175.0f, 7, 8, 34, 34,
         {190.0f, 190.0f, 170.0f, 170.0f}, {{7, 0}, {8, 0}}},
        {"inside the grid: an ordinary cell", 10.0f, 15.0f, 7, 8, 19, 18,
         {20.0f, 20.0f, 10.0f, 10.0f}, {}},
    };
    check(regional(), s, cases);
}

TEST(CellLocation, TomsFlagForOtherParametersTakesTheWrapCornersExact) {
    Scenario s;
    s.parm = GETANC_PRESS;
    s.toms = 0;
    Grid g = regional();
    for (auto &v : g.f1) v += 900.0f;
    for (auto &v : g.f2) v += 900.0f;
    const std::vector<Case> cases = {
        {"east of the last column", 10.0f, 175.0f, 7, 8, 0, 34, {190.0f, 190.0f, 170.0f, 170.0f}, {}},
        {"quality bytes at the corners used", 10.0f, 175.0f, 7, 8, 0, 34,
         {190.0f, 190.0f, 170.0f, 170.0f}, {{7, 0}, {8, 34}}},
    };
    check(g, s, cases);
}

TEST(CellLocation, ClimatologyReadsOnlyFile1Exact) {
    // data2, qc1 and qc2 are null: climatology mode must not touch them.
    Scenario s;
    s.clim = 1;
    s.off1 = s.rate1 = s.off2 = s.rate2 = 0.0;
    for (int16_t parm : {int16_t{GETANC_P_WATER}, int16_t{GETANC_OZONE}}) {
        SCOPED_TRACE(parm);
        s.parm = parm;
        const Grid g = globe();
        const std::vector<Case> cases = {
            {"inside", 45.2f, 10.3f, 44, 45, 190, 189, {10.5f, 10.5f, 9.5f, 9.5f}, {}},
            {"wrap cell", 10.0f, -179.9f, 79, 80, 0, 359, {-179.5f, -179.5f, -180.5f, -180.5f}, {}},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            const void *d1 = parm == GETANC_OZONE ? static_cast<const void *>(g.s1.data())
                                                   : g.f1.data();
            float clat[4], clon[4];
            Result got{kSentinel, kSentinel, -1};
            extract_data_pts(1, parm, 1, &c.phi, &c.lam, g.lat.data(), 0.0, 0.0, 0.0, 0.0,
                             g.lon.data(), g.dims, nullptr, nullptr, d1, nullptr, -1, clat, clon,
                             &got.qc, &got.value, &got.uncert);
            const Result want = expected(g, s, c);
            EXPECT_EQ(got.value, want.value);
            EXPECT_EQ(got.uncert, 0.0f);
            EXPECT_EQ(got.qc, 0);
            for (int k = 0; k < 4; ++k) EXPECT_EQ(clon[k], c.clon[k]) << "clon " << k;
        }
    }
}

TEST(CellLocation, WritesExactlyTheFirstNptsElementsExact) {
    Grid g = globe();
    // All four corners of the second point's cell missing in file1: its flag is 1.
    for (auto [r, c] : {std::pair{79, 0}, std::pair{80, 0}, std::pair{79, 359}, std::pair{80, 359}})
        g.qc1[static_cast<size_t>(r) * 360 + c] = QC_MISSING;
    const std::vector<Case> pts = {
        {"inside", 45.2f, 10.3f, 44, 45, 190, 189, {10.5f, 10.5f, 9.5f, 9.5f}, {}},
        {"wrap, all missing", 10.0f, 179.9f, 79, 80, 0, 359, {180.5f, 180.5f, 179.5f, 179.5f}, {}},
        {"south of the axis", -89.8f, 0.3f, 179, 179, 180, 179, {0.5f, 0.5f, -0.5f, -0.5f}, {}},
    };
    std::vector<float> lat_pts, lon_pts;
    for (const auto &p : pts) {
        lat_pts.push_back(p.phi);
        lon_pts.push_back(p.lam);
    }
    const Scenario s;
    std::vector<float> values(5, kSentinel), uncert(5, kSentinel);
    std::vector<int16_t> qc(5, -1);
    float clat[4], clon[4];
    extract_data_pts(0, GETANC_P_WATER, 3, lat_pts.data(), lon_pts.data(), g.lat.data(), s.off1,
                     s.rate1, s.off2, s.rate2, g.lon.data(), g.dims, g.qc1.data(), g.qc2.data(),
                     g.f1.data(), g.f2.data(), -1, clat, clon, qc.data(), values.data(),
                     uncert.data());
    for (size_t i = 0; i < pts.size(); ++i) {
        SCOPED_TRACE(pts[i].name);
        const Result want = expected(g, s, pts[i]);
        EXPECT_EQ(values[i], want.value);
        EXPECT_EQ(uncert[i], want.uncert);
        EXPECT_EQ(qc[i], want.qc);
    }
    EXPECT_EQ(qc[1], 1);
    EXPECT_EQ(qc[0], 0);
    for (size_t i = 3; i < 5; ++i) {
        EXPECT_EQ(values[i], kSentinel);
        EXPECT_EQ(uncert[i], kSentinel);
        EXPECT_EQ(qc[i], -1);
    }
    // clat and clon hold the last point's corners.
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(clat[k], -89.5f);
        EXPECT_EQ(clon[k], pts[2].clon[k]);
    }
}

TEST(CellLocation, NoPointsWritesNothing) {
    const Grid g = globe();
    for (int16_t npts : {int16_t{0}, int16_t{-1}, int16_t{-32768}}) {
        SCOPED_TRACE(npts);
        float value = kSentinel, uncert = kSentinel;
        int16_t qc = -1;
        float clat[4], clon[4];
        // No point is read either: the point arrays are null.
        extract_data_pts(0, GETANC_P_WATER, npts, nullptr, nullptr, g.lat.data(), 0.0, 0.0, 0.0,
                         0.0, g.lon.data(), g.dims, g.qc1.data(), g.qc2.data(), g.f1.data(),
                         g.f2.data(), -1, clat, clon, &qc, &value, &uncert);
        EXPECT_EQ(value, kSentinel);
        EXPECT_EQ(uncert, kSentinel);
        EXPECT_EQ(qc, -1);
    }
}

// ---- Longitudes of any turn, globes closed by a hair, points off the globe,
// ---- grid values that are not numbers.

// All outputs of a batch of points on a grid.
struct Batch {
    std::vector<float> values, uncert;
    std::vector<int16_t> qc;
    float clat[4], clon[4];
};

Batch sample(const Grid &g, const Scenario &s, const std::vector<float> &lat_pts,
             const std::vector<float> &lon_pts) {
    Batch b;
    const size_t n = lat_pts.size();
    b.values.assign(n, kSentinel);
    b.uncert.assign(n, kSentinel);
    b.qc.assign(n, -7);
    const bool ozone = s.parm == GETANC_OZONE;
    const void *d1 = ozone ? static_cast<const void *>(g.s1.data()) : g.f1.data();
    const void *d2 = ozone ? static_cast<const void *>(g.s2.data()) : g.f2.data();
    extract_data_pts(s.clim, s.parm, static_cast<int16_t>(n), lat_pts.data(), lon_pts.data(),
                     g.lat.data(), s.off1, s.rate1, s.off2, s.rate2, g.lon.data(), g.dims,
                     g.qc1.data(), g.qc2.data(), d1, d2, s.toms, b.clat, b.clon, b.qc.data(),
                     b.values.data(), b.uncert.data());
    return b;
}

// One point on its own.
Result sample_one(const Grid &g, const Scenario &s, float phi, float lam, float clon[4] = nullptr) {
    const Batch b = sample(g, s, {phi}, {lam});
    if (clon != nullptr)
        for (int k = 0; k < 4; ++k) clon[k] = b.clon[k];
    return {b.values[0], b.uncert[0], b.qc[0]};
}

// Time distances are formed at the point's longitude even when they do not
// vary with it: on an axis that ends in an infinity, a point at that infinity
// has distances that are not numbers (0 x inf), so that offsets of zero do
// not make it a point of space alone.
TEST(CellLocation, DistancesOfFixedRatesAtAnInfiniteLongitudeExact) {
    const float inf = std::numeric_limits<float>::infinity();
    Grid g = globe();
    g.lon.back() = inf;
    Scenario s;
    s.off1 = s.rate1 = s.off2 = s.rate2 = 0.0;
    const Case c{"at the axis's infinite end", 45.2f, inf, 44, 45, 359, 358,
                 {inf, inf, 178.5f, 178.5f}, {}};
    std::vector<float> lat_pts(70, c.phi), lon_pts(70, c.lam);
    lon_pts[0] = 178.9f;  // a first point in the same cell, then the run
    const Result want = expected(g, s, c);
    for (int16_t npts : {int16_t{1}, int16_t{70}}) {
        SCOPED_TRACE(npts);
        const Batch b = sample(g, s, {lat_pts.begin() + (npts == 1 ? 1 : 0), lat_pts.end()},
                               {lon_pts.begin() + (npts == 1 ? 1 : 0), lon_pts.end()});
        const std::size_t last = b.values.size() - 1;
        EXPECT_EQ(std::memcmp(&b.values[last], &want.value, sizeof(float)), 0)
            << b.values[last] << " " << want.value;
        EXPECT_EQ(std::memcmp(&b.uncert[last], &want.uncert, sizeof(float)), 0)
            << b.uncert[last] << " " << want.uncert;
        EXPECT_EQ(b.qc[last], want.qc);
    }
}

// TOMS ozone's time distances vary with longitude: a point given at 180.2
// is the place of -179.8 and has its distances. file1 all 300 and file2 all
// 400 (space plays no part); at -179.8, dt1 = -0.5 + 0.0025 * -179.8 =
// -0.9495 and dt2 = 0.5 + 0.0025 * -179.8 = 0.0505, so the value is
// 300 * 0.0505 + 400 * 0.9495 = 394.95 (at 180.2's own distances it would be
// 304.95). Points inside -180..180 are sampled at their own longitude.
TEST(CellLocation, TomsOzoneTimeDistancesFollowThePlaceAcrossTheDateLine) {
    Grid g = globe();
    std::fill(g.s1.begin(), g.s1.end(), int16_t{300});
    std::fill(g.s2.begin(), g.s2.end(), int16_t{400});
    Scenario s;
    s.parm = GETANC_OZONE;
    s.toms = 0;
    s.off1 = -0.5;
    s.rate1 = 0.0025;
    s.off2 = 0.5;
    s.rate2 = 0.0025;
    struct Spelling {
        float lam;
        float want;  // by hand, above
    };
    const Spelling cases[] = {{-179.8f, 394.95f}, {180.2f, 394.95f}, {-539.8f, 394.95f},
                              {100.0f, 300.0f * 0.75f + 400.0f * 0.25f}};
    const Result west = sample_one(g, s, 10.0f, -179.8f);
    for (const Spelling &c : cases) {
        SCOPED_TRACE(c.lam);
        const Result got = sample_one(g, s, 10.0f, c.lam);
        EXPECT_NEAR(got.value, c.want, 1e-3f);
        EXPECT_EQ(got.uncert, 100.0f);
        EXPECT_EQ(got.qc, 0);
        if (c.lam != 100.0f) {
            EXPECT_EQ(got.value, west.value);
        }
    }
}

TEST(CellLocation, LongitudeOfAnyTurnGivesTheValueOfTheGridsOwnConventionExact) {
    // Each grid with points given in its own convention: inside the grid, on
    // the wrap cell, and (regional grids) beyond its edges. The same points one
    // turn east, one and two turns west must give the same value, uncertainty
    // and flag, in every bit. The longitudes are exact in float after any turn.
    struct Pt {
        float phi, lam;
        bool in_gap;  // between the last and the first column of a closed grid
    };
    struct GridCase {
        const char *name;
        Grid grid;
        std::vector<Pt> points;  // in the grid's convention
    };
    std::vector<GridCase> grids;
    grids.push_back({"closed, -180..180", globe(),
                     {{45.25f, 10.25f, false}, {50.0f, -60.0f, false}, {-30.5f, 179.75f, true},
                      {10.0f, -179.75f, true}, {60.0f, -150.0f, false}, {-10.0f, 0.0f, false}}});
    grids.push_back({"closed, 0..360", make_grid(180, 89.5f, -1.0f, 360, 0.0f, 1.0f),
                     {{45.25f, 10.25f, false}, {50.0f, 300.0f, false}, {-30.5f, 359.75f, true},
                      {10.0f, 0.25f, false}, {60.0f, 210.0f, false}, {-10.0f, 0.5f, false}}});
    grids.push_back({"regional, -180..180: -60..50", make_grid(18, 85.0f, -10.0f, 12, -60.0f, 10.0f),
                     {{45.25f, 10.25f, false}, {50.0f, -55.5f, false}, {-30.5f, 49.75f, false},
                      {10.0f, -75.0f, false}, {20.0f, 80.0f, false}, {-10.0f, 170.0f, false}}});
    grids.push_back({"regional, 0..360: 200..310", make_grid(18, 85.0f, -10.0f, 12, 200.0f, 10.0f),
                     {{45.25f, 210.25f, false}, {50.0f, 300.5f, false}, {-30.5f, 309.75f, false},
                      {10.0f, 190.0f, false}, {20.0f, 330.0f, false}, {-10.0f, 20.0f, false}}});
    // Time distances that do not vary with longitude (every parameter but
    // TOMS and OMI ozone), and ones that do.
    Scenario constant;
    constant.rate1 = constant.rate2 = 0.0;
    Scenario clim;
    clim.clim = 1;
    clim.off1 = clim.rate1 = clim.off2 = clim.rate2 = 0.0;
    const Scenario varying;
    struct Mode {
        const char *name;
        Scenario s;
    };
    const Mode modes[] = {{"near-real-time", constant}, {"climatology", clim},
                          {"longitude-dependent times", varying}};
    for (int16_t parm : {int16_t{GETANC_P_WATER}, int16_t{GETANC_OZONE}}) {
        for (const auto &mode : modes) {
            Scenario s = mode.s;
            s.parm = parm;
            for (const auto &gc : grids) {
                for (const auto &p : gc.points) {
                    SCOPED_TRACE(testing::Message() << gc.name << ", parm " << parm << ", "
                                                    << mode.name << ", point " << p.phi << ","
                                                    << p.lam);
                    float want_clon[4];
                    const Result want = sample_one(gc.grid, s, p.phi, p.lam, want_clon);
                    ASSERT_NE(want.value, kSentinel);
                    for (float turns : {1.0f, -1.0f, -2.0f}) {
                        SCOPED_TRACE(turns);
                        float clon[4];
                        const Result got = sample_one(gc.grid, s, p.phi, p.lam + 360.0f * turns, clon);
                        EXPECT_EQ(got.value, want.value);
                        EXPECT_EQ(got.uncert, want.uncert);
                        EXPECT_EQ(got.qc, want.qc);
                        // Moved into the grid's convention: the very same corners.
                        // Just beyond the other end, the wrap cell's corners on
                        // that side.
                        if (!p.in_gap) {
                            for (int k = 0; k < 4; ++k) EXPECT_EQ(clon[k], want_clon[k]) << "clon " << k;
                        }
                    }
                }
            }
        }
    }
}

TEST(CellLocation, PointsOfTheOtherConventionMatchTheCornersByHandExact) {
    // The cases that came out wrong: on a -180..180 grid, 300 is -60 and 370.25
    // is 10.25; on a 0..359 grid, -10 is 350. Each against the kernel on the
    // cell of the point's own longitude.
    const std::vector<Case> minus180 = {
        {"300 is -60", 50.0f, 300.0f, 39, 40, 120, 119, {-59.5f, -59.5f, -60.5f, -60.5f}, {}},
        {"370.25 is 10.25", 45.25f, 370.25f, 44, 45, 190, 189, {10.5f, 10.5f, 9.5f, 9.5f}, {}},
        {"-349.75 is 10.25", 45.25f, -349.75f, 44, 45, 190, 189, {10.5f, 10.5f, 9.5f, 9.5f}, {}},
        {"539.75 is 179.75, the wrap cell", 10.0f, 539.75f, 79, 80, 0, 359,
         {180.5f, 180.5f, 179.5f, 179.5f}, {}},
    };
    for (const auto &c : minus180) {
        SCOPED_TRACE(c.name);
        const Grid g = globe();
        Case own = c;
        own.lam = static_cast<float>(std::fmod(c.lam + 540.0, 360.0) - 180.0);
        const Result want = expected(g, Scenario{}, own);
        float clon[4];
        const Result got = sample_one(g, Scenario{}, c.phi, c.lam, clon);
        EXPECT_EQ(got.value, want.value);
        EXPECT_EQ(got.uncert, want.uncert);
        EXPECT_EQ(got.qc, want.qc);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(clon[k], c.clon[k]) << "clon " << k;
    }
    // Climatology on 0..359: -10 used to give the default.
    Scenario clim;
    clim.clim = 1;
    clim.off1 = clim.rate1 = clim.off2 = clim.rate2 = 0.0;
    const Grid g = make_grid(180, 89.5f, -1.0f, 360, 0.0f, 1.0f);
    const Case at350 = {"350", 45.25f, 350.0f, 44, 45, 351, 350, {351.0f, 351.0f, 350.0f, 350.0f}, {}};
    const Result want = expected(g, clim, at350);
    const Result got = sample_one(g, clim, 45.25f, -10.0f);
    EXPECT_EQ(got.value, want.value);
    EXPECT_EQ(got.qc, 0);
    EXPECT_NE(got.value, 50.0f);  // not p_water's default
}

// A longitude axis accumulated in float from its west end, as the files'
// attributes build it.
Grid accumulated(int m, float lon0, float step) {
    Grid g = make_grid(18, 85.0f, -10.0f, m, lon0, step);
    for (int c = 1; c < m; ++c) g.lon[c] = g.lon[c - 1] + step;
    return g;
}

TEST(CellLocation, GlobesClosedByARoundingHairWrapExact) {
    // 1/3 and 0.3 degree axes accumulated in float miss the exact closure by a
    // few thousandths of a step; points in the last gap take the wrap cell,
    // not the extrapolated edge cell.
    struct HairCase {
        const char *name;
        int m;
        float lon0, step;
        float east;  // a point in the gap east of the last column
    };
    const HairCase cases[] = {
        {"1080 columns of 1/3 from -180", 1080, -180.0f, 1.0f / 3.0f, 179.875f},
        {"1200 columns of 0.3 from -180", 1200, -180.0f, 0.3f, 179.875f},
        {"1080 columns of 1/3 from 0", 1080, 0.0f, 1.0f / 3.0f, 359.875f},
        {"1200 columns of 0.3 from 0", 1200, 0.0f, 0.3f, 359.875f},
    };
    for (const auto &hc : cases) {
        SCOPED_TRACE(hc.name);
        const Grid g = accumulated(hc.m, hc.lon0, hc.step);
        const float last = g.lon[hc.m - 1];
        const float step = g.lon[1] - g.lon[0];
        // Not closed by the exact test, and the gap is no extrapolation's.
        ASSERT_NE((g.lon[0] + 360.0f) - step, last);
        ASSERT_GT(hc.east, last);
        // A first column below 0 moves one turn east to the point's side; at
        // 0 it is never moved.
        const float first = g.lon[0] < 0.0f ? g.lon[0] + 360.0f : g.lon[0];
        check(g, Scenario{}, {{"east of the last column", 10.0f, hc.east, 7, 8, 0, hc.m - 1,
                               {first, first, last, last}, {}}});
    }
    // A grid a whole step short of closing stays open.
    const Grid open = accumulated(359, -180.0f, 1.0f);
    check(open, Scenario{}, {{"east of the last column", 10.0f, 178.5f, 7, 8, 357, 358,
                              {177.0f, 177.0f, 178.0f, 178.0f}, {}}});
}

TEST(CellLocation, PointsOffTheGlobeAreFlaggedAmongGoodOnesExact) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Pt {
        float phi, lam;
        bool good;
    };
    const Pt pts[] = {
        {45.2f, 10.3f, true},     {nan, 10.3f, false},   {45.2f, nan, false},
        {10.0f, 179.9f, true},    {45.2f, inf, false},   {-inf, 10.3f, false},
        {95.0f, 10.3f, false},    {1000.0f, 0.0f, false}, {-90.5f, 0.0f, false},
        {90.002f, 10.3f, false},  {90.0005f, 10.3f, true}, {-90.0f, 20.0f, true},
        {nan, nan, false},        {-33.9f, 151.2f, true},
    };
    std::vector<float> lat_pts, lon_pts;
    for (const auto &p : pts) {
        lat_pts.push_back(p.phi);
        lon_pts.push_back(p.lam);
    }
    const Grid g = globe();
    for (int16_t parm : {int16_t{GETANC_PRESS}, int16_t{GETANC_OZONE}}) {
        for (int16_t clim : {int16_t{0}, int16_t{1}}) {
            SCOPED_TRACE(testing::Message() << "parm " << parm << " clim " << clim);
            Scenario s;
            s.parm = parm;
            s.clim = clim;
            if (clim == 1) s.off1 = s.rate1 = s.off2 = s.rate2 = 0.0;
            // Repeated so that the batch is long enough for the cell walk and
            // the prefetching to run over the flagged points too.
            std::vector<float> lat_many, lon_many;
            for (int rep = 0; rep < 8; ++rep) {
                lat_many.insert(lat_many.end(), lat_pts.begin(), lat_pts.end());
                lon_many.insert(lon_many.end(), lon_pts.begin(), lon_pts.end());
            }
            const Batch b = sample(g, s, lat_many, lon_many);
            for (size_t i = 0; i < lat_many.size(); ++i) {
                const Pt &p = pts[i % std::size(pts)];
                SCOPED_TRACE(testing::Message() << "point " << i << ": " << p.phi << "," << p.lam);
                if (p.good) {
                    const Result one = sample_one(g, s, p.phi, p.lam);
                    EXPECT_EQ(b.values[i], one.value);
                    EXPECT_EQ(b.uncert[i], one.uncert);
                    EXPECT_EQ(b.qc[i], one.qc);
                    EXPECT_NE(b.qc[i], -1);
                } else {
                    EXPECT_EQ(b.values[i], 0.0f);
                    EXPECT_EQ(b.uncert[i], 0.0f);
                    EXPECT_EQ(b.qc[i], -1);
                }
            }
        }
    }
}

TEST(CellLocation, GridValuesThatAreNotNumbersAreRepairedLikeMissingOnesExact) {
    // A NaN value with a present quality byte counts as bad, as if its quality
    // byte said missing: the result equals that of the grid with the corner
    // marked QC_MISSING (whose repair the kernel tests pin), in both modes.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct NanCase {
        const char *name;
        std::vector<std::pair<int, int>> nan1, nan2;  // (row, column) of NaN values
    };
    // Point (45.2, 10.3): rows 44, 45, columns 189, 190.
    const NanCase cases[] = {
        {"one corner of file1", {{44, 190}}, {}},
        {"one corner of file2", {}, {{45, 189}}},
        {"the same corner in both files", {{44, 189}}, {{44, 189}}},
        {"a longitude column of file1", {{44, 190}, {45, 190}}, {}},
        {"three corners of file2", {}, {{44, 189}, {45, 189}, {45, 190}}},
        {"all four corners of file1", {{44, 189}, {45, 189}, {45, 190}, {44, 190}}, {}},
        {"all four corners of both files", {{44, 189}, {45, 189}, {45, 190}, {44, 190}},
         {{44, 189}, {45, 189}, {45, 190}, {44, 190}}},
    };
    for (int16_t clim : {int16_t{0}, int16_t{1}}) {
        Scenario s;
        s.parm = GETANC_PRESS;
        s.clim = clim;
        if (clim == 1) s.off1 = s.rate1 = s.off2 = s.rate2 = 0.0;
        for (const auto &c : cases) {
            if (clim == 1 && c.nan1.empty()) continue;  // file2 is not read
            SCOPED_TRACE(testing::Message() << c.name << " clim " << clim);
            Grid with_nan = globe();
            for (auto &v : with_nan.f1) v += 950.0f;
            for (auto &v : with_nan.f2) v += 950.0f;
            Grid marked = with_nan;
            for (auto [r, col] : c.nan1) {
                with_nan.f1[static_cast<size_t>(r) * 360 + col] = nan;
                marked.qc1[static_cast<size_t>(r) * 360 + col] = QC_MISSING;
            }
            for (auto [r, col] : c.nan2) {
                with_nan.f2[static_cast<size_t>(r) * 360 + col] = nan;
                marked.qc2[static_cast<size_t>(r) * 360 + col] = QC_MISSING;
            }
            Result want;
            if (clim == 1) {
                // Climatology reads no quality byte: mark the corner by a value
                // below the range instead.
                Grid low = with_nan;
                for (auto [r, col] : c.nan1) low.f1[static_cast<size_t>(r) * 360 + col] = 849.0f;
                want = sample_one(low, s, 45.2f, 10.3f);
            } else {
                want = sample_one(marked, s, 45.2f, 10.3f);
            }
            const Result got = sample_one(with_nan, s, 45.2f, 10.3f);
            EXPECT_FALSE(std::isnan(got.value));
            EXPECT_EQ(got.value, want.value);
            EXPECT_EQ(got.uncert, want.uncert);
            EXPECT_EQ(got.qc, want.qc);
        }
    }
}

}  // namespace
