// The per-parameter set-up of one point: valid ranges and defaults by code,
// the choice between space-only and space-then-time, missing corners, and the
// int16 ozone corners. Expected values come from the kernel called with the
// corners and mode the set-up is meant to hand it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "getanc.h"

namespace {

// Checks interpolate at a single fixed location, one parameter per call. Point holds the inputs
// with harmless starting values, and its run method turns them into the argument types the call
// takes. kernel calls dataintp_ directly with the range, default and mode spelled out, and
// expect_same compares two results without tolerance. Where a result can be worked out by hand,
// the tests compare with literal numbers instead, so those checks do not lean on the kernel. Each
// call fills a fresh Result, so the tests share nothing but constants.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
// Corners run clockwise from the north-east: (45.5, 10.5), (44.5, 10.5), (44.5, 9.5), (45.5, 9.5).
// Every four-element array of values or quality bytes below follows this order. The point lies off
// centre in the cell, so swapped corners with unequal values can change the result.
constexpr float kClat[4] = {45.5f, 44.5f, 44.5f, 45.5f};
constexpr float kClon[4] = {10.5f, 10.5f, 9.5f, 9.5f};
constexpr float kLat = 45.2f;
constexpr float kLon = 10.3f;

struct Result {
    float value;
    float uncert;
    int32_t flag;
};

// The starting state is near-real-time pressure with all corners present and equal time distances.
// The corner values of 0 lie outside the pressure range, so a test sets the corners it relies on.
struct Point {
    int16_t clim = 0;
    int16_t parm = GETANC_PRESS;
    float f1[4] = {0, 0, 0, 0};
    float f2[4] = {0, 0, 0, 0};
    double dt1 = 1.0, dt2 = 1.0;
    uint8_t qc1[4] = {0, 0, 0, 0};
    uint8_t qc2[4] = {0, 0, 0, 0};

