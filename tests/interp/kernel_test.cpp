// The interpolation kernel: mode layouts, the repair of every out-of-range
// pattern, the time weights with their clamps, and the mode 112 set limit.
// Expected values are derived here by performing the documented float and
// double operations, and compared bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "getanc.h"

namespace {

constexpr float kSentinel = -999.0f;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A cell with corner 1 north-east, clockwise, as inside a 1-degree grid.
struct Cell {
    float pt[2];
    float clat[4];
    float clon[4];
};
constexpr Cell kCell = {{45.2f, 10.3f}, {45.5f, 44.5f, 44.5f, 45.5f}, {10.5f, 10.5f, 9.5f, 9.5f}};

// Bilinear value by the documented single-precision steps, from the offsets
// of the point and of corner 3 relative to corner 1.
float bilinear(const float g[4], float xp, float yp, float dx, float dy) {
    const float dd = dy * dx;
    const float m = std::fabs(dx) <= 1e-9f ? 0.0f : (g[3] - g[0]) / dx;
    const float h = std::fabs(dy) <= 1e-9f ? 0.0f : (g[1] - g[0]) / dy;
    const float l = std::fabs(dd) <= 1e-9f ? 0.0f : (((g[0] - g[1]) + g[2]) - g[3]) / dd;
    return ((xp * l + h) * yp) + (xp * m + g[0]);
}

float bilinear(const float g[4], const Cell &c) {
    return bilinear(g, c.pt[1] - c.clon[0], c.pt[0] - c.clat[0], c.clon[2] - c.clon[0],
                    c.clat[2] - c.clat[0]);
}

float weighted(float v1, float v2, double w1, double w2) {
    return static_cast<float>(static_cast<double>(v1) * w1 + static_cast<double>(v2) * w2);
}

struct KernelCall {
    Cell cell = kCell;
    std::vector<float> f1, f2;
    double dt1 = -0.25, dt2 = 0.75;  // weights 0.75 and 0.25
    int32_t ncorn = 4, nset = 1;
    float vrange[2] = {0.0f, 100.0f};
    std::vector<float> dflt;
    int32_t mode = 112;
    std::vector<float> fwork = std::vector<float>(64, kSentinel);
    std::vector<float> fout = std::vector<float>(64, kSentinel);
    std::vector<float> unc = std::vector<float>(64, kSentinel);
    int32_t int_bad = -7;
    int32_t ldim = 1, ldim2 = 1;

