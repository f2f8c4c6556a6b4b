// The grid cache through get_ancillary, with files written per test: every
// request samples with the geometry of the grids it uses, whatever another
// parameter read meanwhile; and a near-real-time pair of different grids is
// refused, whether both files are read together or one is already held.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "getanc.h"
#include "ancillary_request.hpp"
#include "e2e/reference.hpp"
#include "test_support.hpp"
#include "time_ranges.hpp"
#include "writer.hpp"

namespace {


constexpr int16_t kYear = 2004;
constexpr int16_t kDay = 100;
constexpr int32_t kHour = 3600000;

writer::Geometry degrees(float step) {
    writer::Geometry g;
    g.rows = static_cast<int32_t>(180 / step);
    g.cols = static_cast<int32_t>(360 / step);
    g.lat_step = g.lon_step = step;
    g.sw_lat = -90.0f + step / 2;
    g.sw_lon = -180.0f + step / 2;
    return g;
}

// A field that changes along both axes, so that a grid sampled with another
// grid's axes gives another value; k shifts it per file.
e2e::Grid field(int parm, const writer::Geometry &g, int k) {
    e2e::Grid out;
    out.geom = g;
    out.lat = writer::lat_axis(g);
    out.lon = writer::lon_axis(g);
    for (int32_t r = 0; r < g.rows; ++r)
        for (int32_t c = 0; c < g.cols; ++c) {
            const double phi = out.lat[r], lam = out.lon[c];
            const double s = std::sin(phi * 0.11 + lam * 0.07 + k);
            out.values.push_back(static_cast<float>(parm == 2 ? 1000 + 0.3 * phi + 20 * s
                                                              : 0.2 * phi + 0.05 * lam + 6 * s));
            out.qc.push_back(0);
        }
    return out;
}

writer::TimeRange snapshot(int hour) { return testsupport::snapshot(kYear, kDay, hour); }

using Result = testsupport::AncillaryResult;

const std::vector<std::pair<float, float>> kPoints = {
    {10.3f, 20.7f}, {-45.2f, 100.1f}, {61.9f, -170.4f}, {0.6f, 0.6f}, {-0.4f, 179.2f}};

Result request(int16_t parm, const std::string &f1, const std::string &f2, const std::string &f3,
               int32_t msec, int16_t day = kDay) {
    return testsupport::request_points(kPoints, kYear, day, msec, f1, f2, f3, "", parm);
}

TEST(CacheRequest, AGridHeldIsSampledWithItsOwnGeometryAfterAnotherParameterRead) {
    testsupport::TempDir dir;
    const writer::Geometry one = degrees(1.0f), two = degrees(2.0f);
    struct Case {
        const char *what;
        bool climatology;
    };
    for (const Case c : {Case{"near-real-time", false}, Case{"climatology", true}}) {
        SCOPED_TRACE(c.what);
        const std::string tag = c.climatology ? "c" : "n";
        std::string zw[3], pr[3];
        e2e::Grid zgrid[2];
        if (c.climatology) {
            // One file of z_wind on 1 degree and one of press on 2 degrees; the
            // month's grid is the field of k = 0.
            zgrid[0] = field(0, one, 0);
            zw[0] = dir.file(tag + "_zwind.hdf");
            pr[0] = dir.file(tag + "_press.hdf");
            const e2e::Grid p = field(2, two, 0);
            writer::write_hdf(zw[0], writer::climatology_file(one, {0}, [&](int, int, int32_t r, int32_t col) {
                                  return zgrid[0].values[static_cast<size_t>(r) * one.cols + col];
                              }));
            writer::write_hdf(pr[0], writer::climatology_file(two, {2}, [&](int, int, int32_t r, int32_t col) {
                                  return p.values[static_cast<size_t>(r) * two.cols + col];
                              }));
            zw[1] = zw[2] = pr[1] = pr[2] = "";
        } else {
            for (int k = 0; k < 3; ++k) {
                zw[k] = dir.file(tag + "_zwind" + std::to_string(k) + ".hdf");
                pr[k] = dir.file(tag + "_press" + std::to_string(k) + ".hdf");
                const e2e::Grid z = field(0, one, k), p = field(2, two, k);
                if (k < 2) zgrid[k] = z;
                writer::write_hdf(zw[k], writer::nrt_file(0, one, snapshot(6 * k), z.values, z.qc));
                writer::write_hdf(pr[k], writer::nrt_file(2, two, snapshot(6 * k), p.values, p.qc));
            }
        }
        // 3 h: the first two files at equal distances (0.125 days each).
        const int32_t msec = 3 * kHour;
        const Result first = request(0, zw[0], zw[1], zw[2], msec);
        ASSERT_EQ(first.rc, 0) << first.printed;
        const Result press = request(2, pr[0], pr[1], pr[2], msec);
        ASSERT_EQ(press.rc, 0) << press.printed;
        const Result again = request(0, zw[0], zw[1], zw[2], msec);
        ASSERT_EQ(again.rc, 0) << again.printed;
        const time_offset o = c.climatology ? time_offset{0, 0} : time_offset{0.125, 0};
        for (std::size_t i = 0; i < kPoints.size(); ++i) {
            SCOPED_TRACE(i);
            float u;
            int16_t f;
            const float want = e2e::expect(0, zgrid[0], c.climatology ? zgrid[0] : zgrid[1],
                                           kPoints[i].first, kPoints[i].second, o, o, false, &u, &f);
            EXPECT_EQ(first.values[i], want);
            EXPECT_EQ(again.values[i], first.values[i]);
            EXPECT_EQ(again.uncert[i], first.uncert[i]);
            EXPECT_EQ(again.qc[i], first.qc[i]);
        }
    }
}

TEST(CacheRequest, APairOfDifferentGridsIsRefusedAndForgotten) {
    testsupport::TempDir dir;
    const writer::Geometry one = degrees(1.0f), two = degrees(2.0f);
    writer::Geometry shifted = one;  // same sizes, axes half a step east
    shifted.sw_lon += 0.5f;
    const std::string dims_msg = " differ in grid (180 x 360 and 90 x 180)";
    const std::string axes_msg =
        " differ in grid axes (south-west point -89.5, -179.5 and steps 1, 1; south-west point "
        "-89.5, -179 and steps 1, 1)";
    struct Case {
        const char *what;
        writer::Geometry third;
        int32_t first_msec;  // a request before the refused one (0: none)
        std::string message;
    };
    const Case cases[] = {
        // (f1, f2) held, then (f2, f3): f3 alone is read beside the held f2.
        {"other sizes, one file read beside one held", two, 3 * kHour, dims_msg},
        {"other axes, one file read beside one held", shifted, 3 * kHour, axes_msg},
        // (f2, f3) first: both read in one go.
        {"other sizes, both read", two, 0, dims_msg},
        {"other axes, both read", shifted, 0, axes_msg},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case its own parameter-free set of names, so that nothing is held.
        std::string f[3];
        e2e::Grid g[3];
        for (int k = 0; k < 3; ++k) {
            f[k] = dir.file("c" + std::to_string(n) + "_" + std::to_string(k) + ".hdf");
            g[k] = field(2, k == 2 ? c.third : one, k);
            writer::write_hdf(f[k], writer::nrt_file(2, g[k].geom, snapshot(6 * k), g[k].values, g[k].qc));
        }
        ++n;
        if (c.first_msec != 0) {
            const Result r = request(2, f[0], f[1], f[2], c.first_msec);
            ASSERT_EQ(r.rc, 0) << r.printed;
        }
        const int32_t nine = 9 * kHour;  // files 2 and 3
        const Result refused = request(2, f[0], f[1], f[2], nine);
        EXPECT_EQ(refused.rc, -1);
        EXPECT_EQ(refused.printed, "\n****ERROR: get_ancillary: read_NRT: files " + f[1] + " and " +
                                       f[2] + c.message + "\n");
        for (std::size_t i = 0; i < kPoints.size(); ++i) EXPECT_EQ(refused.qc[i], -1);

        // The third file on the pair's grid: the parameter was forgotten, so
        // both files are read again and sampled as they are.
        g[2] = field(2, one, 7);
        writer::write_hdf(f[2], writer::nrt_file(2, one, snapshot(12), g[2].values, g[2].qc));
        const Result r = request(2, f[0], f[1], f[2], nine);
        ASSERT_EQ(r.rc, 0) << r.printed;
        const time_offset o{0.125, 0};
        for (std::size_t i = 0; i < kPoints.size(); ++i) {
            float u;
            int16_t fl;
            EXPECT_EQ(r.values[i], e2e::expect(2, g[1], g[2], kPoints[i].first, kPoints[i].second,
                                               o, o, false, &u, &fl));
        }
    }
}

}  // namespace