    // Calls interpolate, with the corners as int16 for ozone.
    Result run() const {
        // The outputs start at values no literal expectation uses (expected flags are 0 or 1), so
        // an output left unwritten fails such a check.
        Result r{-999.0f, -999.0f, -7};
        int16_t s1[4], s2[4];
        for (int k = 0; k < 4; ++k) {
            s1[k] = static_cast<int16_t>(f1[k]);
            s2[k] = static_cast<int16_t>(f2[k]);
        }
        const bool ozone = parm == GETANC_OZONE;
        // The corners go in as untyped pointers and parm alone tells interpolate how to read them,
        // so array type and parm must agree. The casts are needed because int16_t and float
        // pointers have no common type for the conditional.
        interpolate(clim, parm, kClat, kClon, ozone ? static_cast<const void *>(s1) : f1,
                    ozone ? static_cast<const void *>(s2) : f2, dt1, dt2, kLat, kLon, qc1, qc2,
                    &r.value, &r.uncert, &r.flag);
        return r;
    }
};

// The kernel on one four-corner set.
Result kernel(const float f1[4], const float f2[4], double dt1, double dt2, float lo, float hi,
              float dflt, int32_t mode) {
    const float pt[2] = {kLat, kLon};
    const float vrange[2] = {lo, hi};
    // dataintp_ takes every argument by address, so even the constants need named variables.
    const int32_t ncorn = 4, nset = 1, ldim = 1, ldim2 = 1;
    float fwork[4];
    Result r{-999.0f, -999.0f, -7};
    dataintp_(pt, kClat, kClon, f1, &dt1, f2, &dt2, &ncorn, &nset, vrange, &dflt, &mode, fwork,
              &r.value, &r.uncert, &r.flag, &ldim, &ldim2);
    return r;
}

// NaN never equals itself, so an expected NaN value needs its own test. Uncertainty and flag have
// no such branch and must be ordinary numbers.
void expect_same(const Result &got, const Result &want) {
    if (std::isnan(want.value)) {
        EXPECT_TRUE(std::isnan(got.value));
    } else {
        EXPECT_EQ(got.value, want.value);
    }
    EXPECT_EQ(got.uncert, want.uncert);
    EXPECT_EQ(got.flag, want.flag);
}

TEST(ParameterTable, RangesDefaultsAndMissingCornersByCodeExact) {
    struct Case {
        int16_t code;
        float dflt, min, max;
    };
    // The upper limit 9999.990234375 is the float nearest 9999.99: floats of this size are 1/1024
    // apart, and 0.99 * 1024 = 1013.76 rounds to 1014/1024.
    const Case cases[] = {
        {0, 6.0f, -40.0f, 40.0f},     {1, 6.0f, -40.0f, 40.0f},
        {2, 1013.0f, 850.0f, 1084.0f}, {3, 50.0f, 0.0f, 200.0f},
        {4, 360.0f, 80.0f, 600.0f},   {5, 80.0f, 0.0f, 100.0f},
        // Every other code, negative ones included (compared unsigned).
        {6, 0.0f, -98.0f, 9999.990234375f},  {7, 0.0f, -98.0f, 9999.990234375f},
        {-1, 0.0f, -98.0f, 9999.990234375f}, {-32768, 0.0f, -98.0f, 9999.990234375f},
        {32767, 0.0f, -98.0f, 9999.990234375f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("parm_flag " + std::to_string(c.code));
        const bool ozone = c.code == GETANC_OZONE;
        // Just outside the range: the next float, or the next integer for ozone.
        const float below = ozone ? c.min - 1.0f : std::nextafter(c.min, -INFINITY);
        const float above = ozone ? c.max + 1.0f : std::nextafter(c.max, INFINITY);
        struct Corner {
            const char *name;
            float v;
            uint8_t qc;
            float value;
            int32_t flag;
        };
        // Both limits belong to the range. The missing case uses the in-range minimum, so only its
        // quality byte can bring out the default and flag 1.
        const Corner corners[] = {
            {"min", c.min, 0, c.min, 0},
            {"max", c.max, 0, c.max, 0},
            {"below", below, 0, c.dflt, 1},
            {"above", above, 0, c.dflt, 1},
            {"missing", c.min, QC_MISSING, c.dflt, 1},
        };
        for (const auto &k : corners) {
            SCOPED_TRACE(k.name);
            Point p;
            // Climatology keeps time weighting out: with four equal corners the result is the
            // corner value or the default itself, with uncertainty 0.
            p.clim = 1;
            p.parm = c.code;
            for (int i = 0; i < 4; ++i) {
                p.f1[i] = k.v;
                p.qc1[i] = k.qc;
            }
            const Result r = p.run();
            EXPECT_EQ(r.value, k.value);
            EXPECT_EQ(r.uncert, 0.0f);
            EXPECT_EQ(r.flag, k.flag);
        }
    }
}

TEST(ParameterMode, ClimatologyOrZeroDistancesGiveSpaceOnlyExact) {
    // file1's corners 10, file2's 20 (winds): space-only gives 10 with no
    // uncertainty; space-then-time weighs in file2 and gives an uncertainty of 10.
    struct Case {
        const char *name;
        int16_t clim;
        double dt1, dt2;
        float value;  // NaN: any NaN
        float uncert;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each file is weighted by the size of the other's distance. For -1 and 3 that is (10 * 3 + 20
    // * 1) / 4 = 12.5. With dt1 alone zero the value is 10, as in space-only, and just the
    // uncertainty of 10 = |10 - 20| tells the modes apart.
    const Case cases[] = {
        {"climatology ignores the distances", 1, 0.5, 0.25, 10.0f, 0.0f},
        {"both zero", 0, 0.0, 0.0, 10.0f, 0.0f},
        {"negative zero counts as zero", 0, -0.0, 0.0, 10.0f, 0.0f},
        {"negative zero second", 0, 0.0, -0.0, 10.0f, 0.0f},
        {"other clim_flag, both zero", -1, 0.0, 0.0, 10.0f, 0.0f},
        {"NaN is not zero", 0, nan, 0.0, kNaN, 10.0f},
        {"dt1 zero only", 0, 0.0, 1.0, 10.0f, 10.0f},
        {"dt2 zero only", 0, 1.0, 0.0, 20.0f, 10.0f},
        {"weighted", 0, -1.0, 3.0, 12.5f, 10.0f},
        {"other clim_flag is near-real-time", 2, 1.0, 1.0, 15.0f, 10.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Point p;
        p.parm = GETANC_Z_WIND;
        p.clim = c.clim;
        p.dt1 = c.dt1;
        p.dt2 = c.dt2;
        for (int i = 0; i < 4; ++i) {
            p.f1[i] = 10.0f;
            p.f2[i] = 20.0f;
        }
        expect_same(p.run(), Result{c.value, c.uncert, 0});
    }
}

TEST(ParameterMode, ClimatologyNeverUsesFile2Exact) {
    Point p;
    p.clim = 1;
    p.parm = GETANC_P_WATER;
    // Unequal corners make the result depend on corner order and on the position in the cell.
    const float f1[4] = {10.0f, 20.0f, 70.0f, 50.0f};
    for (int i = 0; i < 4; ++i) {
        p.f1[i] = f1[i];
        // A NaN value together with a missing byte makes any use of file2 visible.
        p.f2[i] = kNaN;
        p.qc2[i] = QC_MISSING;
    }
    const float zeros[4] = {0, 0, 0, 0};
    // Mode 110 is space-only; the tests that weigh in time pass 112.
    expect_same(p.run(), kernel(f1, zeros, 0.0, 0.0, 0.0f, 200.0f, 50.0f, 110));
}

TEST(ParameterMissing, MissingCornersCountAsBadExact) {
    // Pressure: a QC_MISSING corner becomes 849, below the range.
    struct Case {
        const char *name;
        float f1[4];
        uint8_t qc1[4];
        float f2[4];
        uint8_t qc2[4];
        // The set-up replaces missing corners only. A present 1100 stays 1100 here, and rejecting
        // it is left to the kernel, which gets the range.
        float k1[4];  // the corners the kernel should see
        float k2[4];
    };
    // Of the bytes tried, 20 alone marks a corner missing; its neighbours 19 and 21 and the
    // extremes 0 and 255 do not.
    const Case cases[] = {
        {"file1 all missing: the default weighed against file2",
         {1000, 1000, 1000, 1000}, {20, 20, 20, 20}, {1000, 1000, 1000, 1000}, {0, 0, 0, 0},
         {849, 849, 849, 849}, {1000, 1000, 1000, 1000}},
        {"one corner of file1 missing is repaired",
         {900, 1000, 1010, 1020}, {20, 0, 0, 0}, {950, 960, 970, 980}, {0, 0, 0, 0},
         {849, 1000, 1010, 1020}, {950, 960, 970, 980}},
        {"two corners of file2 missing",
         {900, 1000, 1010, 1020}, {0, 0, 0, 0}, {950, 960, 970, 980}, {0, 20, 20, 0},
         {900, 1000, 1010, 1020}, {950, 849, 849, 980}},
        {"other bytes are present",
         {900, 1000, 1010, 1020}, {0, 19, 21, 255}, {950, 960, 970, 980}, {255, 1, 200, 0},
         {900, 1000, 1010, 1020}, {950, 960, 970, 980}},
        {"an out-of-range value with a present byte passes unchanged",
         {900, 1100, 1010, 1020}, {0, 0, 0, 0}, {950, 960, 970, 980}, {0, 0, 0, 0},
         {900, 1100, 1010, 1020}, {950, 960, 970, 980}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Point p;
        p.parm = GETANC_PRESS;
        // The sizes add up to 1, so file1 weighs 0.75 and file2 0.25. Unequal weights show up
        // swapped files, and the negative distance shows that the sign does not matter.
        p.dt1 = 0.25;
        p.dt2 = -0.75;
        for (int i = 0; i < 4; ++i) {
            p.f1[i] = c.f1[i];
            p.qc1[i] = c.qc1[i];
            p.f2[i] = c.f2[i];
            p.qc2[i] = c.qc2[i];
        }
        expect_same(p.run(), kernel(c.k1, c.k2, 0.25, -0.75, 850.0f, 1084.0f, 1013.0f, 112));
    }

    // The worked figures of the first case: 1013 against 1000.
    Point p;
    p.parm = GETANC_PRESS;
    for (int i = 0; i < 4; ++i) {
        p.f1[i] = 1000.0f;
        p.qc1[i] = QC_MISSING;
        p.f2[i] = 1000.0f;
    }
    const Result r = p.run();
    // The default stands in for file1: (1013 + 1000) / 2 = 1006.5, uncertainty |1013 - 1000| = 13,
    // and flag 1 because a default was used.
    EXPECT_EQ(r.value, 1006.5f);
    EXPECT_EQ(r.uncert, 13.0f);
    EXPECT_EQ(r.flag, 1);
}

TEST(ParameterOzone, Int16CornersConvertWithoutScalingExact) {
    struct Case {
        const char *name;
        int16_t c1[4];
        int16_t c2[4];
    };
    // The last row straddles both limits of 80 to 600: 79 and 601 are just outside, 80 and 600
    // just inside, and -5 and 32767 far out.
    const Case cases[] = {
        {"equal corners", {350, 350, 350, 350}, {350, 350, 350, 350}},
        {"a corner of 0 is bad", {350, 0, 400, 500}, {300, 310, 320, 330}},
        {"negative and large values", {-5, 420, 599, 601}, {600, 80, 79, 32767}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t qc[4] = {0, 0, 0, 0};
        Result r{-999.0f, -999.0f, -7};
        // Calls interpolate directly, not through Point, so the int16 corners reach it without
        // passing through float first.
        interpolate(0, GETANC_OZONE, kClat, kClon, c.c1, c.c2, 0.5, 0.5, kLat, kLon, qc, qc,
                    &r.value, &r.uncert, &r.flag);
        float k1[4], k2[4];
        for (int i = 0; i < 4; ++i) {
            // A float holds every int16 value exactly, so this conversion adds no rounding to the
            // expected result.
            k1[i] = static_cast<float>(c.c1[i]);
            k2[i] = static_cast<float>(c.c2[i]);
        }
        expect_same(r, kernel(k1, k2, 0.5, 0.5, 80.0f, 600.0f, 360.0f, 112));
    }

    const int16_t c[4] = {350, 350, 350, 350};
    const uint8_t qc[4] = {0, 0, 0, 0};
    Result r{-999.0f, -999.0f, -7};
    // A literal check of the same rule in climatology mode: equal corners of 350 must come back as
    // 350, which any scale factor would change.
    interpolate(1, GETANC_OZONE, kClat, kClon, c, c, 0.0, 0.0, kLat, kLon, qc, qc, &r.value,
                &r.uncert, &r.flag);
    EXPECT_EQ(r.value, 350.0f);
}

}  // namespace