    void run() {
        dataintp_(cell.pt, cell.clat, cell.clon, f1.data(), &dt1, f2.data(), &dt2, &ncorn,
                  &nset, vrange, dflt.data(), &mode, fwork.data(), fout.data(), unc.data(),
                  &int_bad, &ldim, &ldim2);
    }
};

// ---- spaceint_: the repair of out-of-range corners ---------------------------

TEST(SpaceRepair, EveryOutOfRangePatternExact) {
    // Valid corners 10, 20, 70, 50; a bad corner holds -5 (below) or 150 (above).
    struct Case {
        int ncc;
        float in[4];
        float repaired[4];  // by hand from the repair rules, for 0..2 bad corners
        bool constant;      // three or four bad corners: no bilinear step
        float value;        // the constant result
        int32_t flag;
    };
    const Case cases[] = {
        {0, {10, 20, 70, 50}, {10, 20, 70, 50}, false, 0, 0},
        {1, {-5, 20, 70, 50}, {35, 20, 70, 50}, false, 0, 0},        // mean of 2 and 4
        {10, {10, 150, 70, 50}, {10, 40, 70, 50}, false, 0, 0},      // mean of 1 and 3
        {100, {10, 20, -5, 50}, {10, 20, 35, 50}, false, 0, 0},      // mean of 2 and 4
        {1000, {10, 20, 70, 150}, {10, 20, 70, 40}, false, 0, 0},    // mean of 1 and 3
        {11, {-5, 150, 70, 50}, {50, 70, 70, 50}, false, 0, 0},      // 1 = 4, 2 = 3
        {1100, {10, 20, -5, 150}, {10, 20, 20, 10}, false, 0, 0},    // 3 = 2, 4 = 1
        {1001, {-5, 20, 70, 150}, {20, 20, 70, 70}, false, 0, 0},    // 1 = 2, 4 = 3
        {110, {10, 150, -5, 50}, {10, 10, 50, 50}, false, 0, 0},     // 2 = 1, 3 = 4
        {101, {-5, 20, -5, 50}, {50, 20, 20, 50}, false, 0, 0},      // 1 = 4, 3 = 2
        {1010, {10, 150, 70, 150}, {10, 70, 70, 10}, false, 0, 0},   // 2 = 3, 4 = 1
        {111, {-5, 150, -5, 50}, {}, true, 50, 0},
        {1110, {10, 150, -5, 150}, {}, true, 10, 0},
        {1101, {-5, 20, -5, 150}, {}, true, 20, 0},
        {1011, {-5, 150, 70, 150}, {}, true, 70, 0},
        {1111, {-5, 150, -5, 150}, {}, true, 7, 1},  // the default
        // Values on the range's ends are valid.
        {0, {0, 100, 0, 100}, {0, 100, 0, 100}, false, 0, 0},
    };
    const float mimx[2] = {0.0f, 100.0f};
    const float dflt[1] = {7.0f};
    const int32_t ncorn = 4;
    const int32_t nset = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE("ncc " + std::to_string(c.ncc));
        const float expected = c.constant ? c.value : bilinear(c.repaired, kCell);
        float fout = kSentinel;
        int32_t bad = -7;
        spaceint_(kCell.pt, kCell.clat, kCell.clon, c.in, &ncorn, &nset, mimx, dflt, &fout, &bad);
        EXPECT_EQ(fout, expected);
        EXPECT_EQ(bad, c.flag);

        // The same through the driver's space-only mode, with the range reversed.
        KernelCall k;
        k.f1.assign(c.in, c.in + 4);
        k.f2.assign(4, kNaN);
        k.vrange[0] = 100.0f;
        k.vrange[1] = 0.0f;
        k.dflt = {7.0f};
        k.mode = 110;
        k.run();
        EXPECT_EQ(k.fout[0], expected);
        EXPECT_EQ(k.unc[0], 0.0f);
        EXPECT_EQ(k.int_bad, c.flag);
    }
}

TEST(SpaceRepair, NotANumberCountsAsOutOfRangeInEveryPatternExact) {
    // Every pattern of bad corners, given once as NaN and once as a value below
    // the range: the same repaired result and flag, in space-only and in
    // space-then-time mode (NaN in either file).
    const float valid[4] = {10, 20, 70, 50};
    for (int mask = 0; mask < 16; ++mask) {
        SCOPED_TRACE(testing::Message() << "mask " << mask);
        float with_nan[4], below[4];
        for (int k = 0; k < 4; ++k) {
            const bool bad = (mask >> k) & 1;
            with_nan[k] = bad ? kNaN : valid[k];
            below[k] = bad ? -5.0f : valid[k];
        }
        for (int32_t mode : {110, 112}) {
            for (int file : {1, 2}) {
                if (mode == 110 && file == 2) continue;
                SCOPED_TRACE(testing::Message() << "mode " << mode << " file " << file);
                KernelCall a, b;
                for (KernelCall *k : {&a, &b}) {
                    k->mode = mode;
                    k->dflt = {7.0f};
                    k->f1.assign(valid, valid + 4);
                    k->f2 = {30, 40, 60, 80};
                }
                std::vector<float> &fa = file == 1 ? a.f1 : a.f2;
                std::vector<float> &fb = file == 1 ? b.f1 : b.f2;
                fa.assign(with_nan, with_nan + 4);
                fb.assign(below, below + 4);
                a.run();
                b.run();
                EXPECT_FALSE(std::isnan(a.fout[0]));
                EXPECT_EQ(a.fout[0], b.fout[0]);
                EXPECT_EQ(a.unc[0], b.unc[0]);
                EXPECT_EQ(a.int_bad, b.int_bad);
            }
        }
    }
}

TEST(SpaceRepair, SingleBadCornerTakesNeighbourMeanExact) {
    // Corner 1 bad, corners 2..4 at 20, 30, 40: corner 1 becomes 30, so a point
    // on corner 1 gets 30.
    const float g[4] = {-1.0f, 20.0f, 30.0f, 40.0f};
    const float mimx[2] = {0.0f, 100.0f};
    const float dflt[1] = {0.0f};
    const int32_t ncorn = 4, nset = 1;
    const float on_corner1[2] = {kCell.clat[0], kCell.clon[0]};
    float fout = kSentinel;
    int32_t bad = -7;
    spaceint_(on_corner1, kCell.clat, kCell.clon, g, &ncorn, &nset, mimx, dflt, &fout, &bad);
    EXPECT_EQ(fout, 30.0f);
    EXPECT_EQ(bad, 0);
}

// ---- spaceint_: the bilinear step on degenerate cells -------------------------

TEST(SpaceBilinear, DegenerateCellsAndAnchorsExact) {
    struct Case {
        const char *name;
        Cell cell;
        float g[4];
        float approx;  // the value by hand, to within rounding
    };
    const Case cases[] = {
        {"inside", kCell, {10, 20, 30, 40}, 17.8f},
        {"on corner 1", {{45.5f, 10.5f}, {45.5f, 44.5f, 44.5f, 45.5f}, {10.5f, 10.5f, 9.5f, 9.5f}},
         {10, 20, 30, 40}, 10.0f},
        {"equal corners, point outside", {{47.0f, 12.0f}, {45.5f, 44.5f, 44.5f, 45.5f},
         {10.5f, 10.5f, 9.5f, 9.5f}}, {42, 42, 42, 42}, 42.0f},
        {"zero height: longitude only", {{45.2f, 10.3f}, {45.5f, 45.5f, 45.5f, 45.5f},
         {10.5f, 10.5f, 9.5f, 9.5f}}, {10, 20, 30, 40}, 16.0f},
        {"zero width: latitude only", {{45.2f, 10.3f}, {45.5f, 44.5f, 44.5f, 45.5f},
         {10.5f, 10.5f, 10.5f, 10.5f}}, {10, 20, 30, 40}, 13.0f},
        {"neither: corner 1", {{45.2f, 10.3f}, {45.5f, 45.5f, 45.5f, 45.5f},
         {10.5f, 10.5f, 10.5f, 10.5f}}, {10, 20, 30, 40}, 10.0f},
    };
    const float mimx[2] = {0.0f, 100.0f};
    const float dflt[1] = {0.0f};
    const int32_t ncorn = 4, nset = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        float fout = kSentinel;
        int32_t bad = -7;
        spaceint_(c.cell.pt, c.cell.clat, c.cell.clon, c.g, &ncorn, &nset, mimx, dflt, &fout, &bad);
        EXPECT_EQ(fout, bilinear(c.g, c.cell));
        EXPECT_NEAR(fout, c.approx, 1e-4f);
        EXPECT_EQ(bad, 0);
    }
}

TEST(SpaceBilinear, LongitudeDifferenceBeyond180IsFoldedExact) {
    // Corners straddling the date line, not moved to the point's side: the first
    // longitude column holds 10, the second 20. Folding xp and dx alike keeps
    // the point 0.4 (or 0.6) of the way from the first column to the second.
    struct Case {
        const char *name;
        float lon1, lon3, pt_lon;
        float xp, dx;  // folded by hand
        float approx;
    };
    const Case cases[] = {
        {"east of the line, corner 1 east", 179.5f, -179.5f, 179.9f, 179.9f - 179.5f,
         (-179.5f - 179.5f) + 360.0f, 14.0f},
        {"west of the line, corner 1 east", 179.5f, -179.5f, -179.9f,
         (-179.9f - 179.5f) + 360.0f, (-179.5f - 179.5f) + 360.0f, 16.0f},
        {"west of the line, corner 1 west", -179.5f, 179.5f, -179.9f, -179.9f + 179.5f,
         (179.5f + 179.5f) - 360.0f, 14.0f},
    };
    const float g[4] = {10.0f, 10.0f, 20.0f, 20.0f};
    const float mimx[2] = {0.0f, 100.0f};
    const float dflt[1] = {0.0f};
    const int32_t ncorn = 4, nset = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const float clat[4] = {10.5f, 9.5f, 9.5f, 10.5f};
        const float clon[4] = {c.lon1, c.lon1, c.lon3, c.lon3};
        const float pt[2] = {10.0f, c.pt_lon};
        float fout = kSentinel;
        int32_t bad = -7;
        spaceint_(pt, clat, clon, g, &ncorn, &nset, mimx, dflt, &fout, &bad);
        EXPECT_EQ(fout, bilinear(g, c.xp, 10.0f - 10.5f, c.dx, 9.5f - 10.5f));
        EXPECT_NEAR(fout, c.approx, 1e-3f);
    }
}

// ---- timeint_: weights, clamps and the validity of each value ------------------

TEST(TimeWeights, MagnitudesAndClampsExact) {
    struct Case {
        const char *name;
        double dt1, dt2;
        float v1, v2;
        double w1, w2;  // by hand
    };
    const Case cases[] = {
        {"both zero", 0.0, 0.0, 10.0f, 20.0f, 1.0, 0.0},
        {"both zero, one negative zero", -0.0, 0.0, 10.0f, 20.0f, 1.0, 0.0},
        {"dt1 zero", 0.0, 3.0, 10.0f, 20.0f, 1.0, 0.0},
        {"dt2 zero", 2.0, 0.0, 10.0f, 20.0f, 0.0, 1.0},
        {"signs differ", -0.25, 0.75, 10.0f, 20.0f, 0.75, 0.25},
        {"signs swapped", 0.25, -0.75, 10.0f, 20.0f, 0.75, 0.25},
        {"both negative", -2.0, -6.0, 10.0f, 20.0f, 0.75, 0.25},
        {"thirds", 1.0, 2.0, 0.1f, 0.7f, 2.0 / 3.0, 1.0 / 3.0},
        // w1 rounds to 1 while w2 is 1e-20: the clamp makes w2 exactly 0.
        {"w1 clamp", 1e-20, 1.0, 0.0f, 1.0f, 1.0, 0.0},
        {"w2 clamp", 1.0, -1e-20, 1.0f, 0.0f, 0.0, 1.0},
    };
    const float mimx[2] = {0.0f, 100.0f};
    const float dflt[1] = {55.0f};
    const int32_t ncorn = 1, nset = 1, ldim = 1, ldim2 = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        float fout = kSentinel, unc = kSentinel;
        timeint_(&c.v1, &c.v2, &c.dt1, &c.dt2, &ncorn, &nset, mimx, dflt, &fout, &unc, &ldim,
                 &ldim2);
        EXPECT_EQ(fout, weighted(c.v1, c.v2, c.w1, c.w2));
        EXPECT_EQ(unc, std::fabs(c.v1 - c.v2));
    }
}

TEST(TimeWeights, InvalidValuesFallBackExact) {
    struct Case {
        const char *name;
        float v1, v2;
        float fout, unc;
    };
    const Case cases[] = {
        {"both valid", 10.0f, 20.0f, weighted(10.0f, 20.0f, 0.5, 0.5), 10.0f},
        {"range ends valid", 0.0f, 100.0f, 50.0f, 100.0f},
        {"only file1", 10.0f, 150.0f, 10.0f, 0.0f},
        {"only file2", -1.0f, 20.0f, 20.0f, 0.0f},
        {"neither", -1.0f, 100.5f, 55.0f, 0.0f},
    };
    const float mimx[2] = {0.0f, 100.0f};
    const float dflt[1] = {55.0f};
    const double dt1 = 1.0, dt2 = -1.0;
    const int32_t ncorn = 1, nset = 1, ldim = 1, ldim2 = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        float fout = kSentinel, unc = kSentinel;
        timeint_(&c.v1, &c.v2, &dt1, &dt2, &ncorn, &nset, mimx, dflt, &fout, &unc, &ldim, &ldim2);
        EXPECT_EQ(fout, c.fout);
        EXPECT_EQ(unc, c.unc);
    }
}

// ---- dataintp_: the four modes and their output layouts ------------------------

// Two sets of four corners; file2's second set distinct from the first file's.
KernelCall two_sets(int32_t mode, int32_t ldim) {
    KernelCall k;
    k.f1 = {10, 20, 70, 50, 1, 2, 3, 4};
    k.f2 = {30, 30, 30, 30, 5, 6, 7, 8};
    k.nset = 2;
    k.dflt = {7.0f, 8.0f};
    k.mode = mode;
    k.ldim = ldim;
    return k;
}

TEST(KernelModes, SpaceThenTimeWritesEveryLdimExact) {
    KernelCall k = two_sets(112, 3);
    k.run();
    for (int j = 0; j < 2; ++j) {
        SCOPED_TRACE(j);
        const float s1 = bilinear(&k.f1[4 * j], kCell);
        const float s2 = bilinear(&k.f2[4 * j], kCell);
        EXPECT_EQ(k.fout[3 * j], weighted(s1, s2, 0.75, 0.25));
        EXPECT_EQ(k.unc[3 * j], std::fabs(s1 - s2));
        // Nothing between the strided elements: the mode does not zero unc.
        EXPECT_EQ(k.fout[3 * j + 1], kSentinel);
        EXPECT_EQ(k.unc[3 * j + 1], kSentinel);
        EXPECT_EQ(k.unc[3 * j + 2], kSentinel);
    }
    EXPECT_EQ(k.fout[6], kSentinel);
    EXPECT_EQ(k.int_bad, 0);
}

TEST(KernelModes, SpaceThenTimeWeighsDefaultOfBadFileExact) {
    // All four corners of file2's last set bad: its spatial value is the default
    // 8, weighted against file1's like any value, and int_bad is 1.
    KernelCall k = two_sets(112, 1);
    k.f2 = {30, 30, 30, 30, -1, -1, 101, 101};
    k.run();
    const float s1 = bilinear(&k.f1[4], kCell);
    EXPECT_EQ(k.fout[1], weighted(s1, 8.0f, 0.75, 0.25));
    EXPECT_EQ(k.unc[1], std::fabs(s1 - 8.0f));
    EXPECT_EQ(k.int_bad, 1);

    // The same when file1's corners are the bad ones.
    KernelCall k1 = two_sets(112, 1);
    k1.f1 = {10, 20, 70, 50, -1, -1, -1, -1};
    k1.run();
    const float s2 = bilinear(&k1.f2[4], kCell);
    EXPECT_EQ(k1.fout[1], weighted(8.0f, s2, 0.75, 0.25));
    EXPECT_EQ(k1.int_bad, 1);
}

TEST(KernelModes, SpaceOnlyUsesFile1AndZeroesUncExact) {
    KernelCall k = two_sets(110, 3);
    k.f2.assign(8, kNaN);  // never read
    k.f1[4] = k.f1[5] = k.f1[6] = k.f1[7] = 200.0f;  // last set all bad
    k.run();
    EXPECT_EQ(k.fout[0], bilinear(&k.f1[0], kCell));
    EXPECT_EQ(k.fout[1], 8.0f);
    EXPECT_EQ(k.fout[2], kSentinel);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(k.unc[i], 0.0f) << i;
    EXPECT_EQ(k.unc[6], kSentinel);
    EXPECT_EQ(k.int_bad, 1);  // the flag of the last set
}

TEST(KernelModes, TimeOnlyInterpolatesEveryValueExact) {
    KernelCall k = two_sets(101, 5);
    k.f1[2] = 150.0f;  // invalid: file2's value alone, and int_bad stays 0
    k.run();
    for (int j = 0; j < 2; ++j) {
        for (int c = 0; c < 4; ++c) {
            SCOPED_TRACE(std::to_string(j) + "," + std::to_string(c));
            const float v1 = k.f1[4 * j + c], v2 = k.f2[4 * j + c];
            const bool ok1 = v1 <= 100.0f;
            EXPECT_EQ(k.fout[5 * j + c], ok1 ? weighted(v1, v2, 0.75, 0.25) : v2);
            EXPECT_EQ(k.unc[5 * j + c], ok1 ? std::fabs(v1 - v2) : 0.0f);
        }
        EXPECT_EQ(k.fout[5 * j + 4], kSentinel);
        EXPECT_EQ(k.unc[5 * j + 4], 0.0f);
    }
    EXPECT_EQ(k.unc[10], kSentinel);
    EXPECT_EQ(k.int_bad, 0);
}

TEST(KernelModes, TimeThenSpaceWorksInFworkExact) {
    KernelCall k = two_sets(121, 6);
    k.run();
    for (int j = 0; j < 2; ++j) {
        SCOPED_TRACE(j);
        float per_corner[4];
        for (int c = 0; c < 4; ++c) {
            const float v1 = k.f1[4 * j + c], v2 = k.f2[4 * j + c];
            per_corner[c] = weighted(v1, v2, 0.75, 0.25);
            EXPECT_EQ(k.fwork[4 * j + c], per_corner[c]);
            EXPECT_EQ(k.unc[4 * j + c], std::fabs(v1 - v2));
        }
        EXPECT_EQ(k.fout[j], bilinear(per_corner, kCell));
    }
    EXPECT_EQ(k.fout[2], kSentinel);
    for (int i = 8; i < 12; ++i) EXPECT_EQ(k.unc[i], 0.0f) << i;
    EXPECT_EQ(k.unc[12], kSentinel);
    EXPECT_EQ(k.int_bad, 0);
}

// No step runs, so fout holds no value: int_bad says so.
TEST(KernelModes, UnknownModeOnlyZeroesUncAndFlagsTheResult) {
    for (int32_t mode : {0, 111, 122}) {
        SCOPED_TRACE(mode);
        KernelCall k = two_sets(mode, 2);
        k.run();
        EXPECT_EQ(k.fout[0], kSentinel);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(k.unc[i], 0.0f) << i;
        EXPECT_EQ(k.unc[4], kSentinel);
        EXPECT_EQ(k.int_bad, 1);
    }
}

TEST(KernelModes, SpaceThenTimeRefusesMoreThanFifteenSets) {
    for (int32_t nset : {15, 16, 40}) {
        SCOPED_TRACE(nset);
        KernelCall k;
        k.nset = nset;
        k.f1.assign(4 * nset, 10.0f);
        k.f2.assign(4 * nset, 30.0f);
        k.dflt.assign(nset, 0.0f);
        k.fout.assign(nset + 1, kSentinel);
        k.unc.assign(nset + 1, kSentinel);
        k.run();
        if (nset <= 15) {
            for (int j = 0; j < nset; ++j) EXPECT_EQ(k.fout[j], 15.0f) << j;
            EXPECT_EQ(k.int_bad, 0);
        } else {
            for (float v : k.fout) EXPECT_EQ(v, kSentinel);
            for (float v : k.unc) EXPECT_EQ(v, kSentinel);
            EXPECT_EQ(k.int_bad, 1);
        }
        EXPECT_EQ(k.fout[nset], kSentinel);
    }
}

}  // namespace
